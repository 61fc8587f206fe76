#!/usr/bin/env python3
"""Writes the inputs of bench_render_mail: every text/html part of the SpamAssassin
corpus in .deps/spam-assassin (DIR/corpus/), and the bodies of the hostile shapes of
scan_hostile_inputs.py at 4 MiB (DIR/shapes/), the text ones as they are.

Usage: bench/render_mail.py DIR
"""
import email
import email.policy
import glob
import json
import os
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
sys.path.insert(0, HERE)
import scan_hostile_inputs  # noqa: E402

# Shapes whose body the renderer sees (the others live in headers or parts).
SHAPES = ["plain", "long-word", "cjk", "hidden-long-word", "nested", "style-rules", "links"]


def html_parts(raw):
    msg = email.message_from_string(raw, policy=email.policy.compat32)
    for part in msg.walk():
        if part.get_content_type() == "text/html":
            payload = part.get_payload(decode=True)
            if payload:
                yield payload


def main():
    out = sys.argv[1]
    os.makedirs(os.path.join(out, "corpus"), exist_ok=True)
    os.makedirs(os.path.join(out, "shapes"), exist_ok=True)
    n = 0
    for path in sorted(glob.glob(os.path.join(ROOT, ".deps/spam-assassin/*/*.json"))):
        with open(path, encoding="utf-8") as f:
            raw = json.load(f)["text"]
        for body in html_parts(raw):
            with open(os.path.join(out, "corpus", f"{n:05d}.html"), "wb") as f:
                f.write(body)
            n += 1
    for name in SHAPES:
        message = getattr(scan_hostile_inputs, name.replace("-", "_"))(4 * scan_hostile_inputs.MIB)
        body = message.split("\r\n\r\n", 1)[1]
        with open(os.path.join(out, "shapes", name + ".html"), "wb") as f:
            f.write(body.encode("utf-8"))
    print(f"{n} corpus parts, {len(SHAPES)} shapes in {out}")


if __name__ == "__main__":
    main()
