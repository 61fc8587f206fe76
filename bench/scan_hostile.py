#!/usr/bin/env python3
"""Hostile-input benchmark of the offline scan: runs `halvesta-agent scan` with the
small test bundle over the messages of bench/scan_hostile_inputs.py and reports,
per shape and size, the peak memory above the empty message's peak as a multiple
of the input size, and the time as a multiple of the plain body's time at the
same size; then whether both grow linearly from the smallest to the largest size.

Usage: bench/scan_hostile.py AGENT [--key-dir DIR] [--runs N] [--sizes 1 2 4] [--work DIR]
AGENT is a Release halvesta-agent built with -DHALVESTA_EXTRA_TRUSTED_KEYS=DIR/test.pub
(DIR defaults to build/test-keys, whose test.key signs the bundle).

Peak memory is the child's own maximum resident set (wait4); time is the wall
time of the whole process, start-up and model load included; both are medians
of the rounds, and the time ratio is the median of the ratios taken within each
round. Target at 4 MiB: every shape under 32x the input above the empty
message's peak and under 3x the plain body's time.
"""
import argparse
import os
import resource
import statistics
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
sys.path.insert(0, HERE)
import scan_hostile_inputs  # noqa: E402

MEMORY_TARGET = 32  # times the input, above the empty message
TIME_TARGET = 3     # times the plain body
LINEAR_SLACK = 1.5  # growth up to this much above proportional still counts as linear


def run_once(agent, bundle, message):
    """(peak resident bytes, wall seconds) of one scan."""
    start = time.monotonic()
    proc = subprocess.Popen([agent, "scan", message, "--bundle", bundle],
                            stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    _, status, usage = os.wait4(proc.pid, 0)
    wall = time.monotonic() - start
    proc.returncode = os.waitstatus_to_exitcode(status)
    err = proc.stderr.read().decode("utf-8", "replace")
    proc.stderr.close()
    if proc.returncode != 0:
        raise RuntimeError(f"scan {message} failed with status {proc.returncode}: {err.strip()}")
    return usage.ru_maxrss * 1024, wall


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("agent")
    ap.add_argument("--key-dir", default=os.path.join(ROOT, "build", "test-keys"))
    ap.add_argument("--runs", type=int, default=3)
    ap.add_argument("--sizes", type=int, nargs="+", default=[1, 2, 4])
    ap.add_argument("--work", default=os.path.join(ROOT, "build", "scan-hostile"))
    args = ap.parse_args()
    sizes = sorted(args.sizes)

    bundle = os.path.join(args.work, "bundle")
    if not os.path.exists(os.path.join(bundle, "manifest.json")):
        subprocess.run([sys.executable, os.path.join(ROOT, "scripts", "make-test-bundle"), bundle,
                        "--key-dir", args.key_dir], check=True, stdout=subprocess.DEVNULL)
    # The messages are made in a process of their own: a child's peak memory
    # counts from the pages it shares with this process when it starts, so this
    # one must stay far below the agent's own peak.
    messages = os.path.join(args.work, "messages")
    subprocess.run([sys.executable, os.path.join(HERE, "scan_hostile_inputs.py"), messages, *map(str, sizes)],
                   check=True)
    paths = {(shape, mib): scan_hostile_inputs.message_path(messages, shape, mib)
             for shape in scan_hostile_inputs.SHAPES for mib in sizes}
    empty = os.path.join(messages, "empty.eml")
    own_peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss * 1024

    # Rounds of every message in turn, each shape right after the plain body of
    # its size: the time ratio is taken within a round, so a machine whose speed
    # drifts (other work on it) moves both sides of a ratio alike.
    samples = {key: [] for key in [("empty", 0), *paths]}
    ratios = {key: [] for key in paths}
    for _ in range(args.runs):
        samples[("empty", 0)].append(run_once(args.agent, bundle, empty))
        for mib in sizes:
            plain = run_once(args.agent, bundle, paths[("plain", mib)])
            samples[("plain", mib)].append(plain)
            ratios[("plain", mib)].append(1.0)
            for shape in scan_hostile_inputs.SHAPES:
                if shape == "plain":
                    continue
                sample = run_once(args.agent, bundle, paths[(shape, mib)])
                samples[(shape, mib)].append(sample)
                ratios[(shape, mib)].append(sample[1] / plain[1])

    def median_of(key, i):
        return statistics.median(sample[i] for sample in samples[key])

    empty_peak, empty_time = median_of(("empty", 0), 0), median_of(("empty", 0), 1)
    print(f"empty message: peak {empty_peak / 2**20:.0f} MiB, {empty_time:.2f} s "
          f"(medians of {args.runs} rounds; this runner's own peak, the floor of every figure: "
          f"{own_peak / 2**20:.0f} MiB)\n")
    results = {key: (os.path.getsize(path), median_of(key, 0), median_of(key, 1)) for key, path in paths.items()}

    def above(shape, mib):
        size, peak, _ = results[(shape, mib)]
        return max(peak - empty_peak, 0) / size

    def time_ratio(shape, mib):
        return statistics.median(ratios[(shape, mib)])

    print(f"{'shape':<18}{'MiB':>4}{'peak MiB':>10}{'above/input':>13}{'time s':>9}{'x plain':>9}")
    for shape in scan_hostile_inputs.SHAPES:
        for mib in sizes:
            size, peak, wall = results[(shape, mib)]
            print(f"{shape:<18}{mib:>4}{peak / 2**20:>10.0f}{above(shape, mib):>12.1f}x{wall:>9.2f}"
                  f"{time_ratio(shape, mib):>8.2f}x")

    low, high = sizes[0], sizes[-1]
    print(f"\nAt {high} MiB against the targets (memory above the empty peak under {MEMORY_TARGET}x the input,"
          f" time under {TIME_TARGET}x plain), and the growth from {low} to {high} MiB"
          f" (linear: at most {LINEAR_SLACK}x the size ratio; both counted above the empty message's,"
          f" at least 1x the smaller input and 0.1 s):")
    print(f"{'shape':<18}{'memory':>9}{'time':>8}{'mem growth':>12}{'time growth':>13}  verdict")
    missed = 0
    for shape in scan_hostile_inputs.SHAPES:
        s_low, p_low, t_low = results[(shape, low)]
        s_high, p_high, t_high = results[(shape, high)]
        size_ratio = s_high / s_low
        # Below these floors a difference is noise, not growth.
        mem_floor, time_floor = s_low, 0.1
        mem_growth = max(p_high - empty_peak, mem_floor) / max(p_low - empty_peak, mem_floor)
        time_growth = max(t_high - empty_time, time_floor) / max(t_low - empty_time, time_floor)
        linear = mem_growth <= size_ratio * LINEAR_SLACK and time_growth <= size_ratio * LINEAR_SLACK
        within = above(shape, high) < MEMORY_TARGET and time_ratio(shape, high) < TIME_TARGET
        missed += not (within and linear)
        verdict = ("ok" if within else "MISSES TARGET") + ("" if linear else ", NOT LINEAR")
        print(f"{shape:<18}{above(shape, high):>8.1f}x{time_ratio(shape, high):>7.2f}x"
              f"{mem_growth:>11.2f}x{time_growth:>12.2f}x  {verdict}")
    return 1 if missed else 0


if __name__ == "__main__":
    sys.exit(main())
