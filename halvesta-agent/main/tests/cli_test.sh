#!/usr/bin/env bash
# The agent's command line: exit statuses, which stream gets the text, and what it says.
# Usage: cli_test.sh AGENT
set -u
agent=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail=0
# The agent logs under (and may move) the user's data folder: keep it in here.
export HOME="$work/home"
unset XDG_DATA_HOME XDG_CONFIG_HOME HALVESTA_DATA_DIR ORVIK_DATA_DIR HALVESTA_LOG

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
check 0 out "halvesta-agent 1.1.2" -- -V
check 2 err "serve" -- serve --version
check 0 out "Usage: halvesta-agent serve" -- help serve
check 0 out "--host-path" -- help register-native-hosts
check 0 out "Usage: halvesta-agent pair-code" -- pair-code --help
check 2 err "--no-tray" -- serve --no-tray --no-tray
check 2 err "--data-dir" -- serve --data-dir a --data-dir b
check 2 err "--port" -- serve --port 65536
check 2 err "--port" -- serve --port -1
check 2 err "--port" -- serve --port abc
check 2 err "--transport" -- serve --transport HTTP
check 2 err "--browser" -- native-host-manifest --browser safari --host-path /x --out y
check 2 err "--out" -- native-host-manifest --browser chrome --host-path /x
check 2 err "--host-path" -- register-native-hosts --firefox
check 2 err "--host-path" -- migrate-native-hosts
check 2 err "--console" -- enroll --token t
check 2 err "--token" -- enroll --console https://c.example
check 2 err "EML" -- contract
check 2 err "--host-path" -- register-native-hosts --host-path $'/x\xff' --firefox
check 2 err "unrecognized subcommand 'bogus'" -- help bogus
# Parsed, then refused by the command itself.
HOME="$work/home" HALVESTA_DATA_DIR="$work/data" check 1 err "Error: no browser selected: give an extension id or --firefox" -- register-native-hosts --host-path /opt/h
HOME="$work/home" HALVESTA_DATA_DIR="$work/data" check 1 err "Error: --host-path must be an absolute path" -- register-native-hosts --host-path rel/h --firefox
HOME="$work/home" HALVESTA_DATA_DIR="$work/data" check 1 err "Error: --firefox-extension-id is not a valid Firefox add-on id" -- register-native-hosts --host-path /opt/h --firefox-extension-id 'a+b@x'
check 1 err "Error: --extension-id is required for chrome" -- native-host-manifest --browser chrome --host-path /x --out "$work/m.json"
check 0 out "wrote the firefox native messaging host manifest to $work/sub/m.json" -- native-host-manifest --browser firefox --host-path /x --out "$work/sub/m.json"
HOME= check 1 err "Error: no home directory" -- unregister-native-hosts --manifest-dir "$work/m"
HOME="$work/home" HALVESTA_DATA_DIR="$work/data" check 0 out "native messaging hosts unregistered" -- unregister-native-hosts
HALVESTA_DATA_DIR="$work/empty" check 1 err "Error: no port to pair on: the agent has not been started on this computer yet; run \`halvesta-agent serve\` first" -- pair-code

# Subcommands are listed in their definition order, whichever are built, help last.
order="serve scan contract pair-code register-native-hosts migrate-native-hosts unregister-native-hosts enroll native-host-manifest help"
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
