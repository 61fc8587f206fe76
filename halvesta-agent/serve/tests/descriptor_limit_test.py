#!/usr/bin/env python3
"""serve under a low descriptor limit: started with a hard limit of open
files, the agent must still answer GET /v1/health on a fresh connection while
more idle connections are open than the limit allows, each answer within a few
seconds. Under 256 files the connection cap leaves room; under 48 the agent
runs out of descriptors first (with eight I/O threads) and accepting has to make
room itself. A sanitized build runs the first case only: its checks open
descriptors of their own and fail (false reports) when none are left.

Usage: descriptor_limit_test.py AGENT WORK_DIR SANITIZED(ON|OFF)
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
SANITIZED = sys.argv[3] == "ON"
CASES = [(256, 300)] + ([] if SANITIZED else [(48, 60)])  # hard limit, idle connections
HEALTH_TRIES = 5
HEALTH_LIMIT = 5.0  # seconds for one answer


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


def run(limit, idle_count):
    what = f"{idle_count} idle connections under a limit of {limit}"
    data = folder(f"data-{limit}")
    p = subprocess.Popen([AGENT, "serve", "--no-tray", "--data-dir", data, "--port", "0"], stdout=subprocess.PIPE,
                         stderr=subprocess.PIPE, env=BASE_ENV,
                         preexec_fn=lambda: resource.setrlimit(resource.RLIMIT_NOFILE, (limit, limit)))
    idle = []
    try:
        ready, _, _ = select.select([p.stdout], [], [], 60)
        line = p.stdout.readline().decode("utf-8", "replace") if ready else ""
        check(f"{what}: serve starts", line.startswith("halvesta-agent listening on http://127.0.0.1:"), line)
        if not line.startswith("halvesta-agent listening on http://127.0.0.1:"):
            return
        port = int(line.split("127.0.0.1:")[1].split()[0])
        for _ in range(idle_count):
            s = socket.socket()
            s.settimeout(5)
            s.connect(("127.0.0.1", port))
            idle.append(s)
        time.sleep(0.5)
        for i in range(HEALTH_TRIES):
            started = time.monotonic()
            status = health(port)
            took = time.monotonic() - started
            check(f"{what}: health {i + 1}", status == 200, f"{status} after {took:.1f} s")
        check(f"{what}: the agent still runs", p.poll() is None, p.returncode)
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
        check(f"{what}: stops cleanly on SIGTERM", p.returncode == 0, (p.returncode, err[-2000:]))


for limit, idle_count in CASES:
    run(limit, idle_count)

if failures:
    print("\n".join("FAIL: " + f for f in failures))
    sys.exit(1)
print("descriptor limit test: all passed")
