#!/usr/bin/env python3
"""The agent as a process: pair-code and serve against a temporary data folder.

Usage: agent_process_test.py AGENT WORK_DIR
"""
import json
import os
import shutil
import sqlite3
import subprocess
import sys

AGENT, WORK = sys.argv[1], sys.argv[2]
KEY = "00" * 31 + "a5"
failures = []

shutil.rmtree(WORK, ignore_errors=True)
os.makedirs(WORK)
BASE_ENV = {k: v for k, v in os.environ.items()
            if k not in ("HALVESTA_BUNDLE_DIR", "HALVESTA_DATA_DIR", "ORVIK_DATA_DIR", "XDG_DATA_HOME",
                         "HALVESTA_LOG", "NO_COLOR")}
BASE_ENV["HOME"] = os.path.join(WORK, "home")
BASE_ENV["HALVESTA_STORE_KEY_HEX"] = KEY


def run(args, env=None, stdin=None):
    p = subprocess.run([AGENT, *args], capture_output=True, env={**BASE_ENV, **(env or {})}, timeout=120,
                       input=stdin)
    return p.returncode, p.stdout.decode("utf-8", "replace"), p.stderr.decode("utf-8", "replace")


def check(what, cond, detail=""):
    if not cond:
        failures.append(f"{what}: {detail}")


def settings(data):
    db = sqlite3.connect(os.path.join(data, "orvik.db"))
    try:
        return dict(db.execute("SELECT key, value FROM meta WHERE key LIKE 'pair_code%'"))
    finally:
        db.close()


def folder(name):
    path = os.path.join(WORK, name)
    os.makedirs(path, exist_ok=True)
    return path


# pair-code without any port: nothing is written.
data = folder("never-started")
rc, out, err = run(["pair-code", "--data-dir", data])
check("pair-code with no port fails", rc == 1 and out == "" and err ==
      "Error: no port to pair on: the agent has not been started on this computer yet; "
      "run `halvesta-agent serve` first\n", (rc, out, err))
check("pair-code with no port leaves no store", not os.path.exists(os.path.join(data, "orvik.db")))

# The port of the last run, agent not running.
data = folder("stopped")
with open(os.path.join(data, "port"), "w") as f:
    f.write("4321\n")
rc, out, err = run(["pair-code", "--data-dir", data])
lines = out.splitlines()
check("pair-code sentence", rc == 0 and len(lines) == 2 and lines[0].startswith("Pairing code ")
      and lines[0].endswith(" on port 4321 (valid 2 minutes)"), (rc, out, err))
check("pair-code says the agent is not running", lines[1:] ==
      ["The agent is not running; port 4321 is the one it used last and will use again when started."], out)
code = lines[0].split()[2] if lines else ""
stored = settings(data)
check("pair-code stores the code", stored.get("pair_code") == code and len(code) == 6 and code.isdigit(),
      (stored, code))

rc, out, err = run(["pair-code", "--data-dir", data, "--json"])
check("pair-code --json: one JSON line", rc == 0 and out.count("\n") == 1, (rc, out, err))
try:
    doc = json.loads(out)
    check("pair-code --json keys", list(doc) == ["code", "expires_unix", "port"] and doc["port"] == 4321
          and isinstance(doc["code"], str) and len(doc["code"]) == 6, doc)
    check("pair-code --json stores what it prints",
          settings(data) == {"pair_code": doc["code"], "pair_code_expires": str(doc["expires_unix"])}, doc)
except ValueError:
    failures.append(f"pair-code --json is not JSON: {out!r}")
check("pair-code --json: the not-running line on stderr", "The agent is not running; port 4321" in err, err)

# A store key that does not decode ends the command before the store is touched.
rc, out, err = run(["pair-code", "--data-dir", data], env={"HALVESTA_STORE_KEY_HEX": KEY[:-1]})
check("bad store key", rc == 1 and err.startswith("Error: HALVESTA_STORE_KEY_HEX must be hex"), (rc, err))
rc, out, err = run(["pair-code", "--data-dir", data], env={"HALVESTA_STORE_KEY_HEX": KEY[:-2]})
check("short store key", rc == 1 and err == "Error: HALVESTA_STORE_KEY_HEX must be 32 bytes\n", (rc, err))

# enroll --token - reads the token from standard input; an http console is refused before anything is sent.
data = folder("enroll")
rc, out, err = run(["enroll", "--console", "http://console.example", "--token", "-", "--data-dir", data],
                   stdin=b"tok\n")
check("enroll refuses a console without https", rc == 1 and err.startswith("Error: ") and out == "", (rc, out, err))

if failures:
    print("\n".join("FAIL: " + f for f in failures))
    sys.exit(1)
