#!/usr/bin/env bash
# The agent's `scan` subcommand: its failures and their exit statuses.
# Usage: scan_cli_test.sh AGENT WORK_DIR
set -u
agent=$1
work=$2
rm -rf "$work" && mkdir -p "$work"
printf 'From: a@example.com\r\nSubject: hi\r\n\r\nhello\r\n' > "$work/m.eml"
fail=0

expect() {  # expect STATUS STDERR_LINE -- ARGS...
  local want_rc=$1 want_err=$2
  shift 3
  local out err rc
  out=$(env -u HALVESTA_BUNDLE_DIR -u HALVESTA_DATA_DIR -u ORVIK_DATA_DIR "$agent" "$@" 2>"$work/err")
  rc=$?
  err=$(tail -n 1 "$work/err")
  if [ "$rc" != "$want_rc" ] || [ "$err" != "$want_err" ] || [ -n "$out" ]; then
    echo "FAIL: $* -> status $rc, stderr '$err', stdout '$out' (wanted $want_rc, '$want_err')"
    fail=1
  fi
}

expect 1 "Error: no model bundle: pass --bundle or set HALVESTA_BUNDLE_DIR" -- scan "$work/m.eml"
expect 1 "Error: model not loaded" -- scan "$work/m.eml" --bundle "$work/absent"
expect 1 "Error: read $work/absent.eml: No such file or directory" -- scan "$work/absent.eml" --bundle "$work/absent"
rm -rf "$work"
exit $fail
