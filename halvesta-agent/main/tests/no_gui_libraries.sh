#!/usr/bin/env bash
# The agent program links no GUI library: GTK, GDK, WebKitGTK and
# JavaScriptCore are the desktop module's alone. Checks the program's own
# NEEDED entries and everything the loader would bring in with them, and that
# the module (the only place they belong) does need them.
# Usage: no_gui_libraries.sh <halvesta-agent> <halvesta-agent-shell.so>
set -euo pipefail
program=$1
module=$2
gui='lib(gtk|gdk|webkit|javascriptcore)'
fail=0
if readelf -d "$program" | grep NEEDED | grep -E "$gui"; then
  echo "FAIL: the program itself needs the GUI libraries above"
  fail=1
fi
if ldd "$program" | grep -E "$gui"; then
  echo "FAIL: the program loads the GUI libraries above through its own"
  fail=1
fi
for lib in libgtk-3 libwebkit2gtk-4.1 libjavascriptcoregtk-4.1; do
  if ! readelf -d "$module" | grep NEEDED | grep -q "$lib"; then
    echo "FAIL: the desktop module does not need $lib"
    fail=1
  fi
done
[ "$fail" = 0 ] && echo "ok: no GUI library in $(basename "$program")"
exit "$fail"
