#!/usr/bin/python3
"""SIGTERM and SIGINT stop the agent gracefully, whichever thread the kernel
hands them to: serve --no-tray and serve in the tray (on a private X server and
session bus), stopped right after agent.json appears (while the libraries'
start-up threads still run) and some seconds later, also held to two
processors. Every run must exit 0 within 6 s and remove agent.json, and
pair-code must then say that the agent is not running.

Usage: stop_test.py AGENT OUT_DIR
Skips (exit 77) when Xvfb or the other desktop tools are not installed.
"""
import itertools
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time
from concurrent.futures import ThreadPoolExecutor

HERE = os.path.dirname(os.path.abspath(__file__))
# The desktop test's helpers: the private X server, session bus and tray host.
sys.path.insert(0, os.path.join(HERE, "..", "..", "tray", "tests"))
sys.dont_write_bytecode = True  # nothing written into the source tree
import shell_e2e_test as shell  # noqa: E402

STOP_LIMIT = 6.0
LATER = 4.0  # seconds between agent.json and the signal in the later runs
EARLY_REPEATS = 3
PARALLEL = 4


def two_cpus():
    cpus = sorted(os.sched_getaffinity(0))
    return set(cpus[:2])


def one_run(agent, work, out_dir, case):
    mode, signo, when, pinned, repeat = case
    name = "%s-%s-%s%s-%d" % (mode, signal.Signals(signo).name, when, "-2cpu" if pinned else "", repeat)
    data = os.path.join(work, name)
    env = dict(os.environ, HALVESTA_STORE_KEY_HEX="cd" * 32, HALVESTA_LOG="info")
    shell.preload_into(env)
    args = [agent, "serve", "--data-dir", data, "--port", "0"] + (["--no-tray"] if mode == "headless" else [])
    if pinned:
        # taskset execs the agent, so the signal below reaches the agent itself.
        args = ["taskset", "-c", ",".join(str(c) for c in two_cpus())] + args
    log_path = os.path.join(out_dir, name + ".log")
    with open(log_path, "w") as log:
        p = subprocess.Popen(args, stdout=subprocess.DEVNULL, stderr=log, env=env)
    runtime_file = os.path.join(data, "agent.json")
    try:
        if not shell.wait_until(lambda: os.path.exists(runtime_file) or p.poll() is not None, 60):
            return name + ": agent.json did not appear"
        if p.poll() is not None:
            return name + ": the agent ended before the signal (status %s)" % p.returncode
        if when == "later":
            time.sleep(LATER)
        sent = time.monotonic()
        p.send_signal(signo)
        try:
            code = p.wait(STOP_LIMIT)
        except subprocess.TimeoutExpired:
            return name + ": still running %.0f s after the signal" % STOP_LIMIT
        took = time.monotonic() - sent
        if code != 0:
            return name + ": exit status %s (see %s)" % (code, log_path)
        if os.path.exists(runtime_file):
            return name + ": agent.json left behind"
        pair = subprocess.run([agent, "pair-code", "--data-dir", data], capture_output=True, text=True,
                              env=env, timeout=60)
        if pair.returncode != 0 or "The agent is not running; port " not in pair.stdout:
            return name + ": pair-code afterwards: %r" % ((pair.returncode, pair.stdout, pair.stderr),)
        print("ok: %s stopped in %.2f s" % (name, took), flush=True)
        return None
    finally:
        if p.poll() is None:
            p.kill()
            p.wait()


def inner(agent, out_dir):
    os.makedirs(out_dir, exist_ok=True)
    work = tempfile.mkdtemp(prefix="hv-stop-", dir="/tmp")
    cases = []
    for mode, signo, pinned in itertools.product(("headless", "tray"), (signal.SIGTERM, signal.SIGINT),
                                                 (False, True)):
        cases += [(mode, signo, "early", pinned, r) for r in range(EARLY_REPEATS)]
        cases.append((mode, signo, "later", pinned, 0))
    started = time.time()
    try:
        with ThreadPoolExecutor(PARALLEL) as pool:
            failures = [f for f in pool.map(lambda c: one_run(agent, work, out_dir, c), cases) if f]
    finally:
        shutil.rmtree(work, ignore_errors=True)
    for f in failures:
        print("FAILED: " + f, flush=True)
    print("%d of %d runs stopped cleanly in %.1f s" % (len(cases) - len(failures), len(cases), time.time() - started),
          flush=True)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(shell.main(inner, __file__, __doc__))
