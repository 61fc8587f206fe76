#!/usr/bin/python3
"""A stand-in for the XDG desktop portal's Settings interface: owns
org.freedesktop.portal.Desktop on the session bus and answers
org.freedesktop.appearance color-scheme (1 dark, 2 light, 0 no preference).

Usage: fake_portal.py SCHEME
Commands arrive as lines on stdin, answers leave as JSON lines on stdout:
  set SCHEME   -> {"ok": true}   (stores it and emits SettingChanged)
  reads        -> {"reads": n}   (how many Read/ReadOne calls came in)
"""
import json
import sys
import threading

from gi.repository import Gio, GLib

SETTINGS_XML = """
<node><interface name="org.freedesktop.portal.Settings">
  <method name="ReadAll"><arg type="as" direction="in"/><arg type="a{sa{sv}}" direction="out"/></method>
  <method name="Read"><arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="v" direction="out"/></method>
  <method name="ReadOne"><arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="v" direction="out"/></method>
  <signal name="SettingChanged"><arg type="s"/><arg type="s"/><arg type="v"/></signal>
  <property name="version" type="u" access="read"/>
</interface></node>"""
PATH = "/org/freedesktop/portal/desktop"
IFACE = "org.freedesktop.portal.Settings"

scheme = int(sys.argv[1])
reads = 0


def on_call(conn, sender, path, iface, method, params, invocation):
    global reads
    if method in ("Read", "ReadOne"):
        ns, key = params.unpack()
        if (ns, key) != ("org.freedesktop.appearance", "color-scheme"):
            invocation.return_dbus_error("org.freedesktop.portal.Error.NotFound", "Requested setting not found")
            return
        reads += 1
        value = GLib.Variant("u", scheme)
        # Read wraps the value once more, as xdg-desktop-portal 1.16 and later do.
        invocation.return_value(GLib.Variant("(v)", (GLib.Variant("v", value) if method == "Read" else value,)))
    elif method == "ReadAll":
        invocation.return_value(GLib.Variant("(a{sa{sv}})", ({"org.freedesktop.appearance": {
            "color-scheme": GLib.Variant("u", scheme)}},)))


def on_get(conn, sender, path, iface, prop):
    return GLib.Variant("u", 2)


def emit(value):
    bus.emit_signal(None, PATH, IFACE, "SettingChanged",
                    GLib.Variant("(ssv)", ("org.freedesktop.appearance", "color-scheme", GLib.Variant("u", value))))
    bus.flush_sync(None)


def serve_commands():
    global scheme
    for line in sys.stdin:
        words = line.split()
        if not words:
            continue
        if words[0] == "set":
            scheme = int(words[1])
            GLib.idle_add(lambda: (emit(scheme), False)[1])
            answer = {"ok": True}
        elif words[0] == "reads":
            answer = {"reads": reads}
        else:
            answer = {"error": "unknown command"}
        print(json.dumps(answer), flush=True)
    loop.quit()


bus = Gio.bus_get_sync(Gio.BusType.SESSION, None)
node = Gio.DBusNodeInfo.new_for_xml(SETTINGS_XML)
bus.register_object(PATH, node.interfaces[0], on_call, on_get, None)
owned = threading.Event()
Gio.bus_own_name_on_connection(bus, "org.freedesktop.portal.Desktop", Gio.BusNameOwnerFlags.NONE,
                               lambda *a: owned.set(), None)
loop = GLib.MainLoop()
threading.Thread(target=lambda: (owned.wait(10), print(json.dumps({"ready": owned.is_set()}), flush=True),
                                 serve_commands()), daemon=True).start()
loop.run()
