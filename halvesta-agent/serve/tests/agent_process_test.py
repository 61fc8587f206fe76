#!/usr/bin/env python3
"""The agent as a process: pair-code and serve against a temporary data folder.

Usage: agent_process_test.py AGENT WORK_DIR
"""
import base64
import fcntl
import json
import os
import re
import select
import signal
import sqlite3
import subprocess
import sys
import urllib.error
import urllib.request

import agent_env
from agent_env import BASE_ENV, KEY, check, failures, folder

agent_env.setup(sys.argv)
AGENT, WORK = agent_env.AGENT, agent_env.WORK


def run(args, env=None, stdin=None):
    p = subprocess.run([AGENT, *args], capture_output=True, env={**BASE_ENV, **(env or {})}, timeout=120,
                       input=stdin)
    return p.returncode, p.stdout.decode("utf-8", "replace"), p.stderr.decode("utf-8", "replace")


def settings(data):
    db = sqlite3.connect(os.path.join(data, "orvik.db"))
    try:
        return dict(db.execute("SELECT key, value FROM meta WHERE key LIKE 'pair_code%'"))
    finally:
        db.close()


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


# scan's throw-away store goes in a folder of its own, gone afterwards whatever happened.
tmp = folder("tmp")
message = os.path.join(WORK, "m.eml")
with open(message, "wb") as f:
    f.write(b"From: a@example.com\r\nSubject: hi\r\n\r\nhello\r\n")
for args, error in ((["scan", message], "Error: no model bundle: pass --bundle or set HALVESTA_BUNDLE_DIR\n"),
                    (["scan", message, "--bundle", os.path.join(WORK, "absent")], "Error: model not loaded\n")):
    rc, out, err = run(args, env={"TMPDIR": tmp})
    check(f"{args}: fails", rc == 1 and err.endswith(error), (rc, err))
    check(f"{args}: leaves no temporary folder", os.listdir(tmp) == [], os.listdir(tmp))


def start_serve(data, env=None):
    """A headless agent on `data` and its listening line (empty when none came within 60 s)."""
    p = subprocess.Popen([AGENT, "serve", "--no-tray", "--data-dir", data], stdout=subprocess.PIPE,
                         stderr=subprocess.PIPE, env={**BASE_ENV, **(env or {})})
    ready, _, _ = select.select([p.stdout], [], [], 60)
    line = p.stdout.readline().decode("utf-8", "replace") if ready else ""
    return p, line


def stop(p, signo):
    p.send_signal(signo)
    try:
        return p.wait(timeout=30)
    except subprocess.TimeoutExpired:
        p.kill()
        p.wait()
        return "timed out"


LOG = agent_env.LOG

for signo in (signal.SIGINT, signal.SIGTERM):
    name = signal.Signals(signo).name
    data = folder("serve-" + name)
    agent, line = start_serve(data)
    agent_json = os.path.join(data, "agent.json")
    m = re.fullmatch(r"halvesta-agent listening on http://127\.0\.0\.1:(\d+) \(runtime file (.*)\)\n", line)
    check(f"{name}: the listening line", m is not None and m.group(2) == agent_json, line)
    port = int(m.group(1)) if m else 0
    try:
        with open(agent_json) as f:
            doc = json.load(f)
        check(f"{name}: agent.json names the port", doc.get("port") == port and doc.get("scheme") == "http", doc)
    except (OSError, ValueError) as e:
        failures.append(f"{name}: agent.json unreadable: {e}")

    # A second agent on the same folder says so and leaves.
    rc, out, err = run(["serve", "--no-tray", "--data-dir", data])
    check(f"{name}: second serve", rc == 0 and out ==
          f"halvesta-agent is already running for {data} on port {port}; exiting\n", (rc, out, err))

    # pair-code against the running agent: its port, one line.
    rc, out, err = run(["pair-code", "--data-dir", data])
    pair_code = re.fullmatch(rf"Pairing code (\d{{6}}) on port {port} \(valid 2 minutes\)\n", out)
    check(f"{name}: pair-code while running", rc == 0 and pair_code is not None, (rc, out, err))

    # The API's routes: health for anyone, pairing with the printed code, status with a token.
    def api(path, body=None, token=None):
        req = urllib.request.Request(f"http://127.0.0.1:{port}{path}", data=body)
        if body is not None:
            req.add_header("Content-Type", "application/json")
        if token:
            req.add_header("Authorization", "Bearer " + token)
        try:
            with urllib.request.urlopen(req, timeout=10) as r:
                return r.status, json.loads(r.read())
        except urllib.error.HTTPError as e:
            return e.code, json.loads(e.read() or b"null")
    status, health = api("/v1/health")
    check(f"{name}: health", status == 200 and health.get("status") == "ok", (status, health))
    if pair_code:
        status, paired = api("/v1/pair", json.dumps({"code": pair_code.group(1), "client": "outlook-addin",
                                                      "client_id": "addin-1"}).encode())
        check(f"{name}: pairing", status == 200 and len(paired.get("token", "")) == 43, (status, paired))
        status, snapshot = api("/v1/status", token=paired.get("token"))
        check(f"{name}: status with the token", status == 200 and "paused_until" in snapshot, (status, snapshot))
        # Started without a bundle: a scan is refused until one is installed.
        raw = base64.b64encode(b"Subject: hi\r\n\r\nhello\r\n").decode()
        status, refused = api("/v1/scan", json.dumps({"source": "eml", "raw_eml_base64": raw}).encode(),
                              token=paired.get("token"))
        check(f"{name}: no model, no scan", status == 503 and refused == {"error": "model not loaded",
                                                                        "retry_after_ms": 2000}, (status, refused))
    with open(os.path.join(data, "native-host.token")) as f:
        status, _ = api("/v1/sites", b'{"on":["gmail"]}', token=f.read())
    check(f"{name}: the native host reports its sites", status == 200, status)
    check(f"{name}: no token, no status", api("/v1/status")[0] == 401)

    rc = stop(agent, signo)
    check(f"{name}: exit status 0", rc == 0, (rc, agent.stderr.read()))
    check(f"{name}: agent.json removed", not os.path.exists(agent_json))
    check(f"{name}: agent.lock stays", os.path.exists(os.path.join(data, "agent.lock")))
    agent.stdout.close()
    agent.stderr.close()

# The log file is appended to at exactly its limit and emptied one byte above
# it. The lock is held here, so the one line logged is the second start's.
data = folder("log-limit")
with open(os.path.join(data, "agent.lock"), "w") as lock:
    fcntl.flock(lock, fcntl.LOCK_EX)
    limit = 10_485_760
    for size in (limit, limit + 1):
        os.makedirs(os.path.dirname(LOG), exist_ok=True)
        with open(LOG, "wb") as f:
            f.truncate(size)
        rc, out, err = run(["serve", "--no-tray", "--data-dir", data])
        check("second serve while the lock is held", rc == 0 and out ==
              f"halvesta-agent is already running for {data}; exiting\n", (rc, out, err))
        after = os.path.getsize(LOG)
        with open(LOG, "rb") as f:
            f.seek(size if size == limit else 0)
            tail = f.read().decode("utf-8", "replace")
        if size == limit:
            check(f"a log of {size} bytes is appended to", after > size and "already running" in tail, after)
        else:
            check(f"a log of {size} bytes is emptied", 0 < after < 1000 and tail.count("\n") == 1
                  and "already running" in tail, (after, tail))

# A second start without a readable agent.json names no port.
data = folder("serve-no-runtime-file")
agent, line = start_serve(data)
with open(os.path.join(data, "agent.json"), "w") as f:
    f.write("{")
rc, out, err = run(["serve", "--no-tray", "--data-dir", data])
check("second serve without agent.json", rc == 0 and out ==
      f"halvesta-agent is already running for {data}; exiting\n", (rc, out, err))
check("the first agent stops", stop(agent, signal.SIGTERM) == 0)
agent.stdout.close()
agent.stderr.close()

# A store key that cannot be read ends serve before any port is bound; the lock is free again.
data = folder("serve-bad-key")
rc, out, err = run(["serve", "--no-tray", "--data-dir", data], env={"HALVESTA_STORE_KEY_HEX": "xyz"})
check("serve with a bad key fails", rc == 1 and err.startswith("Error: HALVESTA_STORE_KEY_HEX must be hex")
      and out == "", (rc, out, err))
check("serve with a bad key binds nothing", not os.path.exists(os.path.join(data, "port")))
agent, line = start_serve(data)
check("the lock is free after a failed serve", line.startswith("halvesta-agent listening on "), line)
stop(agent, signal.SIGTERM)
agent.stdout.close()
agent.stderr.close()

if failures:
    print("\n".join("FAIL: " + f for f in failures))
    sys.exit(1)
