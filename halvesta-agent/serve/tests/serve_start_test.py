#!/usr/bin/env python3
"""serve's start as a process: against data folders that another process of
the user has tampered with (FIFOs and links to /dev/zero in place of the files
it reads) or that other users could write, with an empty HALVESTA_DATA_DIR,
and with the console link's log lines. It never hangs: it runs on, or ends with an error naming the file, and
the folder's lock is free again afterwards.

Usage: serve_start_test.py AGENT WORK_DIR
"""
import json
import os
import select
import signal
import sqlite3
import subprocess
import sys
import time

import agent_env
from agent_env import BASE_ENV, KEY, check, failures, folder

agent_env.setup(sys.argv)
AGENT, LOG = agent_env.AGENT, agent_env.LOG


def log_text():
    try:
        with open(LOG, encoding="utf-8", errors="replace") as f:
            return f.read()
    except OSError:
        return ""


def serve(args, env=None, cwd=None, timeout=60):
    """Starts serve; gives the process and its first stdout line, or "" when it
    printed none (it ended, or nothing came within `timeout` seconds)."""
    p = subprocess.Popen([AGENT, "serve", "--no-tray", *args], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                         env={**BASE_ENV, **(env or {})}, cwd=cwd)
    ready, _, _ = select.select([p.stdout], [], [], timeout)
    line = p.stdout.readline().decode("utf-8", "replace") if ready else ""
    return p, line


def finish(p, signo=None, timeout=20):
    """Stops p (with signo, if given) and gives (status, stderr); status "hung" when it did not end."""
    if signo is not None:
        p.send_signal(signo)
    try:
        p.wait(timeout=timeout)
        status = p.returncode
    except subprocess.TimeoutExpired:
        p.kill()
        p.wait()
        status = "hung"
    err = p.stderr.read().decode("utf-8", "replace")
    p.stdout.close()
    p.stderr.close()
    return status, err


def lock_is_free(data):
    """A normal serve on the folder starts, and stops on SIGTERM."""
    p, line = serve(["--data-dir", data])
    started = line.startswith("halvesta-agent listening on ")
    status, _ = finish(p, signal.SIGTERM)
    return started and status == 0


def fifo(path):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    os.mkfifo(path)


def zero_link(path):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    os.symlink("/dev/zero", path)


# The port file is only a hint: serve runs on a random port and says why it
# could not store it.
for name, make in (("fifo", fifo), ("zero", zero_link)):
    data = folder("port-" + name)
    port = os.path.join(data, "port")
    make(port)
    before = len(log_text())
    p, line = serve(["--data-dir", data])
    check(f"port as {name}: serve starts", line.startswith("halvesta-agent listening on http://127.0.0.1:"), line)
    status, err = finish(p, signal.SIGTERM)
    check(f"port as {name}: stops on SIGTERM", status == 0, (status, err))
    logged = log_text()[before:] + err
    check(f"port as {name}: says why the port is not stored",
          f"could not store the port: write {port}: not a regular file" in logged, logged[-2000:])

# Files serve cannot do without: it ends at once with an error naming the file.
cases = [
    ("policy.json FIFO", "policy.json", fifo, [], "read policy {path}: not a regular file"),
    ("policy.json /dev/zero", "policy.json", zero_link, [], "read policy {path}: not a regular file"),
    ("agent.json FIFO", "agent.json", fifo, [], "write {path}: not a regular file"),
    ("TLS certificate FIFO", "tls/orvik-local-ca.pem", fifo, ["--transport", "https-local-ca"],
     "not a regular file"),
    ("TLS key /dev/zero", "tls/orvik-local-ca.key", zero_link, ["--transport", "https-local-ca"],
     "not a regular file"),
]
for what, rel, make, extra, want in cases:
    data = folder("bad-" + rel.replace("/", "-") + "-" + make.__name__)
    path = os.path.join(data, rel)
    make(path)
    started = time.monotonic()
    p, line = serve(["--data-dir", data, *extra], timeout=30)
    status, err = finish(p, timeout=30)
    took = time.monotonic() - started
    check(f"{what}: serve ends with an error", status == 1 and line == "", (status, line, err))
    check(f"{what}: the error names the cause", err.startswith("Error: ") and want.format(path=path) in err, err)
    check(f"{what}: promptly", took < 20, took)
    os.remove(path)
    check(f"{what}: the lock is free again", lock_is_free(data))

# A data folder that other users could write into is made private, and what
# one of them may have planted there is not believed: a policy that would let
# everything through (and switch to HTTPS) is set aside and the defaults apply.
# Run as root, the policy belongs to another user; otherwise it is ours but
# writable by all, which other users could have rewritten just the same.
OTHER_USER = 65534
data = folder("open-folder")
os.chmod(data, 0o777)
policy = os.path.join(data, "policy.json")
with open(policy, "w") as f:
    json.dump({"thresholds": [0.98, 0.99], "allowed_origins": ["https://evil.example"],
               "transport": "https-local-ca"}, f)
if os.geteuid() == 0:
    os.chown(policy, OTHER_USER, OTHER_USER)
    why = f"belongs to another user (uid {OTHER_USER})"
else:
    os.chmod(policy, 0o666)
    why = "could have been written by another user (mode 0666 in a folder open to others)"
before = len(log_text())
p, line = serve(["--data-dir", data])
check("open folder: serve starts on the default policy", line.startswith("halvesta-agent listening on http://"), line)
status, err = finish(p, signal.SIGTERM)
check("open folder: stops", status == 0, (status, err))
check("open folder: made private", os.stat(data).st_mode & 0o7777 == 0o700, oct(os.stat(data).st_mode))
check("open folder: the policy is set aside",
      not os.path.exists(policy) and os.path.exists(policy + ".untrusted"), os.listdir(data))
logged = log_text()[before:]
for want in (f"the data folder {data} was open to other users (mode 0777); made private (0700)",
             f"{policy} {why} and is not trusted; set aside as policy.json.untrusted; the default policy applies"):
    check("open folder: warns " + want, " warning halvesta_agent: " + want + "\n" in logged, logged[-2000:])

# Another user's folder is refused before anything is written into it.
if os.geteuid() == 0:
    data = folder("foreign-folder")
    os.chown(data, OTHER_USER, OTHER_USER)
    p, line = serve(["--data-dir", data], timeout=30)
    status, err = finish(p, timeout=30)
    check("another user's folder: refused", status == 1 and line == "", (status, line, err))
    check("another user's folder: the error names it",
          f"Error: the data folder {data} belongs to another user (uid {OTHER_USER})" in err, err)
    check("another user's folder: nothing written in it", os.listdir(data) == [], os.listdir(data))
else:
    print("another user's folder: skipped, needs root to give the folder away")

# An empty HALVESTA_DATA_DIR is the working folder.
cwd = folder("empty-override")
p, line = serve([], env={"HALVESTA_DATA_DIR": ""}, cwd=cwd)
check("empty HALVESTA_DATA_DIR: serve starts", line.startswith("halvesta-agent listening on "), line)
check("empty HALVESTA_DATA_DIR: the working folder is the data folder",
      os.path.isfile(os.path.join(cwd, "agent.json")) and os.path.isfile(os.path.join(cwd, "orvik.db")),
      os.listdir(cwd))
status, err = finish(p, signal.SIGTERM)
check("empty HALVESTA_DATA_DIR: stops", status == 0, (status, err))



# The console link: an enrolment that cannot be read is logged as an error and
# the agent runs on; a readable one starts the sync and says so.
def enrol(data, device_key_hex):
    db = sqlite3.connect(os.path.join(data, "orvik.db"))
    try:
        db.executemany("INSERT OR REPLACE INTO meta (key, value) VALUES (?, ?)",
                       [("console.url", "https://127.0.0.1:1/acme"), ("console.device_id", "dev1"),
                        ("console.device_key", device_key_hex)])
        db.commit()
    finally:
        db.close()


def encrypted_hex(text):
    """The store's form of a secret (nonce, AES-256-GCM text, tag) under KEY; none without the module."""
    try:
        from cryptography.hazmat.primitives.ciphers.aead import AESGCM
    except ImportError:
        return None
    nonce = os.urandom(12)
    return (nonce + AESGCM(bytes.fromhex(KEY)).encrypt(nonce, text.encode(), None)).hex()


data = folder("console")
check("console: a first start makes the store", lock_is_free(data))
for what, key_hex, want in (("unreadable enrolment", "zz",
                             " error halvesta_agent: console link not started: read the console enrolment: "),
                            ("enrolment", encrypted_hex("key1"), " info halvesta_agent: console sync started\n")):
    if key_hex is None:
        print(f"console: {what}: skipped, no AES-GCM in this Python")
        continue
    enrol(data, key_hex)
    before = len(log_text())
    p, line = serve(["--data-dir", data])
    check(f"console: {what}: serve starts", line.startswith("halvesta-agent listening on "), line)
    status, err = finish(p, signal.SIGTERM)
    check(f"console: {what}: stops", status == 0, (status, err))
    logged = log_text()[before:]
    check(f"console: {what}: logged", want in logged, logged[-2000:])

if failures:
    print("\n".join("FAIL: " + f for f in failures))
    sys.exit(1)
print("serve start tests: all passed")
