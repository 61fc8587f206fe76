#!/usr/bin/env python3
"""The agent's `contract` subcommand and the command-line rules around it.

Usage: contract_cli_test.py AGENT DATA_DIR
"""
import json
import os
import subprocess
import sys
import tempfile

AGENT, DATA = sys.argv[1], sys.argv[2]
failures = []
# The agent logs under the user's data folder: keep it in a temporary one.
_home = tempfile.TemporaryDirectory()
os.environ["HOME"] = _home.name
os.environ.pop("XDG_DATA_HOME", None)
os.environ.pop("HALVESTA_DATA_DIR", None)


def run(*args):
    p = subprocess.run([AGENT, *args], capture_output=True)
    return p.returncode, p.stdout.decode("utf-8", "replace"), p.stderr.decode("utf-8", "replace")


def check(what, cond, detail=""):
    if not cond:
        failures.append(f"{what}: {detail}")


phish = os.path.join(DATA, "phish.eml")

# The golden document is what the command prints.
rc, out, err = run("contract", phish)
with open(os.path.join(DATA, "phish.json"), encoding="utf-8") as f:
    check("golden output", rc == 0 and out == f.read(), f"rc={rc} err={err!r}")

# History options reach features 52 to 54.
rc, out, _ = run("contract", phish, "--prior", "3", "--first-contact")
feats = json.loads(out)["features"] if rc == 0 else []
check("history options", feats[52:55] == [1.0, 0.0, 1.38629], f"rc={rc} {feats[52:55]}")
rc, out, _ = run("contract", "--name-seen-other-domain", "--prior=4294967295", phish)
feats = json.loads(out)["features"] if rc == 0 else []
check("largest prior", feats[52:55] == [0.0, 1.0, 22.18071], f"rc={rc} {feats[52:55]}")
# Counts are decimal: leading zeros are no octal prefix.
rc, out, _ = run("contract", phish, "--prior", "010")
feats = json.loads(out)["features"] if rc == 0 else []
check("prior with leading zeros", feats[54:55] == [2.3979], f"rc={rc} {feats[54:55]}")

# A document that cannot be written is a failure, not a success.
if os.path.exists("/dev/full"):
    with open("/dev/full", "wb") as full:
        p = subprocess.run([AGENT, "contract", phish], stdout=full, stderr=subprocess.PIPE)
    check("full output", p.returncode == 1 and p.stderr == b"Error: write standard output\n",
          f"rc={p.returncode} err={p.stderr!r}")

# A file that cannot be read: status 1 and the reason.
with tempfile.TemporaryDirectory() as d:
    missing = os.path.join(d, "missing.eml")
    rc, out, err = run("contract", missing)
    check("missing file", rc == 1 and out == "" and err == f"Error: cannot read {missing}: No such file or directory (2)\n",
          f"rc={rc} err={err!r}")
    rc, out, err = run("contract", d)
    check("directory", rc == 1 and err.startswith(f"Error: cannot read {d}: "), f"rc={rc} err={err!r}")
    # 4 GiB or more is refused by the parser: the empty message, without reading it all.
    huge = os.path.join(d, "huge.eml")
    with open(huge, "wb") as f:
        f.truncate(1 << 32)
    rc, out, err = run("contract", huge)
    with open(os.path.join(DATA, "empty.json"), encoding="utf-8") as f:
        check("oversize file", rc == 0 and out == f.read(), f"rc={rc} err={err!r}")

# Command-line errors exit 2; help and version exit 0 on standard output.
cases = [
    ((), 2, "", "help on stderr"),
    (("--help",), 0, "contract", "help"),
    (("help", "contract"), 0, "--first-contact", "help subcommand"),
    (("contract", "--help"), 0, "--prior", "subcommand help"),
    (("--version",), 0, "halvesta-agent 1.1.2", "version"),
    (("-V",), 0, "1.1.2", "short version"),
    (("contract",), 2, "", "missing EML"),
    (("contract", phish, "--prior", "4294967296"), 2, "", "prior out of range"),
    (("contract", phish, "--prior", "-1"), 2, "", "negative prior"),
    (("contract", phish, "--prior", "abc"), 2, "", "prior not a number"),
    (("contract", phish, "--prior", "0x10"), 2, "", "prior in hexadecimal"),
    (("contract", phish, "--prior", " 5"), 2, "", "prior with a space"),
    (("contract", phish, "--first-contact", "--first-contact"), 2, "", "flag twice"),
    (("contract", phish, "--prior", "1", "--prior", "2"), 2, "", "option twice"),
    (("contract", phish, "extra.eml"), 2, "", "extra positional"),
    (("contract", phish, "--bogus"), 2, "", "unknown option"),
    (("contract", "--version"), 2, "", "no version on subcommands"),
    (("bogus",), 2, "", "unknown subcommand"),
]
for args, status, needle, what in cases:
    rc, out, err = run(*args)
    check(what, rc == status, f"rc={rc} args={args} err={err[:200]!r}")
    if status == 0:
        check(what + " on stdout", needle in out and err == "", f"out={out[:200]!r}")
    elif args == ():
        check(what, "contract" in err and out == "", f"err={err[:200]!r}")

for f in failures:
    print("FAIL", f)
sys.exit(1 if failures else 0)
