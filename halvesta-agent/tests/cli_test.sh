#!/usr/bin/env bash
# The agent's command line: exit statuses, which stream gets the text, and what it says.
# Usage: cli_test.sh AGENT
set -u
agent=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail=0

# check STATUS STREAM TEXT -- ARGS...: STREAM (out or err) holds TEXT, the other is empty.
check() {
  local want_rc=$1 stream=$2 want=$3
  shift 4
  "$agent" "$@" >"$work/out" 2>"$work/err"
  local rc=$?
  local other=err
  [ "$stream" = err ] && other=out
  if [ "$rc" != "$want_rc" ] || ! grep -qF -- "$want" "$work/$stream" || [ -s "$work/$other" ]; then
    echo "FAIL: [$*] -> status $rc (wanted $want_rc), wanted '$want' on std$stream"
    echo "  stdout: $(head -c 300 "$work/out")"
    echo "  stderr: $(head -c 300 "$work/err")"
    fail=1
  fi
}

check 2 err "Usage: halvesta-agent" --
check 0 out "Usage: halvesta-agent" -- --help
check 0 out "halvesta-agent 1.1.2" -- --version
# `help` alone is the program's help, not the help subcommand's.
check 0 out "Halvesta local detection agent" -- help
check 0 out "Usage: halvesta-agent scan" -- help scan
check 2 err "unrecognized subcommand 'bogus'" -- help bogus
check 2 err "unrecognized subcommand 'bogus'" -- bogus
check 2 err "--bogus" -- --bogus
# Parse errors name the problem and show the usage.
check 2 err "Usage: halvesta-agent scan" -- scan
check 2 err "--bundle" -- scan a.eml --bundle x --bundle y
check 2 err "Usage: halvesta-agent scan" -- scan a.eml b.eml
check 2 err "--prior" -- contract a.eml --prior 4294967296

# Subcommands are listed in their definition order, whichever are built, help last.
order="scan contract help"
"$agent" --help >"$work/out"
listed=$(awk '/^Subcommands:/ {on = 1; next} on && NF {print $1}' "$work/out" | tr '\n' ' ')
expected=""
for name in $order; do
  case " $listed" in *" $name "*) expected="$expected$name " ;; esac
done
if [ "$listed" != "$expected" ] || [ "${expected%help }" = "$expected" ]; then
  echo "FAIL: subcommands listed as '$listed'"
  fail=1
fi
exit $fail
