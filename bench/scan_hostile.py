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
of the runs. Target at 4 MiB: every shape under 32x the input above the empty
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


def measure(agent, bundle, message, runs):
    samples = [run_once(agent, bundle, message) for _ in range(runs)]
    return statistics.median(s[0] for s in samples), statistics.median(s[1] for s in samples)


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

    empty_peak, empty_time = measure(args.agent, bundle, empty, args.runs)
    print(f"empty message: peak {empty_peak / 2**20:.0f} MiB, {empty_time:.2f} s "
          f"(median of {args.runs} runs; this runner's own peak, the floor of every figure: "
          f"{own_peak / 2**20:.0f} MiB)\n")
    results = {}
    for (shape, mib), path in paths.items():
        peak, wall = measure(args.agent, bundle, path, args.runs)
        results[(shape, mib)] = (os.path.getsize(path), peak, wall)

    def above(shape, mib):
        size, peak, _ = results[(shape, mib)]
        return max(peak - empty_peak, 0) / size

    def time_ratio(shape, mib):
        return results[(shape, mib)][2] / results[("plain", mib)][2]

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
