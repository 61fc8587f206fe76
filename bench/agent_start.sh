#!/usr/bin/env bash
# Start-up cost of the agent program as whole processes: `--version` and the
# offline `scan` of a small message (the test bundle of scripts/make-test-bundle,
# signed with the key of a development build): median wall time and peak RSS
# of RUNS runs after one warm-up.
#
# Usage: bench/agent_start.sh [AGENT] [RUNS]
#   AGENT  a Release build's halvesta-agent (default build/release/halvesta-agent/halvesta-agent);
#          its build must trust build/test-keys/test.pub (-DHALVESTA_EXTRA_TRUSTED_KEYS)
#          for the scan figures, as scripts/demo's build does.
# Goal for --version: under 20 ms and 20 MiB.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
agent=${1:-$root/build/release/halvesta-agent/halvesta-agent}
runs=${2:-10}
keys=$root/build/test-keys
bundle=$root/build/bench-bundle
message=$root/src/features/tests/data/plain.eml

if [ ! -f "$keys/test.pub" ]; then
  mkdir -p "$keys"
  minisign -G -W -f -p "$keys/test.pub" -s "$keys/test.key" >/dev/null
fi
if [ ! -f "$bundle/manifest.json" ] || [ "$keys/test.pub" -nt "$bundle/manifest.json" ]; then
  rm -rf "$bundle"
  python3 "$root/scripts/make-test-bundle" "$bundle" --key-dir "$keys" >/dev/null
fi

# Prints the median wall time and peak RSS of the command's runs after one
# warm-up (wait4's own accounting of each child; wall time to the millisecond,
# finer than /usr/bin/time's).
report() {
  python3 - "$runs" "$@" <<'PY'
import os, statistics, subprocess, sys, time
runs, name, argv = int(sys.argv[1]), sys.argv[2], sys.argv[3:]
walls, peaks = [], []
for i in range(runs + 1):
    start = time.perf_counter()
    p = subprocess.Popen(argv, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    _, status, usage = os.wait4(p.pid, 0)
    wall = time.perf_counter() - start
    p.returncode = os.waitstatus_to_exitcode(status)
    if p.returncode != 0:
        sys.exit(f"{name}: exit status {p.returncode}: {' '.join(argv)}")
    if i > 0:
        walls.append(wall * 1000)
        peaks.append(usage.ru_maxrss / 1024)
print(f"{name:<10} {statistics.median(walls):7.1f} ms  {statistics.median(peaks):6.1f} MiB  "
      f"(median of {runs}; wall {min(walls):.1f}-{max(walls):.1f} ms)")
PY
}

echo "agent: $agent"
report "--version" "$agent" --version
data=$(mktemp -d)
trap 'rm -rf "$data"' EXIT
HALVESTA_DATA_DIR=$data report "scan" "$agent" scan "$message" --bundle "$bundle"
