#!/usr/bin/env python3
"""Floods of the agent's loopback port, made as another local process could make
them without a token: what each costs the agent and whether health still answers.

Usage: bench/api_floods.py AGENT [--key-dir DIR] [--work DIR] [--seconds S]
                           [--tls-clients N] [--only NAME ...]
AGENT is a Release halvesta-agent built with -DHALVESTA_EXTRA_TRUSTED_KEYS=DIR/test.pub
(DIR defaults to build/test-keys, whose test.key signs the bundle). Each flood gets
a fresh agent (`serve --no-tray --port 0`, plain HTTP or --transport https-local-ca)
and all traffic goes to 127.0.0.1.

Floods (--only takes names or their first part, e.g. `tls` or `cap`):
  baseline          no flood: health over plain HTTP and over TLS, to read the
                    figures below against
  tls-keyupdate-h2  TLS 1.3 KeyUpdate(update_requested) records looped by a client
                    that never reads, over h2 with one request stream held open
  tls-keyupdate-h1  the same over HTTP/1.1
  tls-reneg         TLS 1.2 renegotiation ClientHellos looped without reading
  held-bodies       100 HTTP/1.1 POST /v1/pair bodies of 5,000,000 bytes, all but
                    the last 1,000 bytes sent, then held
  cap-idle, cap-h1-head, cap-h2-stream, cap-pipelined
                    512 connections of one kind held open (idle; a POST head
                    without its body; an h2c stream without END_STREAM; pipelined
                    requests whose answers are never read), reopened when closed
  hpack-bomb        h2c header blocks of one 4,063-byte literal added to the
                    dynamic table and referenced 131,072 times, on new streams
  nofile-256        the agent under a 256-descriptor limit, 300 idle connections
  h2-budget         an HTTP/2 POST /v1/pair body the size of a scan request for a
                    2 MiB message, before and after 14 connections that each
                    start a 5,000,000-byte body and close

Figures: the agent's peak RSS above its RSS at the start of the flood (sampled
from /proc every 100 ms) and its VmHWM; its CPU (utime+stime) over the flood in
cores; health latency p50/p99 and failures from a probe that sends GET /v1/health
on a fresh connection every 100 ms with a 1 s time-out. The flooding clients are
processes of their own, so the probe's timing does not share their interpreter.
The TLS floods need a C compiler and the OpenSSL headers: the client that sends
the records is compiled into the work folder at run time.
"""
import argparse
import json
import math
import os
import resource
import select
import shutil
import signal
import socket
import ssl
import statistics
import struct
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
STORE_KEY = "00" * 31 + "a5"
MiB = 1024 * 1024
CHILDREN = []  # every process started here, killed at the end whatever happens


# --- HTTP/2 frames and HPACK blocks, written by hand -------------------------

PREFACE = b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n"
DATA, HEADERS, RST_STREAM, SETTINGS, PING, GOAWAY, WINDOW_UPDATE, CONTINUATION = 0, 1, 3, 4, 6, 7, 8, 9
END_STREAM, ACK, END_HEADERS = 0x1, 0x1, 0x4
SETTINGS_INITIAL_WINDOW_SIZE, SETTINGS_MAX_FRAME_SIZE = 4, 5
MAX_FRAME = 16384  # the default SETTINGS_MAX_FRAME_SIZE, which the agent keeps


def frame(kind, flags, stream, payload=b""):
    return struct.pack(">I", len(payload))[1:] + struct.pack(">BBI", kind, flags, stream) + payload


def hpack_int(value, prefix_bits, first=0):
    limit = (1 << prefix_bits) - 1
    if value < limit:
        return bytes([first | value])
    out = bytearray([first | limit])
    value -= limit
    while value >= 128:
        out.append(value & 127 | 128)
        value >>= 7
    out.append(value)
    return bytes(out)


def hpack_literal(name, value, indexed=False):
    """A field with a new name, added to the dynamic table when `indexed`; no Huffman."""
    name, value = name.encode(), value.encode()
    return (b"\x40" if indexed else b"\x00") + hpack_int(len(name), 7) + name + hpack_int(len(value), 7) + value


def request_block(method, path, port, scheme="http", extra=()):
    fields = [(":method", method), (":scheme", scheme), (":path", path), (":authority", f"127.0.0.1:{port}"),
              *extra]
    return b"".join(hpack_literal(n, v) for n, v in fields)


def header_frames(stream, block, end_stream):
    """HEADERS and as many CONTINUATION frames as the block needs."""
    chunks = [block[i:i + MAX_FRAME] for i in range(0, len(block), MAX_FRAME)] or [b""]
    out = []
    for i, chunk in enumerate(chunks):
        flags = END_HEADERS if i == len(chunks) - 1 else 0
        if i == 0:
            out.append(frame(HEADERS, flags | (END_STREAM if end_stream else 0), stream, chunk))
        else:
            out.append(frame(CONTINUATION, flags, stream, chunk))
    return b"".join(out)


def h2_opening(window=1 << 20):
    return PREFACE + frame(SETTINGS, 0, 0, struct.pack(">HI", SETTINGS_INITIAL_WINDOW_SIZE, window))


def post_head_frames(stream, port, length, scheme="http"):
    block = request_block("POST", "/v1/pair", port, scheme,
                          [("content-type", "application/json"), ("content-length", str(length))])
    return header_frames(stream, block, end_stream=False)


STATIC_STATUS = {8: "200", 9: "204", 10: "206", 11: "304", 12: "400", 13: "404", 14: "500"}
# The Huffman codes of the digits (RFC 7541, appendix B): all a status needs.
HUFFMAN_DIGITS = {"00000": "0", "00001": "1", "00010": "2", "011001": "3", "011010": "4",
                  "011011": "5", "011100": "6", "011101": "7", "011110": "8", "011111": "9"}


def read_hpack_int(block, i, prefix_bits):
    limit = (1 << prefix_bits) - 1
    value = block[i] & limit
    i += 1
    if value < limit:
        return value, i
    shift = 0
    while True:
        b = block[i]
        i += 1
        value += (b & 127) << shift
        shift += 7
        if not b & 128:
            return value, i


def huffman_digits(raw):
    bits = "".join(f"{b:08b}" for b in raw)
    out, code = "", ""
    for bit in bits:
        code += bit
        if code in HUFFMAN_DIGITS:
            out += HUFFMAN_DIGITS[code]
            code = ""
    return out if set(code) <= {"1"} else "?"


def response_status(block):
    """:status of a response header block, which servers put first."""
    try:
        i = 0
        while block[i] & 0xE0 == 0x20:  # dynamic table size update
            _, i = read_hpack_int(block, i, 5)
        if block[i] & 0x80:
            index, _ = read_hpack_int(block, i, 7)
            return STATIC_STATUS.get(index, "?")
        index, i = read_hpack_int(block, i, 6 if block[i] & 0x40 else 4)
        if index not in range(8, 15):
            return "?"
        huffman = block[i] & 0x80
        length, i = read_hpack_int(block, i, 7)
        raw = block[i:i + length]
        return huffman_digits(raw) if huffman else raw.decode("ascii", "replace")
    except IndexError:
        return "?"


class H2Client:
    """One h2c connection that sends a request with its body under flow control."""

    def __init__(self, port, timeout=5.0):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=timeout)
        self.sock.sendall(h2_opening())
        self.port = port
        self.conn_window = 65535
        self.initial_window = 65535
        self.stream_windows = {}
        self.buf = b""
        # The agent's SETTINGS first: its stream window is smaller than the default.
        deadline = time.monotonic() + timeout
        while self.read_frame(deadline)[0] != SETTINGS:
            pass

    def close(self):
        self.sock.close()

    def _read(self, n, deadline):
        while len(self.buf) < n:
            left = deadline - time.monotonic()
            if left <= 0:
                raise TimeoutError
            self.sock.settimeout(left)
            chunk = self.sock.recv(65536)
            if not chunk:
                raise ConnectionError("closed by the agent")
            self.buf += chunk
        out, self.buf = self.buf[:n], self.buf[n:]
        return out

    def read_frame(self, deadline):
        """The next frame, after answering SETTINGS and PING and counting window updates."""
        head = self._read(9, deadline)
        length = int.from_bytes(head[:3], "big")
        kind, flags, stream = head[3], head[4], int.from_bytes(head[5:9], "big") & 0x7FFFFFFF
        payload = self._read(length, deadline)
        if kind == SETTINGS and not flags & ACK:
            for off in range(0, len(payload) - 5, 6):
                key, value = struct.unpack(">HI", payload[off:off + 6])
                if key == SETTINGS_INITIAL_WINDOW_SIZE:
                    for s in self.stream_windows:
                        self.stream_windows[s] += value - self.initial_window
                    self.initial_window = value
            self.sock.sendall(frame(SETTINGS, ACK, 0))
        elif kind == PING and not flags & ACK:
            self.sock.sendall(frame(PING, ACK, 0, payload))
        elif kind == WINDOW_UPDATE:
            inc = int.from_bytes(payload[:4], "big") & 0x7FFFFFFF
            if stream == 0:
                self.conn_window += inc
            elif stream in self.stream_windows:
                self.stream_windows[stream] += inc
        return kind, flags, stream, payload

    def start_post(self, stream, length, body_part):
        """A POST /v1/pair head that declares `length`, then `body_part` (within the first window)."""
        self.stream_windows[stream] = self.initial_window
        self.sock.sendall(post_head_frames(stream, self.port, length))
        if body_part:
            self.sock.sendall(frame(DATA, 0, stream, body_part))
            self.stream_windows[stream] -= len(body_part)
            self.conn_window -= len(body_part)

    def post(self, stream, body, deadline):
        """Sends POST /v1/pair with `body` and waits for the answer: (status, seconds)."""
        start = time.monotonic()
        self.stream_windows[stream] = self.initial_window
        self.sock.sendall(post_head_frames(stream, self.port, len(body)))
        sent = 0
        try:
            while True:
                while sent < len(body):
                    room = min(self.conn_window, self.stream_windows[stream], MAX_FRAME, len(body) - sent)
                    if room <= 0:
                        break
                    last = sent + room == len(body)
                    self.sock.sendall(frame(DATA, END_STREAM if last else 0, stream, body[sent:sent + room]))
                    sent += room
                    self.conn_window -= room
                    self.stream_windows[stream] -= room
                kind, _, on, payload = self.read_frame(deadline)
                if on != stream:
                    continue
                if kind == HEADERS:
                    return response_status(payload), time.monotonic() - start
                if kind == RST_STREAM:
                    return "reset", time.monotonic() - start
        except (TimeoutError, socket.timeout):
            return "no answer", time.monotonic() - start
        except OSError as e:
            return f"error ({e})", time.monotonic() - start


# --- the agent under test -----------------------------------------------------

class Agent:
    """A headless agent on a fresh data folder, serving on a port of its choosing."""

    def __init__(self, path, bundle, work, transport="http", nofile=None):
        self.data = tempfile.mkdtemp(prefix="agent-", dir=work)
        self.tls = transport != "http"
        env = {k: v for k, v in os.environ.items()
               if not k.startswith(("HALVESTA_", "ORVIK_")) and k not in ("XDG_DATA_HOME", "NO_COLOR")}
        env.update(HOME=os.path.join(self.data, "home"), HALVESTA_STORE_KEY_HEX=STORE_KEY)
        args = [path, "serve", "--no-tray", "--data-dir", self.data, "--bundle", bundle, "--port", "0"]
        if self.tls:
            args += ["--transport", transport]

        def limit():
            if nofile:
                resource.setrlimit(resource.RLIMIT_NOFILE, (nofile, nofile))

        self.log_path = os.path.join(self.data, "agent.log")
        with open(self.log_path, "wb") as log:
            self.proc = subprocess.Popen(args, stdin=subprocess.DEVNULL, stdout=log, stderr=subprocess.STDOUT,
                                         env=env, preexec_fn=limit)
        CHILDREN.append(self.proc)
        self.port = self._wait_for_port()
        for _ in range(100):
            if health_once(self.port, self.tls, 1.0) is not None:
                return
            time.sleep(0.1)
        raise RuntimeError(f"the agent on port {self.port} does not answer health")

    def _wait_for_port(self):
        runtime = os.path.join(self.data, "agent.json")
        deadline = time.monotonic() + 60
        while time.monotonic() < deadline:
            if self.proc.poll() is not None:
                with open(self.log_path, errors="replace") as f:
                    raise RuntimeError(f"the agent exited with {self.proc.returncode}: {f.read()[-2000:]}")
            try:
                with open(runtime) as f:
                    return int(json.load(f)["port"])
            except (OSError, ValueError, KeyError):
                time.sleep(0.05)
        raise RuntimeError("no agent.json within 60 s")

    def rss(self):
        """(VmRSS, VmHWM) in bytes."""
        values = {}
        with open(f"/proc/{self.proc.pid}/status") as f:
            for line in f:
                key, _, rest = line.partition(":")
                if key in ("VmRSS", "VmHWM"):
                    values[key] = int(rest.split()[0]) * 1024
        return values.get("VmRSS", 0), values.get("VmHWM", 0)

    def cpu(self):
        """utime + stime in seconds."""
        with open(f"/proc/{self.proc.pid}/stat") as f:
            fields = f.read().rsplit(")", 1)[1].split()
        return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")

    def alive(self):
        return self.proc.poll() is None

    def stop(self):
        stop_process(self.proc)
        shutil.rmtree(self.data, ignore_errors=True)


def stop_process(proc):
    if proc.poll() is None:
        proc.terminate()
        try:
            proc.wait(timeout=10)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()


class Watch:
    """The agent's RSS sampled every 100 ms and its CPU, from start() to stop()."""

    def __init__(self, agent):
        self.agent = agent
        self.rss0, _ = agent.rss()
        self.cpu0, self.t0 = agent.cpu(), time.monotonic()
        self.peak = self.rss0
        self.done = threading.Event()
        self.thread = threading.Thread(target=self._sample, daemon=True)
        self.thread.start()

    def _sample(self):
        while not self.done.wait(0.1):
            try:
                self.peak = max(self.peak, self.agent.rss()[0])
            except (OSError, ValueError):
                return

    def stop(self):
        self.done.set()
        self.thread.join()
        if not self.agent.alive():
            return f"agent DIED (exit {self.agent.proc.returncode})"
        rss, hwm = self.agent.rss()
        self.peak = max(self.peak, rss)
        cores = (self.agent.cpu() - self.cpu0) / (time.monotonic() - self.t0)
        return (f"agent peak RSS +{(self.peak - self.rss0) / MiB:.0f} MiB (VmHWM {hwm / MiB:.0f} MiB), "
                f"CPU {cores:.2f} cores")


# --- health probes ------------------------------------------------------------

TLS_CLIENT = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
TLS_CLIENT.check_hostname = False
TLS_CLIENT.verify_mode = ssl.CERT_NONE


def health_once(port, tls, timeout):
    """Seconds for GET /v1/health on a fresh connection, or None when it fails or times out."""
    start = time.monotonic()
    deadline = start + timeout
    request = f"GET /v1/health HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\nConnection: close\r\n\r\n".encode()
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=timeout) as raw:
            sock = raw
            if tls:
                raw.settimeout(max(deadline - time.monotonic(), 0.001))
                sock = TLS_CLIENT.wrap_socket(raw, server_hostname="127.0.0.1")
            sock.settimeout(max(deadline - time.monotonic(), 0.001))
            sock.sendall(request)
            answer = b""
            while len(answer) < 65536:
                sock.settimeout(max(deadline - time.monotonic(), 0.001))
                chunk = sock.recv(65536)
                if not chunk:
                    break
                answer += chunk
                head, sep, body = answer.partition(b"\r\n\r\n")
                length = [int(line.split(b":", 1)[1]) for line in head.split(b"\r\n")
                          if line.lower().startswith(b"content-length:")]
                if sep and length and len(body) >= length[0]:
                    break
    except (OSError, ssl.SSLError, ValueError):
        return None
    return time.monotonic() - start if answer.startswith(b"HTTP/1.1 200") else None


class Probes:
    """Health probes started every `interval`, each in a thread of its own, until
    `count` have started or stop() is called."""

    def __init__(self, agent, count=None, interval=0.1, timeout=1.0):
        self.results = []
        self.lock = threading.Lock()
        self.done = threading.Event()
        self.threads = []
        self.args = (agent.port, agent.tls, timeout)
        self.count, self.interval = count, interval
        self.runner = threading.Thread(target=self._run, daemon=True)
        self.runner.start()

    def _one(self):
        result = health_once(*self.args)
        with self.lock:
            self.results.append(result)

    def _run(self):
        start = time.monotonic()
        n = 0
        while (self.count is None or n < self.count) and not self.done.is_set():
            t = threading.Thread(target=self._one, daemon=True)
            t.start()
            self.threads.append(t)
            n += 1
            self.done.wait(max(start + n * self.interval - time.monotonic(), 0))

    def stop(self):
        self.done.set()
        self.runner.join()
        for t in self.threads:
            t.join()
        return self.results

    def wait(self):
        self.runner.join()
        return self.stop()


def health_summary(results):
    ok = sorted(r for r in results if r is not None)
    failed = len(results) - len(ok)
    if not ok:
        return f"health: all {len(results)} failed"
    p99 = ok[min(len(ok) - 1, math.ceil(0.99 * len(ok)) - 1)]
    return (f"health p50 {statistics.median(ok) * 1000:.1f} ms p99 {p99 * 1000:.1f} ms, "
            f"{failed}/{len(results)} failed")


# --- flooding clients, run as child processes ----------------------------------

def child(args):
    """Starts `bench/api_floods.py --child ARGS...`: a flooding client of its own."""
    proc = subprocess.Popen([sys.executable, os.path.abspath(__file__), "--child", *map(str, args)],
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    CHILDREN.append(proc)
    return proc


def child_report(proc, timeout):
    try:
        out, err = proc.communicate(timeout=timeout)
    except subprocess.TimeoutExpired:
        proc.kill()
        out, err = proc.communicate()
    lines = out.strip().splitlines()
    if proc.returncode != 0 or not lines:
        return {"error": (err.strip().splitlines() or [f"exit {proc.returncode}"])[-1]}
    return json.loads(lines[-1])


HOLDER_KINDS = ("idle", "h1-head", "h2-stream", "pipelined")


def hold(kind, port, count, seconds):
    """Keeps `count` connections of one kind open, each reopened when the agent
    closes it; prints "ready" once all have connected, then counts at the end."""
    poller = select.poll()
    conns = {}
    opened = 0
    pipelined = f"GET /v1/health HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\n\r\n".encode() * 1000

    def first_bytes():
        if kind == "h1-head":
            return (f"POST /v1/pair HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\nContent-Type: application/json\r\n"
                    f"Content-Length: 1000\r\n\r\n").encode()
        if kind == "h2-stream":
            return h2_opening() + post_head_frames(1, port, 1000)
        if kind == "pipelined":
            return pipelined
        return b""

    def open_one():
        nonlocal opened
        s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        if kind == "pipelined":
            s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        s.setblocking(False)
        s.connect_ex(("127.0.0.1", port))
        # [socket, bytes left to send, offset, next stream id, connected]
        conns[s.fileno()] = [s, first_bytes(), 0, 3, False]
        # Answers to pipelined requests stay unread: only the hang-up counts.
        reading = 0 if kind == "pipelined" else select.POLLIN
        poller.register(s, select.POLLOUT | select.POLLRDHUP | reading)
        opened += 1

    def drop(fd):
        poller.unregister(fd)
        conns.pop(fd)[0].close()

    for _ in range(count):
        open_one()
    start = time.monotonic()
    deadline, ready_by = start + seconds, start + 5
    ready = False
    renew = start + 5
    stopped = []
    signal.signal(signal.SIGTERM, lambda *_: stopped.append(True))
    while time.monotonic() < deadline and not stopped:
        for fd, ev in poller.poll(100):
            c = conns.get(fd)
            if c is None:
                continue
            s = c[0]
            if ev & (select.POLLERR | select.POLLHUP | select.POLLRDHUP | select.POLLNVAL):
                drop(fd)
                open_one()
                continue
            if ev & select.POLLIN:
                try:
                    if not s.recv(65536):
                        drop(fd)
                        open_one()
                        continue
                except BlockingIOError:
                    pass
                except OSError:
                    drop(fd)
                    open_one()
                    continue
            if ev & select.POLLOUT:
                c[4] = True
                try:
                    while c[2] < len(c[1]):
                        c[2] += s.send(memoryview(c[1])[c[2]:])
                except BlockingIOError:
                    continue
                except OSError:
                    drop(fd)
                    open_one()
                    continue
                poller.modify(s, select.POLLRDHUP | (0 if kind == "pipelined" else select.POLLIN))
        now = time.monotonic()
        if not ready and (all(c[4] for c in conns.values()) or now > ready_by):
            print("ready", flush=True)
            ready = True
        if kind == "h2-stream" and now > renew:
            # A new stream now and then, so that no connection is ever without one.
            renew = now + 5
            for fd, c in conns.items():
                if c[4] and c[2] == len(c[1]) and c[3] < 200:
                    c[1], c[2] = post_head_frames(c[3], port, 1000), 0
                    c[3] += 2
                    poller.modify(c[0], select.POLLOUT | select.POLLRDHUP | select.POLLIN)
    if not ready:
        print("ready", flush=True)
    print(json.dumps({"opened": opened, "open": len(conns)}), flush=True)


def hpack_bomb(port, seconds):
    """h2c header blocks of one table entry referenced 131,072 times, on new streams."""
    # 1 + 4,063 + 32 = 4,096 bytes: the entry fills the default dynamic table.
    block = (request_block("GET", "/v1/health", port) + hpack_literal("x", "a" * 4063, indexed=True)
             + b"\xbe" * 131072)
    deadline = time.monotonic() + seconds
    blocks = connections = 0
    while time.monotonic() < deadline:
        try:
            # A block may take the agent a while to decode: the time-out ends only a stall.
            with socket.create_connection(("127.0.0.1", port), timeout=5) as s:
                connections += 1
                s.sendall(h2_opening())
                stream = 1
                while time.monotonic() < deadline and stream < 2 ** 31 - 2:
                    s.sendall(header_frames(stream, block, end_stream=True))
                    blocks += 1
                    stream += 2
                    # Whatever the agent answered so far, unread it would fill the socket.
                    while select.select([s], [], [], 0)[0]:
                        if not s.recv(65536):
                            raise ConnectionError("closed by the agent")
        except OSError:
            time.sleep(0.05)
    print(json.dumps({"blocks": blocks, "connections": connections}), flush=True)


def child_main(argv):
    if argv[0] == "hold":
        hold(argv[1], int(argv[2]), int(argv[3]), float(argv[4]))
    elif argv[0] == "hpack-bomb":
        hpack_bomb(int(argv[1]), float(argv[2]))
    else:
        sys.exit(f"unknown child {argv[0]}")


TLS_FLOOD_C = r"""
/* Loops TLS records that make the server write, and never reads. */
#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/ssl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

static double now(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return t.tv_sec + t.tv_nsec / 1e9;
}

static int connect_to(int port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  int small = 4096;  /* the agent's output piles up on its side */
  setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  struct timeval tv = {0, 300000};
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  struct sockaddr_in a = {0};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, (struct sockaddr*)&a, sizeof a) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

/* 0 when the peer is gone; 1 when all was sent or the deadline passed. */
static int send_all(int fd, const unsigned char* buf, size_t len, double deadline, double* sent) {
  while (len > 0) {
    ssize_t n = send(fd, buf, len, MSG_NOSIGNAL);
    if (n > 0) {
      buf += n;
      len -= (size_t)n;
      *sent += (double)n;
    } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
      if (now() > deadline) return 1;
    } else {
      return 0;
    }
  }
  return 1;
}

/* The client write key and implicit nonce of a TLS 1.2 AES-128-GCM suite. */
static int client_keys(SSL* ssl, unsigned char key[16], unsigned char iv[4]) {
  unsigned char master[48], seed[13 + 64], block[40];
  if (SSL_SESSION_get_master_key(SSL_get_session(ssl), master, sizeof master) != sizeof master) return 0;
  memcpy(seed, "key expansion", 13);
  SSL_get_server_random(ssl, seed + 13, 32);
  SSL_get_client_random(ssl, seed + 45, 32);
  EVP_KDF* kdf = EVP_KDF_fetch(NULL, "TLS1-PRF", NULL);
  EVP_KDF_CTX* ctx = EVP_KDF_CTX_new(kdf);
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, "SHA256", 0),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SECRET, master, sizeof master),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SEED, seed, sizeof seed),
      OSSL_PARAM_construct_end()};
  int ok = EVP_KDF_derive(ctx, block, sizeof block, params) == 1;
  EVP_KDF_CTX_free(ctx);
  EVP_KDF_free(kdf);
  memcpy(key, block, 16); /* client key, server key, client IV, server IV */
  memcpy(iv, block + 32, 4);
  return ok;
}

/* An encrypted handshake record holding one ClientHello with an empty body: the
   server refuses it with a warning alert before it looks at the body. */
static size_t hello_record(const unsigned char key[16], const unsigned char iv[4], unsigned long long seq,
                           unsigned char* out) {
  const unsigned char plain[4] = {1, 0, 0, 0};
  unsigned char nonce[12], aad[13];
  for (int i = 0; i < 8; i++) aad[i] = nonce[4 + i] = (unsigned char)(seq >> (56 - 8 * i));
  memcpy(nonce, iv, 4);
  aad[8] = 22, aad[9] = 3, aad[10] = 3, aad[11] = 0, aad[12] = sizeof plain;
  size_t body = 8 + sizeof plain + 16;
  out[0] = 22, out[1] = 3, out[2] = 3, out[3] = 0, out[4] = (unsigned char)body;
  memcpy(out + 5, nonce + 4, 8);
  EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
  int n = 0;
  EVP_EncryptInit_ex(c, EVP_aes_128_gcm(), NULL, key, nonce);
  EVP_EncryptUpdate(c, NULL, &n, aad, sizeof aad);
  EVP_EncryptUpdate(c, out + 13, &n, plain, sizeof plain);
  EVP_EncryptFinal_ex(c, out + 13 + sizeof plain, &n);
  EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_GCM_GET_TAG, 16, out + 13 + sizeof plain);
  EVP_CIPHER_CTX_free(c);
  return 5 + body;
}

int main(int argc, char** argv) {
  if (argc < 4) {
    fprintf(stderr, "usage: %s keyupdate-h2|keyupdate-h1|reneg PORT SECONDS [FIRST_BYTES_HEX]\n", argv[0]);
    return 2;
  }
  const char* mode = argv[1];
  int port = atoi(argv[2]);
  double seconds = atof(argv[3]);
  const char* hex = argc > 4 ? argv[4] : "";
  alarm((unsigned)seconds + 10);
  signal(SIGPIPE, SIG_IGN);
  int reneg = strcmp(mode, "reneg") == 0;
  size_t first_len = strlen(hex) / 2;
  unsigned char* first = malloc(first_len + 1);
  for (size_t i = 0; i < first_len; i++) sscanf(hex + 2 * i, "%2hhx", &first[i]);

  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, NULL);
  SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_OFF);
  if (reneg) {
    SSL_CTX_set_max_proto_version(ctx, TLS1_2_VERSION);
    SSL_CTX_set_cipher_list(ctx, "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256");
  } else {
    SSL_CTX_set_min_proto_version(ctx, TLS1_3_VERSION);
  }
  const unsigned char h2[] = "\x02h2", h1[] = "\x08http/1.1";
  if (strcmp(mode, "keyupdate-h2") == 0)
    SSL_CTX_set_alpn_protos(ctx, h2, sizeof h2 - 1);
  else
    SSL_CTX_set_alpn_protos(ctx, h1, sizeof h1 - 1);

  double deadline = now() + seconds, sent = 0;
  long records = 0, connections = 0;
  /* Records go out in batches, so that the sending costs the agent more than this client. */
  enum { BATCH = 256 };
  static unsigned char recs[BATCH * 64];
  while (now() < deadline) {
    int fd = connect_to(port);
    if (fd < 0) {
      usleep(100000);
      continue;
    }
    connections++;
    SSL* ssl = SSL_new(ctx);
    SSL_set_fd(ssl, fd);
    int ok = 0;
    while (now() < deadline) {
      int r = SSL_connect(ssl);
      if (r == 1) {
        ok = 1;
        break;
      }
      int e = SSL_get_error(ssl, r);
      if (e != SSL_ERROR_WANT_READ && e != SSL_ERROR_WANT_WRITE) break;
    }
    if (ok && first_len) ok = SSL_write(ssl, first, (int)first_len) == (int)first_len;
    if (ok && reneg) {
      unsigned char key[16], iv[4];
      ok = client_keys(ssl, key, iv);
      /* Record 0 under the new keys was the client's Finished. */
      unsigned long long seq = first_len ? 2 : 1;
      while (ok && now() < deadline) {
        size_t len = 0;
        for (int i = 0; i < BATCH; i++) len += hello_record(key, iv, seq++, recs + len);
        ok = send_all(fd, recs, len, deadline, &sent);
        records += BATCH;
      }
    }
    if (ok && !reneg) {
      /* KeyUpdates written into memory, then sent a batch at a time. */
      BIO* batch = BIO_new(BIO_s_mem());
      SSL_set0_wbio(ssl, batch);
      while (ok && now() < deadline) {
        for (int i = 0; i < BATCH && ok; i++) {
          ok = SSL_key_update(ssl, SSL_KEY_UPDATE_REQUESTED) == 1 && SSL_do_handshake(ssl) == 1;
          records++;
        }
        char* data = NULL;
        long len = BIO_get_mem_data(batch, &data);
        ok = ok && send_all(fd, (const unsigned char*)data, (size_t)len, deadline, &sent);
        (void)BIO_reset(batch);
      }
    }
    SSL_free(ssl);
    close(fd);
  }
  printf("{\"records\": %ld, \"sent\": %.0f, \"connections\": %ld}\n", records, sent, connections);
  return 0;
}
"""


def build_tls_client(work):
    src = os.path.join(work, "tls_flood.c")
    exe = os.path.join(work, "tls_flood")
    with open(src, "w") as f:
        f.write(TLS_FLOOD_C)
    cc = os.environ.get("CC", "cc")
    done = subprocess.run([cc, "-O2", "-o", exe, src, "-lssl", "-lcrypto"], capture_output=True, text=True)
    if done.returncode != 0:
        raise RuntimeError(f"cannot build the TLS client: {done.stderr.strip()[-500:]}")
    return exe


# --- the floods -------------------------------------------------------------------

def run_baseline(ctx, probes=50):
    parts = []
    for transport in ("http", "https-local-ca"):
        agent = ctx.agent(transport=transport)
        parts.append(f"{transport}: {health_summary(Probes(agent, count=probes).wait())}")
    return "; ".join(parts)


def run_tls_flood(ctx, mode):
    exe = ctx.tls_client()
    agent = ctx.agent(transport="https-local-ca")
    first = b""
    if mode == "keyupdate-h2":
        first = h2_opening() + post_head_frames(1, agent.port, 5_000_000, scheme="https")
    watch, probes = Watch(agent), Probes(agent)
    procs = [subprocess.Popen([exe, mode, str(agent.port), str(ctx.seconds), first.hex()],
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
             for _ in range(ctx.tls_clients)]
    CHILDREN.extend(procs)
    reports = [child_report(p, ctx.seconds + 15) for p in procs]
    health, usage = probes.stop(), watch.stop()
    errors = [r["error"] for r in reports if "error" in r]
    if errors:
        return f"client failed: {errors[0]}"
    sent = sum(r["sent"] for r in reports)
    records = sum(r["records"] for r in reports)
    conns = sum(r["connections"] for r in reports)
    return (f"{ctx.tls_clients} client(s), {ctx.seconds:.0f} s, {records} records ({sent / MiB:.0f} MiB) "
            f"on {conns} connection(s); {usage}; {health_summary(health)}")


def run_held_bodies(ctx, connections=100, declared=5_000_000, held_back=1000):
    agent = ctx.agent()
    head = (f"POST /v1/pair HTTP/1.1\r\nHost: 127.0.0.1:{agent.port}\r\nContent-Type: application/json\r\n"
            f"Content-Length: {declared}\r\n\r\n").encode()
    payload = memoryview(head + b"a" * (declared - held_back))
    watch = Watch(agent)
    socks, sent, closed = {}, {}, 0
    poller = select.poll()
    try:
        for _ in range(connections):
            s = socket.socket()
            s.setblocking(False)
            s.connect_ex(("127.0.0.1", agent.port))
            socks[s.fileno()] = s
            sent[s.fileno()] = 0
            poller.register(s, select.POLLOUT)
        sending = len(socks)
        deadline = time.monotonic() + ctx.seconds
        while sending and time.monotonic() < deadline:
            for fd, ev in poller.poll(100):
                try:
                    if ev & (select.POLLERR | select.POLLHUP):
                        raise ConnectionError
                    sent[fd] += socks[fd].send(payload[sent[fd]:sent[fd] + MiB])
                    if sent[fd] < len(payload):
                        continue
                except BlockingIOError:
                    continue
                except OSError:
                    closed += 1
                poller.unregister(fd)
                sending -= 1
        time.sleep(2)  # held: what the agent keeps now is what it keeps
        usage = watch.stop()
    finally:
        for s in socks.values():
            s.close()
    return (f"{connections} connections sent {sum(sent.values()) / MiB:.0f} MiB of "
            f"{connections * len(payload) / MiB:.0f} MiB in {ctx.seconds:.0f} s; {usage}; "
            f"{closed} closed by the agent")


def run_cap(ctx, kind, count=512, probes=200):
    agent = ctx.agent()
    window = probes * 0.1 + 10
    holder = child(["hold", kind, agent.port, count, window])
    line = ""
    ready, _, _ = select.select([holder.stdout], [], [], 15)
    if ready:
        line = holder.stdout.readline().strip()
    if line != "ready":
        stop_process(holder)
        return f"holder not ready: {child_report(holder, 5)}"
    health = Probes(agent, count=probes).wait()
    holder.terminate()
    held = child_report(holder, 10)
    return f"{count} held ({held.get('opened', '?')} opened in all); {health_summary(health)}"


def run_hpack_bomb(ctx, seconds=10):
    agent = ctx.agent()
    watch, probes = Watch(agent), Probes(agent)
    report = child_report(child(["hpack-bomb", agent.port, seconds]), seconds + 15)
    health, usage = probes.stop(), watch.stop()
    if "error" in report:
        return f"client failed: {report['error']}"
    return (f"{seconds} s, {report['blocks']} blocks on {report['connections']} connection(s); {usage}; "
            f"{health_summary(health)}")


def run_nofile(ctx, limit=256, idle=300, probes=20):
    agent = ctx.agent(nofile=limit)
    socks = []
    try:
        for _ in range(idle):
            s = socket.socket()
            s.setblocking(False)
            s.connect_ex(("127.0.0.1", agent.port))
            socks.append(s)
        deadline = time.monotonic() + 5
        pending = list(socks)
        while pending and time.monotonic() < deadline:
            _, writable, _ = select.select([], pending[:500], [], 0.5)
            pending = [s for s in pending if s not in writable]
        time.sleep(1)
        health = Probes(agent, count=probes).wait()
    finally:
        for s in socks:
            s.close()
    answered = sum(r is not None for r in health)
    return f"limit {limit}, {idle} idle connections: {answered}/{len(health)} health answered"


def run_h2_budget(ctx, closers=14, declared=5_000_000, message_bytes=2 * MiB, timeout=15):
    agent = ctx.agent()
    # The size of a scan request for a 2 MiB message, sent where no token is needed.
    body = json.dumps({"source": "eml", "raw_eml_base64": "A" * (4 * math.ceil(message_bytes / 3))}).encode()

    def large_post():
        client = H2Client(agent.port)
        try:
            return client.post(1, body, time.monotonic() + timeout)
        finally:
            client.close()

    before = large_post()
    for _ in range(closers):
        client = H2Client(agent.port)
        client.start_post(1, declared, b"{" + b" " * 8191)
        # Closed once the agent grants window beyond the first (the budget is
        # taken), or after a second when it does not.
        deadline = time.monotonic() + 1
        try:
            while client.stream_windows[1] <= client.initial_window - 8192:
                client.read_frame(deadline)
        except (OSError, TimeoutError, ConnectionError):
            pass
        client.close()
    time.sleep(0.5)
    after = large_post()
    return (f"{len(body) / MiB:.1f} MiB POST over h2c: {before[0]} in {before[1]:.2f} s before, "
            f"{after[0]} in {after[1]:.2f} s after {closers} connections closed mid-body")


FLOODS = {
    "baseline": run_baseline,
    "tls-keyupdate-h2": lambda ctx: run_tls_flood(ctx, "keyupdate-h2"),
    "tls-keyupdate-h1": lambda ctx: run_tls_flood(ctx, "keyupdate-h1"),
    "tls-reneg": lambda ctx: run_tls_flood(ctx, "reneg"),
    "held-bodies": run_held_bodies,
    **{f"cap-{kind}": (lambda k: lambda ctx: run_cap(ctx, k))(kind) for kind in HOLDER_KINDS},
    "hpack-bomb": run_hpack_bomb,
    "nofile-256": run_nofile,
    "h2-budget": run_h2_budget,
}


class Context:
    def __init__(self, args, work, bundle):
        self.args, self.work, self.bundle = args, work, bundle
        self.seconds, self.tls_clients = args.seconds, args.tls_clients
        self.agents = []
        self._tls_client = None

    def agent(self, transport="http", nofile=None):
        a = Agent(self.args.agent, self.bundle, self.work, transport, nofile)
        self.agents.append(a)
        return a

    def tls_client(self):
        if self._tls_client is None:
            self._tls_client = build_tls_client(self.work)
        return self._tls_client

    def stop_agents(self):
        for a in self.agents:
            a.stop()
        self.agents.clear()


def main():
    if len(sys.argv) > 1 and sys.argv[1] == "--child":
        return child_main(sys.argv[2:])
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("agent")
    ap.add_argument("--key-dir", default=os.path.join(ROOT, "build", "test-keys"))
    ap.add_argument("--work", default=os.path.join(ROOT, "build", "api-floods"))
    ap.add_argument("--seconds", type=float, default=15, help="length of the TLS floods and of sending held bodies")
    ap.add_argument("--tls-clients", type=int, default=1, help="flooding clients of each TLS flood")
    ap.add_argument("--only", nargs="+", metavar="NAME", help="floods to run (names or their first part)")
    args = ap.parse_args()
    names = [n for n in FLOODS if not args.only or any(n == o or n.startswith(o + "-") for o in args.only)]
    if not names:
        ap.error(f"no flood matches {args.only}; floods: {', '.join(FLOODS)}")
    # Hundreds of held connections, the probes' and the agent's own.
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (max(soft, min(hard, 4096)), hard))
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(1))

    os.makedirs(args.work, exist_ok=True)
    bundle = os.path.join(args.work, "bundle")
    if not os.path.exists(os.path.join(bundle, "manifest.json")):
        subprocess.run([sys.executable, os.path.join(ROOT, "scripts", "make-test-bundle"), bundle,
                        "--key-dir", args.key_dir], check=True, stdout=subprocess.DEVNULL)
    work = tempfile.mkdtemp(prefix="run-", dir=args.work)
    ctx = Context(args, work, bundle)
    try:
        for name in names:
            try:
                line = FLOODS[name](ctx)
            except (RuntimeError, OSError) as e:
                line = f"FAILED: {e}"
            finally:
                ctx.stop_agents()
            print(f"{name:<17} {line}", flush=True)
    finally:
        for proc in CHILDREN:
            if proc.poll() is None:
                proc.kill()
                proc.wait()
        ctx.stop_agents()
        shutil.rmtree(work, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
