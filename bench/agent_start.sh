#!/usr/bin/env bash
# Start-up cost of the agent program as whole processes: `--version` and the
# offline `scan` of a small message (the test bundle of scripts/make-test-bundle,
# signed with the key of a development build): median wall time, CPU time and
# peak RSS of RUNS runs after one warm-up.
#
# Usage: bench/agent_start.sh [AGENT] [RUNS]
#        bench/agent_start.sh --compare BEFORE AFTER [RUNS]
#   AGENT  a Release build's halvesta-agent (default build/release/halvesta-agent/halvesta-agent);
#          its build must trust build/test-keys/test.pub (-DHALVESTA_EXTRA_TRUSTED_KEYS)
#          for the scan figures, as scripts/demo's build does.
#   --compare runs two builds' programs in turns, in the same run, and gives the
#          ratios AFTER/BEFORE; both must trust that key.
# Goal for --version: under 20 ms and 20 MiB.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
agents=()
if [ "${1:-}" = --compare ]; then
  [ $# -ge 3 ] || { echo "usage: $0 --compare BEFORE AFTER [RUNS]" >&2; exit 2; }
  agents=("$2" "$3")
  runs=${4:-10}
else
  agents=("${1:-$root/build/release/halvesta-agent/halvesta-agent}")
  runs=${2:-10}
fi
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
# The runs are forked from this small program, so that their peak RSS is their own.
usage=$root/build/bench-tools/process_usage
if [ ! -x "$usage" ] || [ "$root/bench/process_usage.c" -nt "$usage" ]; then
  mkdir -p "$(dirname "$usage")"
  "${CC:-cc}" -O2 -o "$usage" "$root/bench/process_usage.c"
fi
data=$(mktemp -d)
trap 'rm -rf "$data"' EXIT

HALVESTA_DATA_DIR=$data python3 - "$usage" "$runs" "$message" "$bundle" "${agents[@]}" <<'PY'
import statistics, subprocess, sys
usage, runs, message, bundle, agents = sys.argv[1], int(sys.argv[2]), sys.argv[3], sys.argv[4], sys.argv[5:]
commands = {"--version": ["--version"], "scan": ["scan", message, "--bundle", bundle]}
for a in agents:
    print(f"agent: {a}")
medians = {}
for name, args in commands.items():
    samples = {a: [] for a in agents}
    # One warm-up each, then the agents in turns, so that load on the machine
    # falls on both alike.
    for i in range(runs + 1):
        for a in agents:
            out = subprocess.run([usage, a, *args], check=True, capture_output=True, text=True).stdout.split()
            wall, rss_kib, cpu, status = float(out[0]), int(out[1]), float(out[2]), int(out[3])
            if status != 0:
                sys.exit(f"{name}: exit status {status}: {a} {' '.join(args)}")
            if i > 0:
                samples[a].append((wall, cpu, rss_kib / 1024))
    for n, a in enumerate(agents):
        walls, cpus, peaks = (list(x) for x in zip(*samples[a]))
        m = (statistics.median(walls), statistics.median(cpus), statistics.median(peaks))
        medians[(name, a)] = m
        label = name if len(agents) == 1 else f"{name} {'before' if n == 0 else 'after'}"
        print(f"{label:<17} {m[0]:7.1f} ms wall  {m[1]:7.1f} ms cpu  {m[2]:6.1f} MiB  "
              f"(median of {runs}; wall {min(walls):.1f}-{max(walls):.1f} ms)")
    if len(agents) == 2:
        b, f = medians[(name, agents[0])], medians[(name, agents[1])]
        print(f"{name + ' ratio':<17} {f[0] / b[0]:7.2f}    wall  {f[1] / b[1]:7.2f}    cpu  {f[2] / b[2]:6.2f}     RSS  (after/before)")
PY
