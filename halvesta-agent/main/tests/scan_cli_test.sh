#!/usr/bin/env bash
# The agent's `scan` subcommand: its failures and their exit statuses.
# Usage: scan_cli_test.sh AGENT WORK_DIR [TRUSTED_TEST_PUB]
# With TRUSTED_TEST_PUB (the extra key the build trusts, beside its secret key
# test.key), a bundle signed with it must scan to a complete result.
set -u
agent=$1
work=$2
test_pub=${3:-}
rm -rf "$work" && mkdir -p "$work"
printf 'From: a@example.com\r\nSubject: hi\r\n\r\nhello\r\n' > "$work/m.eml"
fail=0
# The agent logs under the user's data folder: keep it in here.
export HOME="$work/home" XDG_DATA_HOME="$work/home/.local/share"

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
expect 1 "Error: read $work/absent.eml: No such file or directory (2)" -- scan "$work/absent.eml" --bundle "$work/absent"

if [ -n "$test_pub" ]; then
  here=$(cd "$(dirname "$0")" && pwd)
  root=$(cd "$here/../../.." && pwd)
  python3 "$root/scripts/make-test-bundle" "$work/bundle" --key-dir "$(dirname "$test_pub")" >/dev/null || fail=1
  out=$(env -u HALVESTA_DATA_DIR -u ORVIK_DATA_DIR HALVESTA_BUNDLE_DIR="$work/bundle" "$agent" scan "$work/m.eml")
  rc=$?
  if [ "$rc" != 0 ] || ! printf '%s' "$out" | python3 -c '
import json, sys
r = json.load(sys.stdin)
assert r["verdict"]["label"] in ("safe", "suspicious", "dangerous"), r["verdict"]
assert r["model"]["contract_version"] == "0.5.0"
assert isinstance(r["reasons"], list)
'; then
    echo "FAIL: scan with a trusted test bundle -> status $rc, stdout '$out'"
    fail=1
  fi
  env -u HALVESTA_DATA_DIR -u ORVIK_DATA_DIR "$agent" scan "$work/m.eml" --bundle "$work/bundle" >/dev/full 2>"$work/err"
  rc=$?
  if [ "$rc" != 1 ] || [ "$(tail -n 1 "$work/err")" != "Error: write standard output" ]; then
    echo "FAIL: scan into a full disk -> status $rc, stderr '$(cat "$work/err")'"
    fail=1
  fi
fi
rm -rf "$work"
exit $fail
