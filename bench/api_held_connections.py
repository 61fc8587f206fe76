#!/usr/bin/env python3
"""Health under held connections: starts `serve --no-tray` on a fresh data
folder, holds HOLDERS connections of one kind (each reopened when the agent
closes it), and sends GET /v1/health on a fresh connection every 100 ms; gives
how many of REQUESTS failed (no 200 within 2 s) and the slowest answer.

Kinds: idle (connects, sends nothing); post-head (an HTTP/1.1 POST /v1/pair
head whose body never comes); h2-stream (an h2c POST /v1/pair stream without
END_STREAM); unread (pipelined HTTP/1.1 health requests whose answers are
never read).

Usage: bench/api_held_connections.py AGENT [--kind K ...] [--holders 512] [--requests 200] [--nofile N]
--nofile starts the agent under that hard and soft descriptor limit.
"""
import argparse
import http.client
import os
import resource
import select
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time

TCP_ESTABLISHED = 1


def h2_held_post(port):
    def literal(name, value):  # without indexing, new name, no Huffman
        return bytes([0, len(name)]) + name + bytes([len(value)]) + value
    block = (literal(b":method", b"POST") + literal(b":scheme", b"http") +
             literal(b":authority", b"127.0.0.1:%d" % port) + literal(b":path", b"/v1/pair") +
             literal(b"content-type", b"application/json") + literal(b"content-length", b"1000"))
    frame = lambda type_, flags, sid, payload: (struct.pack(">I", len(payload))[1:] + bytes([type_, flags]) +
                                                struct.pack(">I", sid) + payload)
    return b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n" + frame(4, 0, 0, b"") + frame(1, 4, 1, block)


def opening(kind, port):
    host = b"Host: 127.0.0.1:%d\r\n" % port
    if kind == "idle":
        return b""
    if kind == "post-head":
        return b"POST /v1/pair HTTP/1.1\r\n" + host + b"Content-Type: application/json\r\nContent-Length: 1000\r\n\r\n"
    if kind == "h2-stream":
        return h2_held_post(port)
    if kind == "unread":
        return (b"GET /v1/health HTTP/1.1\r\n" + host + b"\r\n") * 20000
    raise ValueError(kind)


class Holders:
    def __init__(self, kind, port, count):
        self.kind, self.port, self.count = kind, port, count
        self.data = opening(kind, port)
        self.socks = []
        self.reopened = 0
        self.stop = False

    def open_one(self):
        s = socket.socket()
        if self.kind == "unread":
            # No room for the answers on this side: the agent's writes stall.
            s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        s.setblocking(False)
        try:
            s.connect(("127.0.0.1", self.port))
        except BlockingIOError:
            pass
        select.select([], [s], [], 2)
        try:
            s.send(self.data) if self.data else None
        except OSError:
            pass
        return s

    @staticmethod
    def alive(s):
        try:
            info = s.getsockopt(socket.IPPROTO_TCP, socket.TCP_INFO, 8)
            return info[0] == TCP_ESTABLISHED
        except OSError:
            return False

    def run(self):
        self.socks = [self.open_one() for _ in range(self.count)]
        while not self.stop:
            for i, s in enumerate(self.socks):
                if not self.alive(s):
                    s.close()
                    self.socks[i] = self.open_one()
                    self.reopened += 1
            time.sleep(0.05)
        for s in self.socks:
            s.close()


def health(port):
    started = time.monotonic()
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=2)
    try:
        conn.request("GET", "/v1/health")
        ok = conn.getresponse().status == 200
    except (OSError, http.client.HTTPException):
        ok = False
    finally:
        conn.close()
    return ok, time.monotonic() - started


def run_kind(agent, kind, holders, requests, nofile):
    with tempfile.TemporaryDirectory(prefix="halvesta-held-") as work:
        env = dict(os.environ, HOME=os.path.join(work, "home"), HALVESTA_STORE_KEY_HEX="00" * 31 + "a5")
        for k in ("HALVESTA_DATA_DIR", "XDG_DATA_HOME", "HALVESTA_LOG"):
            env.pop(k, None)
        limit = (lambda: resource.setrlimit(resource.RLIMIT_NOFILE, (nofile, nofile))) if nofile else None
        p = subprocess.Popen([agent, "serve", "--no-tray", "--data-dir", os.path.join(work, "data"), "--port", "0"],
                             stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, env=env, preexec_fn=limit)
        try:
            line = p.stdout.readline().decode()
            port = int(line.split("127.0.0.1:")[1].split()[0])
            h = Holders(kind, port, holders)
            t = threading.Thread(target=h.run)
            t.start()
            time.sleep(1.0)
            failed, slowest = 0, 0.0
            for _ in range(requests):
                ok, took = health(port)
                failed += not ok
                slowest = max(slowest, took)
                time.sleep(max(0.0, 0.1 - took))
            h.stop = True
            t.join()
            return failed, slowest, h.reopened
        finally:
            p.send_signal(signal.SIGTERM)
            try:
                p.wait(20)
            except subprocess.TimeoutExpired:
                p.kill()
                p.wait()


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("agent")
    ap.add_argument("--kind", nargs="+", default=["idle", "post-head", "h2-stream", "unread"])
    ap.add_argument("--holders", type=int, default=512)
    ap.add_argument("--requests", type=int, default=200)
    ap.add_argument("--nofile", type=int, default=0)
    args = ap.parse_args()
    print(f"{'kind':<10} {'holders':>7} {'nofile':>6} {'failed':>10} {'slowest':>8} {'reopened':>8}")
    for kind in args.kind:
        failed, slowest, reopened = run_kind(args.agent, kind, args.holders, args.requests, args.nofile)
        print(f"{kind:<10} {args.holders:>7} {args.nofile or '-':>6} {failed:>4} / {args.requests:<3} "
              f"{slowest:>7.2f}s {reopened:>8}", flush=True)


if __name__ == "__main__":
    sys.exit(main())
