#!/usr/bin/env python3
"""Compares the tokenizer.json encoder with the reference library's native Rust API
on real mail: the tokenizers and held-out message bodies that the differential
test uses (WordPiece 30k, byte-level BPE 30k merges, Unigram 16k, trained by the
reference on the SpamAssassin corpus), encoded whole and word by word, on one
thread with offsets. Prints MB/s for both and the ratio.

Usage: bench/tokenize_encode.py BENCH_BINARY [WORK_DIR] [--rounds N] [--seconds S]
BENCH_BINARY is bench_tokenize_encode from a Release build. The reference peer in
bench/tokenize_reference is built with cargo into WORK_DIR. The two run in
turns, each round timing every case once; the best round counts, which damps the
noise of a shared machine.
"""
import argparse
import json
import os
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
KINDS = ["wordpiece", "bpe", "unigram"]
INPUTS = {"documents": "docs.jsonl", "words": "words.jsonl"}


def prepare(work):
    data = os.path.join(work, "mail")
    subprocess.run([sys.executable, os.path.join(ROOT, "src/tokenize/tests/differential/make_mail_cases.py"),
                    os.path.join(ROOT, ".deps/spam-assassin"), data], check=True)
    target = os.path.join(work, "cargo")
    subprocess.run(["cargo", "build", "--release", "--quiet", "--manifest-path",
                    os.path.join(HERE, "tokenize_reference/Cargo.toml"), "--target-dir", target], check=True)
    return data, os.path.join(target, "release/tokenize_reference")


def ours(binary, data, kind, inputs, seconds):
    env = dict(os.environ, HALVESTA_BENCH_TOKENIZERS=os.path.join(data, kind + ".json"),
               HALVESTA_BENCH_DOCS=os.path.join(data, INPUTS["documents"]),
               HALVESTA_BENCH_WORDS=os.path.join(data, INPUTS["words"]))
    out = subprocess.run([binary, "--benchmark_format=json", f"--benchmark_min_time={seconds}s",
                          f"--benchmark_filter=^encode_{inputs}/{kind}.json$"],
                         env=env, check=True, capture_output=True, text=True).stdout
    return json.loads(out)["benchmarks"][0]["bytes_per_second"]


def reference(binary, data, kind, inputs, seconds):
    out = subprocess.run([binary, os.path.join(data, INPUTS[inputs]), str(seconds), os.path.join(data, kind + ".json")],
                         env=dict(os.environ, RAYON_NUM_THREADS="1"), check=True, capture_output=True, text=True).stdout
    row = json.loads(out)
    return row["bytes"] / row["seconds_per_pass"]


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("binary")
    parser.add_argument("work", nargs="?", default=os.path.join(ROOT, "build/tokenize-bench"))
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--seconds", type=float, default=2.0)
    args = parser.parse_args()
    data, peer = prepare(args.work)
    best = {}
    for _ in range(args.rounds):
        for kind in KINDS:
            for inputs in INPUTS:
                for side, run in (("ours", ours), ("reference", reference)):
                    rate = run(args.binary if side == "ours" else peer, data, kind, inputs, args.seconds)
                    key = (kind, inputs, side)
                    best[key] = max(best.get(key, 0.0), rate)
    print(f"{'tokenizer':10} {'inputs':10} {'ours MB/s':>10} {'ref MB/s':>10} {'ratio':>6}")
    for kind in KINDS:
        for inputs in INPUTS:
            o, r = best[(kind, inputs, "ours")], best[(kind, inputs, "reference")]
            print(f"{kind:10} {inputs:10} {o / 1e6:10.2f} {r / 1e6:10.2f} {o / r:6.2f}")


if __name__ == "__main__":
    main()
