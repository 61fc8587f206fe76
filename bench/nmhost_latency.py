#!/usr/bin/env python3
"""Latency that halvesta-nm-host adds per request: the same request sent
  - directly to the agent's API over one kept-alive HTTP connection (the reference),
  - through one host process kept open for every request (connectNative),
  - through a new host process per request (sendNativeMessage starts one each time),
with the medians, 99th percentiles and their ratios to the direct call; and,
as the floor of the last way, a host that starts and exits on empty input.

Usage: bench/nmhost_latency.py AGENT HOST [--requests N] [--spawned N] [--key-dir DIR] [--work DIR]
AGENT and HOST are Release builds. With --key-dir (default build/test-keys, when
it holds test.pub and the agent was built to trust it) the agent serves a small
test bundle, so a scan runs the model; "scan" is also measured when the agent
answers it at all. The ways are interleaved request by request, so that a
drift of the machine's speed moves all of them alike.
"""
import argparse
import base64
import http.client
import json
import os
import re
import secrets
import select
import shutil
import signal
import statistics
import struct
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
MESSAGE = (b"From: Billing <billing@paypa1-secure.example>\r\nTo: user@example.com\r\n"
           b"Subject: Urgent: verify your account\r\n\r\n"
           b"Please verify your password now: http://paypa1-secure.example/login\r\n")
SCAN = {"source": "gmail", "raw_eml_base64": base64.b64encode(MESSAGE).decode()}
# op -> (method, path, body of the direct request)
OPS = {"health": ("GET", "/v1/health", None), "scan": ("POST", "/v1/scan", SCAN)}


def frame(doc):
    body = json.dumps(doc, separators=(",", ":")).encode()
    return struct.pack("<I", len(body)) + body


def read_exact(stream, n):
    data = b""
    while len(data) < n:
        chunk = stream.read(n - len(data))
        if not chunk:
            raise RuntimeError("the host closed its output")
        data += chunk
    return data


def reply_status(raw):
    reply = json.loads(raw)
    if not reply.get("ok"):
        raise RuntimeError(f"host error reply: {reply}")
    return reply["status"]


class Direct:
    def __init__(self, port, token):
        self.conn = http.client.HTTPConnection("127.0.0.1", port, timeout=70)
        self.token = token

    def __call__(self, op):
        status, closed = self.send(op)
        if closed:
            raise RuntimeError("the agent closed the kept-alive connection")
        return status

    def send(self, op):
        """The answer's status, and whether the agent closed the connection after it."""
        method, path, body = OPS[op]
        headers = {"Authorization": "Bearer " + self.token}
        data = None
        if body is not None:
            data = json.dumps(body, separators=(",", ":"), sort_keys=True).encode()
            headers["Content-Type"] = "application/json"
        self.conn.request(method, path, body=data, headers=headers)
        answer = self.conn.getresponse()
        answer.read()
        return answer.status, answer.getheader("Connection", "").lower() == "close"


class KeptHost:
    def __init__(self, host, env):
        self.proc = subprocess.Popen([host], stdin=subprocess.PIPE, stdout=subprocess.PIPE, env=env)

    def __call__(self, op):
        self.proc.stdin.write(frame({"op": op, **(OPS[op][2] or {})}))
        self.proc.stdin.flush()
        (n,) = struct.unpack("<I", read_exact(self.proc.stdout, 4))
        return reply_status(read_exact(self.proc.stdout, n))

    def close(self):
        self.proc.stdin.close()
        if self.proc.wait(timeout=10) != 0:
            raise RuntimeError(f"the kept host ended with status {self.proc.returncode}")


def spawned_host(host, env):
    def call(op):
        p = subprocess.run([host], input=frame({"op": op, **(OPS[op][2] or {})}), capture_output=True, env=env,
                           timeout=70, check=True)
        (n,) = struct.unpack("<I", p.stdout[:4])
        return reply_status(p.stdout[4:4 + n])
    return call


def host_start_only(host, env):
    """The floor of a host per request: start and exit at once on empty input."""
    def call(op):
        subprocess.run([host], input=b"", capture_output=True, env=env, timeout=70, check=True)
        return "-"
    return call


def timed(call, op):
    start = time.perf_counter_ns()
    status = call(op)
    return (time.perf_counter_ns() - start) / 1000.0, status


def start_agent(agent, data, bundle, env):
    args = [agent, "serve", "--no-tray", "--data-dir", data, "--port", "0"]
    if bundle:
        args += ["--bundle", bundle]
    proc = subprocess.Popen(args, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, env=env)
    ready, _, _ = select.select([proc.stdout], [], [], 60)
    line = proc.stdout.readline().decode() if ready else ""
    m = re.match(r"halvesta-agent listening on http://127\.0\.0\.1:(\d+) ", line)
    if not m:
        proc.kill()
        raise RuntimeError(f"the agent did not start over plain HTTP: {line!r}")
    return proc, int(m.group(1))


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("agent")
    ap.add_argument("host")
    ap.add_argument("--requests", type=int, default=2000, help="direct and kept-host requests per op")
    ap.add_argument("--spawned", type=int, default=200, help="new-host requests per op")
    ap.add_argument("--key-dir", default=os.path.join(ROOT, "build", "test-keys"))
    ap.add_argument("--work", default=None)
    args = ap.parse_args()

    work = args.work or tempfile.mkdtemp(prefix="nmhost-latency-")
    shutil.rmtree(work, ignore_errors=True)
    data = os.path.join(work, "data")
    os.makedirs(data)
    env = {k: v for k, v in os.environ.items() if k not in ("HALVESTA_BUNDLE_DIR", "ORVIK_DATA_DIR")}
    env.update(HOME=work, HALVESTA_DATA_DIR=data, HALVESTA_STORE_KEY_HEX=secrets.token_hex(32))
    bundle = None
    if os.path.exists(os.path.join(args.key_dir, "test.pub")):
        bundle = os.path.join(work, "bundle")
        subprocess.run([sys.executable, os.path.join(ROOT, "scripts", "make-test-bundle"), bundle,
                        "--key-dir", args.key_dir], check=True, stdout=subprocess.DEVNULL)

    agent, port = start_agent(args.agent, data, bundle, env)
    kept = None
    try:
        with open(os.path.join(data, "native-host.token")) as f:
            token = f.read().strip()
        direct, kept, spawned = Direct(port, token), KeptHost(args.host, env), spawned_host(args.host, env)
        start_only = host_start_only(args.host, env)
        ways = (("direct HTTP, kept-alive", direct), ("host kept open", kept), ("new host per request", spawned),
                ("  of which host start", start_only))
        ops = ["health"]
        if Direct(port, token).send("scan")[0] != 404:
            ops.append("scan")
        print(f"agent on port {port}, bundle: {'test bundle' if bundle else 'none'}; "
              f"{args.requests} direct and kept-host requests, {args.spawned} new-host requests per op\n")
        print(f"{'op':<8}{'way':<25}{'status':>7}{'median us':>11}{'p99 us':>10}{'x direct':>10}{'added us':>10}")
        spawn_every = max(1, args.requests // max(1, args.spawned))
        for op in ops:
            for _, call in ways:  # warm-up: connections, caches, the first scan
                for _ in range(5):
                    call(op)
            samples = {name: [] for name, _ in ways}
            statuses = {name: set() for name, _ in ways}
            for i in range(args.requests):
                for name, call in ways:
                    if call in (spawned, start_only) and i % spawn_every:
                        continue
                    micros, status = timed(call, op)
                    samples[name].append(micros)
                    statuses[name].add(status)
            base = statistics.median(samples[ways[0][0]])
            for name, _ in ways:
                s = samples[name]
                med = statistics.median(s)
                p99 = statistics.quantiles(s, n=100)[98] if len(s) >= 2 else s[0]
                print(f"{op:<8}{name:<25}{','.join(map(str, sorted(statuses[name], key=str))):>7}{med:>11.0f}{p99:>10.0f}"
                      f"{med / base:>9.1f}x{med - base:>10.0f}")
    finally:
        if kept is not None:
            kept.close()
        agent.send_signal(signal.SIGTERM)
        agent.wait(timeout=30)
        if not args.work:
            shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
