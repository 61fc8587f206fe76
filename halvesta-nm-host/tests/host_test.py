#!/usr/bin/env python3
"""Drives halvesta-nm-host as a browser does: frames on standard input,
replies on standard output, against a scripted fake agent."""
import json
import os
import struct
import subprocess
import sys
import tempfile
import time
import unittest

HOST = sys.argv.pop(1)
PEER = os.path.join(os.path.dirname(__file__), "..", "..", "tests", "peers", "http_host.py")


def frame(body: bytes) -> bytes:
    return struct.pack("<I", len(body)) + body


def replies(out: bytes):
    items = []
    while out:
        (n,) = struct.unpack("<I", out[:4])
        items.append(out[4:4 + n])
        out = out[4 + n:]
    return items


class Host(unittest.TestCase):
    def setUp(self):
        self.data = tempfile.TemporaryDirectory()
        self.env = dict(os.environ, HALVESTA_DATA_DIR=self.data.name)

    def tearDown(self):
        self.data.cleanup()

    def run_host(self, stdin: bytes, **kw):
        return subprocess.run([HOST], input=stdin, capture_output=True, env=self.env, timeout=60, **kw)

    def test_framing(self):
        cases = [
            # (input, replies, exit status)
            (b"", [], 0),
            (frame(b""), [b'{"error":"invalid JSON","ok":false}'], 0),
            (frame(b'{"op":"Scan"}') + frame(b"[1]"),
             [b'{"error":"unknown op","ok":false}', b'{"error":"message must be a JSON object","ok":false}'], 0),
            (b"\x05\x00", [b'{"error":"truncated message","ok":false}'], 0),
            (struct.pack("<I", 10) + b"{}", [b'{"error":"truncated message","ok":false}'], 0),
            (struct.pack("<I", 5_242_881) + b"{}" + frame(b"{}"), [b'{"error":"request too large","ok":false}'], 0),
            (frame(b"{}") + b"\x01", [b'{"error":"missing op","ok":false}', b'{"error":"truncated message","ok":false}'], 0),
        ]
        for stdin, want, status in cases:
            r = self.run_host(stdin)
            self.assertEqual(replies(r.stdout), want, stdin[:20])
            self.assertEqual(r.returncode, status)
            self.assertEqual(r.stderr, b"")

    def test_request_of_exactly_the_limit_is_read(self):
        body = b'{"op":"nope","pad":"' + b"a" * (5_242_880 - 22) + b'"}'
        self.assertEqual(len(body), 5_242_880)
        r = self.run_host(frame(body) + frame(b"{}"))
        self.assertEqual(replies(r.stdout), [b'{"error":"unknown op","ok":false}', b'{"error":"missing op","ok":false}'])

    def test_closed_stdout_ends_quietly(self):
        read_end, write_end = os.pipe()
        os.close(read_end)
        p = subprocess.run([HOST], input=frame(b"{}") * 3, stdout=write_end, stderr=subprocess.PIPE, env=self.env,
                           timeout=60)
        os.close(write_end)
        self.assertEqual((p.returncode, p.stderr), (0, b""))

    def test_replies_through_a_fake_agent(self):
        peer_root = tempfile.TemporaryDirectory()
        peer = subprocess.Popen([sys.executable, PEER, peer_root.name], stdin=subprocess.PIPE)
        try:
            port_file = os.path.join(peer_root.name, "_port")
            for _ in range(500):
                if os.path.exists(port_file):
                    break
                time.sleep(0.01)
            with open(port_file) as f:
                port = int(f.read())
            with open(os.path.join(self.data.name, "agent.json"), "w") as f:
                json.dump({"port": port, "scheme": "http"}, f)
            with open(os.path.join(self.data.name, "native-host.token"), "w") as f:
                f.write("tok\n")
            exact = '"' + "\u00e9" * ((1_048_576 - 2) // 2) + '"'
            big = '"' + "a" * (1_048_576 - 2) + '"'
            with open(os.path.join(peer_root.name, "_routes.json"), "w") as f:
                json.dump({"GET /v1/health": {"body": '{"ok": true, "bundle_version": "x"}'},
                           "GET /v1/status": {"body": big},
                           "GET /v1/policy": {"body": exact.encode("utf-8").decode("latin-1")}}, f)
            r = self.run_host(frame(b'{"op":"health"}') + frame(b'{"op":"status"}') + frame(b'{"op":"policy"}'))
            got = replies(r.stdout)
            self.assertEqual(got[0], b'{"body":{"bundle_version":"x","ok":true},"ok":true,"status":200}')
            # The answer fits the answer cap, but the reply around it does not.
            self.assertEqual(got[1], b'{"error":"response too large","ok":false}')
            self.assertEqual(r.stdout[4 + len(got[0]):8 + len(got[0])], struct.pack("<I", 41))
            self.assertEqual(got[2], b'{"error":"response too large","ok":false}')
            self.assertEqual(r.returncode, 0)
        finally:
            peer.stdin.close()
            peer.wait()
            peer_root.cleanup()


if __name__ == "__main__":
    unittest.main(verbosity=1)
