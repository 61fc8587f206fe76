#!/usr/bin/env python3
"""How `scan` and `contract` read their input and write their output: input past
the message size limit (a file, an endless device), a reader of standard output
that has gone, running out of memory, and the bundle of an empty data folder path.

Usage: io_cli_test.py AGENT WORK_DIR SANITIZED [TRUSTED_TEST_PUB]
SANITIZED is the build's sanitizer switch (ON or OFF). With TRUSTED_TEST_PUB (the
extra key the build trusts, beside its secret key test.key) the `scan` cases run
with a test bundle signed by it.
"""
import json
import os
import resource
import shutil
import subprocess
import sys

AGENT, WORK = os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2])
SANITIZED = sys.argv[3].upper() in ("ON", "1", "TRUE", "YES")
TEST_PUB = sys.argv[4] if len(sys.argv) > 4 else ""
ROOT = os.path.normpath(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", ".."))
MESSAGE_LIMIT = 1 << 32  # the message parser refuses this many bytes and more
failures = []

shutil.rmtree(WORK, ignore_errors=True)
os.makedirs(WORK)
message = os.path.join(WORK, "m.eml")
with open(message, "wb") as f:
    f.write(b"From: a@example.com\r\nSubject: hi\r\n\r\nhello\r\n")
empty = os.path.join(WORK, "empty.eml")
open(empty, "wb").close()
over_limit = os.path.join(WORK, "over-limit.eml")
with open(over_limit, "wb") as f:
    f.truncate(MESSAGE_LIMIT)  # sparse: one byte more than can be parsed

BASE_ENV = {k: v for k, v in os.environ.items()
            if k not in ("HALVESTA_BUNDLE_DIR", "HALVESTA_DATA_DIR", "ORVIK_DATA_DIR", "XDG_DATA_HOME")}
# The agent logs under the user's data folder: keep it in here.
BASE_ENV["HOME"] = os.path.join(WORK, "home")


def run(args, env=None, cwd=None, stdout=subprocess.PIPE, memory_limit=None):
    def limit_memory():
        resource.setrlimit(resource.RLIMIT_AS, (memory_limit, memory_limit))

    p = subprocess.run([AGENT, *args], stdout=stdout, stderr=subprocess.PIPE, cwd=cwd,
                       env={**BASE_ENV, **(env or {})}, timeout=300,
                       preexec_fn=limit_memory if memory_limit else None)
    out = p.stdout.decode("utf-8", "replace") if p.stdout is not None else ""
    return p.returncode, out, p.stderr.decode("utf-8", "replace")


def check(what, cond, detail=""):
    if not cond:
        failures.append(f"{what}: {detail}")


def last_line(text):
    lines = text.strip().splitlines()
    return lines[-1] if lines else ""


def into_closed_pipe(args, env=None):
    """Runs the agent with standard output on a pipe whose reader has gone."""
    read_end, write_end = os.pipe()
    os.close(read_end)
    try:
        return run(args, env=env, stdout=write_end)
    finally:
        os.close(write_end)


def scan_ok(what, rc, out, err):
    try:
        ok = rc == 0 and json.loads(out)["verdict"]["label"] in ("safe", "suspicious", "dangerous")
    except (ValueError, KeyError, TypeError):
        ok = False
    check(what, ok, f"rc={rc} err={err[-300:]!r} out={out[:200]!r}")


# Input past the limit is the empty message: the parser would refuse it anyway,
# and reading stops at the limit instead of filling memory.
rc, empty_doc, err = run(["contract", empty])
check("contract of the empty message", rc == 0 and empty_doc, f"rc={rc} err={err!r}")
rc, out, err = run(["contract", over_limit])
check("contract of a file just over the limit", rc == 0 and out == empty_doc, f"rc={rc} err={err!r}")

def available_memory():
    with open("/proc/meminfo") as f:
        for line in f:
            if line.startswith("MemAvailable:"):
                return int(line.split()[1]) * 1024
    return 0


if SANITIZED:
    # The sanitizer's allocator aborts instead of throwing, so only the whole
    # read up to the limit can be checked here: some seconds and about 5 GiB of
    # memory, which a small machine does not have to spare.
    if available_memory() >= 8 << 30:
        rc, out, err = run(["contract", "/dev/zero"])
        check("contract of /dev/zero", rc == 0 and out == empty_doc, f"rc={rc} err={err[-300:]!r}")
    else:
        print("skipped: contract of /dev/zero (less than 8 GiB of memory available)")
else:
    # With less memory than the limit, the failed allocation is an error, not an abort.
    for cmd in (["contract", "/dev/zero"], ["scan", "/dev/zero", "--bundle", WORK]):
        rc, out, err = run(cmd, memory_limit=1 << 30)
        check(f"{cmd[0]} of /dev/zero in 1 GiB of memory",
              rc == 1 and last_line(err) == "Error: out of memory" and not out, f"rc={rc} err={err[-300:]!r}")

# A reader that has gone is a failed write, reported like a full disk, not a
# death by SIGPIPE.
rc, out, err = into_closed_pipe(["contract", message])
check("contract into a closed pipe", rc == 1 and last_line(err) == "Error: write standard output",
      f"rc={rc} err={err!r}")

if TEST_PUB:
    data_dir = os.path.join(WORK, "data")
    subprocess.run([sys.executable, os.path.join(ROOT, "scripts", "make-test-bundle"),
                    os.path.join(data_dir, "bundle"), "--key-dir", os.path.dirname(TEST_PUB)],
                   check=True, stdout=subprocess.DEVNULL)
    bundle = os.path.join(data_dir, "bundle")

    rc, out, err = into_closed_pipe(["scan", message, "--bundle", bundle])
    check("scan into a closed pipe", rc == 1 and last_line(err) == "Error: write standard output",
          f"rc={rc} err={err!r}")
    scan_ok("scan of a file just over the limit", *run(["scan", over_limit, "--bundle", bundle]))

    # An empty HALVESTA_DATA_DIR is an empty folder path: "bundle" in the working
    # directory. It still hides ORVIK_DATA_DIR.
    scan_ok("scan with an empty data folder path", *run(["scan", message], env={"HALVESTA_DATA_DIR": ""},
                                                          cwd=data_dir))
    rc, out, err = run(["scan", message], env={"HALVESTA_DATA_DIR": "", "ORVIK_DATA_DIR": data_dir}, cwd=WORK)
    check("an empty HALVESTA_DATA_DIR hides ORVIK_DATA_DIR",
          rc == 1 and last_line(err) == "Error: no model bundle: pass --bundle or set HALVESTA_BUNDLE_DIR",
          f"rc={rc} err={err!r}")
    scan_ok("scan with ORVIK_DATA_DIR", *run(["scan", message], env={"ORVIK_DATA_DIR": data_dir}, cwd=WORK))

shutil.rmtree(WORK, ignore_errors=True)
for f in failures:
    print("FAIL:", f)
sys.exit(1 if failures else 0)
