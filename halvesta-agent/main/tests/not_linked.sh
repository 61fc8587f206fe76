#!/usr/bin/env bash
# A program that must start without some libraries: none of its NEEDED
# entries, nor anything the loader would bring in with them, matches the
# pattern. ONNX Runtime and libcurl are opened by the agent when a command
# first uses them; the GUI libraries are the desktop module's alone.
# Usage: not_linked.sh <program> <extended regex of library names> <what they are>
set -euo pipefail
program=$1
pattern=$2
what=$3
fail=0
if readelf -d "$program" | grep NEEDED | grep -E "$pattern"; then
  echo "FAIL: the program itself needs the $what above"
  fail=1
fi
if ldd "$program" | grep -E "$pattern"; then
  echo "FAIL: the program loads the $what above through its own"
  fail=1
fi
[ "$fail" = 0 ] && echo "ok: no $what in $(basename "$program")"
exit "$fail"
