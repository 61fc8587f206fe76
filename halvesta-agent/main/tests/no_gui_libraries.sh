#!/usr/bin/env bash
# The agent program links no GUI library: GTK, GDK, WebKitGTK and
# JavaScriptCore are the desktop module's alone. Checks the program's own
# NEEDED entries and everything the loader would bring in with them, and that
# the module (the only place they belong) does need them.
# Usage: no_gui_libraries.sh <halvesta-agent> <halvesta-agent-shell.so>
set -euo pipefail
program=$1
module=$2
fail=0
"$(dirname "$0")/not_linked.sh" "$program" 'lib(gtk|gdk|webkit|javascriptcore)' "GUI libraries" || fail=1
for lib in libgtk-3 libwebkit2gtk-4.1 libjavascriptcoregtk-4.1; do
  if ! readelf -d "$module" | grep NEEDED | grep -q "$lib"; then
    echo "FAIL: the desktop module does not need $lib"
    fail=1
  fi
done
exit "$fail"
