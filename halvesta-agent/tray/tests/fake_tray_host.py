#!/usr/bin/python3
"""A stand-in for a desktop panel's tray host: owns
org.kde.StatusNotifierWatcher on the session bus, records the items that
register, and lets the test read an item's properties and menu and click it.

Commands arrive as lines on stdin, answers leave as JSON lines on stdout:
  wait-item SECONDS      -> {"item": "<bus name>"} or {"error": ...}
  props                  -> {"ToolTip": ..., "Status": ..., "ItemIsMenu": ..., "pixmaps": [[w, h, len], ...],
                             "pixmap_digest": ...}
  menu                   -> {"items": [{"id": i, "label": s, "enabled": b, "type": s}, ...]}
  click ID               -> {"ok": true}
  activate               -> {"ok": true}
"""
import hashlib
import json
import sys
import threading

from gi.repository import Gio, GLib

WATCHER_XML = """
<node><interface name="org.kde.StatusNotifierWatcher">
  <method name="RegisterStatusNotifierItem"><arg type="s" direction="in"/></method>
  <method name="RegisterStatusNotifierHost"><arg type="s" direction="in"/></method>
  <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
  <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
  <property name="ProtocolVersion" type="i" access="read"/>
  <signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
</interface></node>"""

items = []
registered = threading.Event()


def on_call(conn, sender, path, iface, method, params, invocation):
    if method == "RegisterStatusNotifierItem":
        name = params.unpack()[0]
        # An item may register by object path; then its bus name is the sender.
        items.append(sender if name.startswith("/") else name)
        registered.set()
    invocation.return_value(None)


def on_get(conn, sender, path, iface, prop):
    if prop == "RegisteredStatusNotifierItems":
        return GLib.Variant("as", items)
    if prop == "IsStatusNotifierHostRegistered":
        return GLib.Variant("b", True)
    return GLib.Variant("i", 0)


def call(bus, dest, path, iface, method, args, reply):
    return bus.call_sync(dest, path, iface, method, args, GLib.VariantType(reply) if reply else None,
                         Gio.DBusCallFlags.NONE, 5000, None)


def item_props(bus, name):
    r = call(bus, name, "/StatusNotifierItem", "org.freedesktop.DBus.Properties", "GetAll",
             GLib.Variant("(s)", ("org.kde.StatusNotifierItem",)), "(a{sv})").unpack()[0]
    return {
        "ToolTip": r["ToolTip"][2] if r["ToolTip"][2] else r["ToolTip"][3],
        "Status": r["Status"],
        "ItemIsMenu": r["ItemIsMenu"],
        "Menu": r["Menu"],
        "pixmaps": [[w, h, len(data)] for (w, h, data) in r["IconPixmap"]],
        # Tells the light and the dark images apart.
        "pixmap_digest": hashlib.sha256(b"".join(bytes(data) for (_, _, data) in r["IconPixmap"])).hexdigest(),
    }


def item_menu(bus, name):
    rev, layout = call(bus, name, "/MenuBar", "com.canonical.dbusmenu", "GetLayout",
                       GLib.Variant("(iias)", (0, -1, [])), "(u(ia{sv}av))").unpack()
    out = []
    for child in layout[2]:
        cid, props, _ = child
        out.append({"id": cid, "label": props.get("label", ""), "enabled": props.get("enabled", True),
                    "type": props.get("type", "standard")})
    return {"revision": rev, "items": out}


def serve_commands(bus):
    for line in sys.stdin:
        words = line.split()
        if not words:
            continue
        try:
            if words[0] == "wait-item":
                ok = registered.wait(float(words[1]))
                answer = {"item": items[-1]} if ok else {"error": "no item registered"}
            elif words[0] == "props":
                answer = item_props(bus, items[-1])
            elif words[0] == "menu":
                answer = item_menu(bus, items[-1])
            elif words[0] == "click":
                call(bus, items[-1], "/MenuBar", "com.canonical.dbusmenu", "Event",
                     GLib.Variant("(isvu)", (int(words[1]), "clicked", GLib.Variant("s", ""), 0)), None)
                answer = {"ok": True}
            elif words[0] == "activate":
                call(bus, items[-1], "/StatusNotifierItem", "org.kde.StatusNotifierItem", "Activate",
                     GLib.Variant("(ii)", (0, 0)), None)
                answer = {"ok": True}
            else:
                answer = {"error": "unknown command"}
        except GLib.Error as e:
            answer = {"error": e.message}
        print(json.dumps(answer), flush=True)
    loop.quit()


bus = Gio.bus_get_sync(Gio.BusType.SESSION, None)
node = Gio.DBusNodeInfo.new_for_xml(WATCHER_XML)
bus.register_object("/StatusNotifierWatcher", node.interfaces[0], on_call, on_get, None)
owned = threading.Event()
Gio.bus_own_name_on_connection(bus, "org.kde.StatusNotifierWatcher", Gio.BusNameOwnerFlags.NONE,
                               lambda *a: owned.set(), None)
loop = GLib.MainLoop()
threading.Thread(target=lambda: (owned.wait(10), print(json.dumps({"ready": True}), flush=True),
                                 serve_commands(bus)), daemon=True).start()
loop.run()
