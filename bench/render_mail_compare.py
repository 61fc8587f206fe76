#!/usr/bin/env python3
"""Compares builds of bench_render_mail on the same inputs in one run: the
render throughput of each benchmark (MB/s by CPU time, medians of interleaved
rounds) and over all inputs together (bytes over the sum of times), as ratios
to the last build named; then each hostile shape's peak memory above that of
a run with no inputs, as a multiple of the shape's size (bench/scan_hostile.py
holds the scan to 32x).

Usage: bench/render_mail_compare.py DIR [--rounds N] NAME=BINARY ...
DIR is what bench/render_mail.py wrote; the last NAME is the reference, for
example: new=build/bench/bench_render_mail old=/tmp/old/build/bench/bench_render_mail
"""
import argparse
import json
import os
import shutil
import statistics
import subprocess
import tempfile

MEMORY_BOUND = 32  # times the input, as bench/scan_hostile.py


def run_benchmarks(binary, inputs):
    out = subprocess.run([binary, "--benchmark_format=json", "--benchmark_min_time=1"],
                         env=dict(os.environ, HALVESTA_BENCH_HTML=inputs), capture_output=True, text=True,
                         check=True).stdout
    return json.loads(out)["benchmarks"]


def peak_rss(binary, inputs):
    proc = subprocess.Popen([binary], env=dict(os.environ, HALVESTA_BENCH_HTML=inputs),
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    _, _, usage = os.wait4(proc.pid, 0)
    return usage.ru_maxrss * 1024


def input_size(inputs, bench):
    if bench == "Corpus":
        folder = os.path.join(inputs, "corpus")
        return sum(os.path.getsize(os.path.join(folder, f)) for f in os.listdir(folder))
    return os.path.getsize(os.path.join(inputs, "shapes", bench.split("/", 1)[1] + ".html"))


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("inputs")
    ap.add_argument("builds", nargs="+", metavar="NAME=BINARY")
    ap.add_argument("--rounds", type=int, default=3)
    args = ap.parse_args()
    builds = dict(b.split("=", 1) for b in args.builds)
    names = list(builds)
    ref = names[-1]

    # Builds take turns, in reverse order every other round, so that a machine
    # whose speed drifts moves all of them alike.
    rates = {n: {} for n in names}
    for r in range(args.rounds):
        for n in names if r % 2 == 0 else reversed(names):
            for b in run_benchmarks(builds[n], args.inputs):
                rates[n].setdefault(b["name"], []).append(b["bytes_per_second"] / 1e6)
    print(f"MB/s, medians of {args.rounds} rounds; ratios to {ref}")
    print(f"{'benchmark':<24}" + "".join(f"{n:>10}" for n in names) + "".join(f"{n + '/' + ref:>18}" for n in names[:-1]))
    totals = {n: [0, 0.0] for n in names}  # bytes, seconds
    for bench in rates[ref]:
        med = {n: statistics.median(rates[n][bench]) for n in names}
        size = input_size(args.inputs, bench)
        for n in names:
            totals[n][0] += size
            totals[n][1] += size / (med[n] * 1e6)
        print(f"{bench:<24}" + "".join(f"{med[n]:>10.1f}" for n in names) +
              "".join(f"{med[n] / med[ref]:>18.2f}" for n in names[:-1]))
    overall = {n: totals[n][0] / totals[n][1] / 1e6 for n in names}
    print(f"{'all inputs':<24}" + "".join(f"{overall[n]:>10.1f}" for n in names) +
          "".join(f"{overall[n] / overall[ref]:>18.2f}" for n in names[:-1]))

    # Each shape alone in a folder of its own, so the peak is its render's.
    work = tempfile.mkdtemp()
    try:
        os.makedirs(os.path.join(work, "none"))
        base = {n: peak_rss(builds[n], os.path.join(work, "none")) for n in names}
        print(f"\nPeak memory above a run with no inputs: MiB, and times the input (bound {MEMORY_BOUND}x)")
        print(f"{'shape':<20}{'MiB':>6}" + "".join(f"{n:>17}" for n in names))
        for f in sorted(os.listdir(os.path.join(args.inputs, "shapes"))):
            folder = os.path.join(work, f)
            os.makedirs(os.path.join(folder, "shapes"))
            shutil.copy(os.path.join(args.inputs, "shapes", f), os.path.join(folder, "shapes"))
            size = os.path.getsize(os.path.join(args.inputs, "shapes", f))
            cells = ""
            for n in names:
                above = statistics.median(peak_rss(builds[n], folder) for _ in range(args.rounds)) - base[n]
                cells += f"{above / 2**20:>10.1f}{above / size:>6.1f}x"
            print(f"{os.path.splitext(f)[0]:<20}{size / 2**20:>6.1f}" + cells)
    finally:
        shutil.rmtree(work)


if __name__ == "__main__":
    main()
