#!/usr/bin/env python3
"""Runs the tokenizer.json encoder's benchmark and the reference `tokenizers`
package side by side on the same tokenizers and words, and prints words per second
for both and their ratio.

Usage: bench/tokenize_encode.py BENCH_BINARY [WORK_DIR]
BENCH_BINARY is bench_tokenize_encode from a Release build with HALVESTA_BENCH=ON.
"""
import json
import os
import random
import subprocess
import sys
import time

# The batch figure below is for one thread, like the benchmark; set before the
# reference library starts its thread pool.
os.environ["RAYON_NUM_THREADS"] = "1"

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "src", "tokenize", "tests", "differential"))
import make_cases  # noqa: E402

from tokenizers import Tokenizer  # noqa: E402

KINDS = ["bert_uncased", "byte_level_bpe", "unigram_metaspace", "bpe_byte_fallback"]


def words():
    rng = random.Random(7)
    pool = [w for text in make_cases.TRAIN[:11] + make_cases.CORPUS for w in text.split()]
    return [rng.choice(pool) for _ in range(20000)]


def reference_rates(path, ws):
    """Words per second calling encode once per word (as the layout does), and with
    one encode_batch call on one thread (no per-call Python cost)."""
    tok = Tokenizer.from_file(path)
    single = batch = 0.0
    for _ in range(3):
        start = time.perf_counter()
        for w in ws:
            tok.encode(w, add_special_tokens=False)
        single = max(single, len(ws) / (time.perf_counter() - start))
        start = time.perf_counter()
        tok.encode_batch(ws, add_special_tokens=False)
        batch = max(batch, len(ws) / (time.perf_counter() - start))
    return single, batch


def main():
    binary = sys.argv[1]
    work = sys.argv[2] if len(sys.argv) > 2 else "/tmp/halvesta-tokenize-bench"
    os.makedirs(work, exist_ok=True)
    paths = []
    for kind in KINDS:
        tok = getattr(make_cases, kind)()
        paths.append(os.path.join(work, make_cases.save(work, kind, tok)))
    ws = words()
    words_path = os.path.join(work, "words.txt")
    with open(words_path, "w", encoding="utf-8") as f:
        f.write("\n".join(ws) + "\n")
    env = dict(os.environ, HALVESTA_BENCH_TOKENIZERS=":".join(paths), HALVESTA_BENCH_WORDS=words_path)
    out = subprocess.run([binary, "--benchmark_format=json", "--benchmark_min_time=1"],
                         env=env, check=True, capture_output=True, text=True).stdout
    ours = {b["name"].split("/")[1]: b["items_per_second"] for b in json.loads(out)["benchmarks"]}
    print(f"{'tokenizer':24} {'ours words/s':>13} {'ref per call':>13} {'ratio':>6} {'ref batch':>11} {'ratio':>6}")
    for path in paths:
        name = os.path.basename(path)
        single, batch = reference_rates(path, ws)
        print(f"{name:24} {ours[name]:13.0f} {single:13.0f} {ours[name] / single:6.2f} "
              f"{batch:11.0f} {ours[name] / batch:6.2f}")


if __name__ == "__main__":
    main()
