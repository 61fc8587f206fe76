#!/bin/sh
# The native-messaging host starts for every message a browser sends: it must
# not load the desktop stack (GLib, GIO, libsecret, GTK, WebKit). ldd lists the
# libraries the loader brings in, direct and indirect.
set -eu
host=$1
libs=$(ldd "$host")
printf '%s\n' "$libs"
bad=$(printf '%s\n' "$libs" | grep -E 'lib(gio|glib|gobject|gmodule|secret|gtk|gdk|webkit|javascriptcore)' || true)
if [ -n "$bad" ]; then
  echo "desktop libraries in $host:" >&2
  printf '%s\n' "$bad" >&2
  exit 1
fi
echo "no desktop library in $(basename "$host")"
