#!/usr/bin/env python3
"""serve under a low descriptor limit: started with a hard limit of 256 open
files, the agent must still answer GET /v1/health on a fresh connection while
300 idle connections are open, each answer within a few seconds.

Usage: descriptor_limit_test.py AGENT WORK_DIR
"""
import http.client
import os
import resource
import select
import signal
import socket
import subprocess
import sys
import time

import agent_env
from agent_env import BASE_ENV, check, failures, folder

agent_env.setup(sys.argv)
AGENT = agent_env.AGENT
LIMIT = 256
IDLE = 300
HEALTH_TRIES = 5
HEALTH_LIMIT = 5.0  # seconds for one answer


def low_limit():
    resource.setrlimit(resource.RLIMIT_NOFILE, (LIMIT, LIMIT))


def health(port):
    """The status of GET /v1/health on a new connection, or the error's text."""
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=HEALTH_LIMIT)
    try:
        conn.request("GET", "/v1/health")
        return conn.getresponse().status
    except (OSError, http.client.HTTPException) as e:
        return repr(e)
    finally:
        conn.close()


data = folder("data")
p = subprocess.Popen([AGENT, "serve", "--no-tray", "--data-dir", data, "--port", "0"], stdout=subprocess.PIPE,
                     stderr=subprocess.PIPE, env=BASE_ENV, preexec_fn=low_limit)
idle = []
try:
    ready, _, _ = select.select([p.stdout], [], [], 60)
    line = p.stdout.readline().decode("utf-8", "replace") if ready else ""
    check("serve starts", line.startswith("halvesta-agent listening on http://127.0.0.1:"), line)
    if not failures:
        port = int(line.split("127.0.0.1:")[1].split()[0])
        for _ in range(IDLE):
            s = socket.socket()
            s.settimeout(5)
            s.connect(("127.0.0.1", port))
            idle.append(s)
        time.sleep(0.5)
        for i in range(HEALTH_TRIES):
            started = time.monotonic()
            status = health(port)
            took = time.monotonic() - started
            check(f"health {i + 1} with {IDLE} idle connections under a limit of {LIMIT}", status == 200,
                  f"{status} after {took:.1f} s")
        check("the agent still runs", p.poll() is None, p.returncode)
finally:
    for s in idle:
        s.close()
    if p.poll() is None:
        p.send_signal(signal.SIGTERM)
    try:
        p.wait(timeout=20)
    except subprocess.TimeoutExpired:
        p.kill()
        p.wait()
    err = p.stderr.read().decode("utf-8", "replace")
    p.stdout.close()
    p.stderr.close()
check("stops cleanly on SIGTERM", p.returncode == 0, (p.returncode, err[-2000:]))

if failures:
    print("\n".join("FAIL: " + f for f in failures))
    sys.exit(1)
print("descriptor limit test: all passed")
