#!/usr/bin/python3
# A stand-in for the desktop's notification area on the session bus, for the shell's tests: it owns
# org.kde.StatusNotifierWatcher and, like a host, draws every item registered with it from the item's
# own properties, again whenever the item signals a change. It prints
#   OWNED                         once it holds the watcher's name
#   REGISTERED <service>          for each RegisterStatusNotifierItem
#   ICON <json>                   {"icon", "status", "title", "tooltip"} at registration and after each
#                                 NewIcon / NewStatus / NewToolTip (each signal reads only its property)
#   MENU <json>                   the menu at registration and after each LayoutUpdated: a list of
#                                 [path, checked] where path is "Label" or "Submenu/Label" and checked
#                                 is true, false, or null (no toggle); disabled entries end in " (off)"
# and reads commands on standard input:
#   CLICK <path>                  sends the menu's "clicked" event for that entry; prints CLICKED <path>
#                                 or NO-ENTRY <path>
import json
import sys

from gi.repository import Gio, GLib

WATCHER = """
<node>
  <interface name="org.kde.StatusNotifierWatcher">
    <method name="RegisterStatusNotifierItem"><arg type="s" direction="in"/></method>
    <method name="RegisterStatusNotifierHost"><arg type="s" direction="in"/></method>
    <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
    <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
    <property name="ProtocolVersion" type="i" access="read"/>
    <signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
  </interface>
</node>
"""

bus = None
items = []
item = None  # (bus name, item path) of the last registered item
menu_path = None
entries = {}  # path -> id, from the last layout


def call(name, path, interface, method, args, reply_type):
    return bus.call_sync(name, path, interface, method, args, GLib.VariantType(reply_type) if reply_type else None,
                         Gio.DBusCallFlags.NONE, 5000, None)


def prop(name, path, interface, key):
    return call(name, path, "org.freedesktop.DBus.Properties", "Get", GLib.Variant("(ss)", (interface, key)),
                "(v)").unpack()[0]


# What each signal says changed, and the properties a host reads again for it: nothing else is read,
# so a change the item does not signal is not drawn.
SIGNALS = {"NewIcon": ["IconName"], "NewStatus": ["Status"], "NewToolTip": ["ToolTip"]}
drawn = {}


def draw_icon(connection=None, sender=None, path=None, interface=None, signal=None, parameters=None):
    name, item_path = item
    for key in SIGNALS[signal] if signal else ["IconName", "Status", "ToolTip"]:
        drawn[key] = prop(name, item_path, "org.kde.StatusNotifierItem", key)
    tooltip = drawn["ToolTip"]
    print("ICON " + json.dumps({"icon": drawn["IconName"], "status": drawn["Status"], "title": tooltip[2],
                                "tooltip": tooltip[3]}), flush=True)


def draw_menu(*_):
    global entries
    name, _ = item
    revision, layout = call(name, menu_path, "com.canonical.dbusmenu", "GetLayout",
                            GLib.Variant("(iias)", (0, -1, [])), "(u(ia{sv}av))").unpack()
    shown, found = [], {}

    def walk(node, prefix):
        id_, props, children = node
        for child in children:
            cid, cprops, _ = child
            if cprops.get("type") == "separator":
                continue
            label = cprops.get("label", "").replace("__", "\0").replace("_", "").replace("\0", "_")
            path = prefix + label
            found[path] = cid
            checked = None
            if cprops.get("toggle-type", "") in ("checkmark", "radio"):
                checked = cprops.get("toggle-state", 0) == 1
            shown.append([path + ("" if cprops.get("enabled", True) else " (off)"), checked])
            walk(child, path + "/")

    walk(layout, "")
    entries = found
    print("MENU " + json.dumps(shown), flush=True)


def watcher_call(connection, sender, path, interface, method, parameters, invocation):
    global item, menu_path
    if method == "RegisterStatusNotifierItem":
        service = parameters.unpack()[0]
        item = (sender, service) if service.startswith("/") else (service, "/StatusNotifierItem")
        items.append(service)
        invocation.return_value(None)
        print("REGISTERED " + service, flush=True)
        name, item_path = item
        for signal in SIGNALS:
            bus.signal_subscribe(name, "org.kde.StatusNotifierItem", signal, item_path, None,
                                 Gio.DBusSignalFlags.NONE, draw_icon)
        menu_path = prop(name, item_path, "org.kde.StatusNotifierItem", "Menu")
        bus.signal_subscribe(name, "com.canonical.dbusmenu", "LayoutUpdated", menu_path, None,
                             Gio.DBusSignalFlags.NONE, draw_menu)
        draw_icon()
        draw_menu()
    elif method == "RegisterStatusNotifierHost":
        invocation.return_value(None)
    else:
        invocation.return_dbus_error("org.freedesktop.DBus.Error.UnknownMethod", method)


def watcher_property(connection, sender, path, interface, key):
    if key == "RegisteredStatusNotifierItems":
        return GLib.Variant("as", items)
    if key == "IsStatusNotifierHostRegistered":
        return GLib.Variant("b", True)
    return GLib.Variant("i", 0)


def command(source, condition):
    line = sys.stdin.readline()
    if not line:
        return False
    verb, _, path = line.rstrip("\n").partition(" ")
    if verb == "CLICK":
        if path in entries and item:
            call(item[0], menu_path, "com.canonical.dbusmenu", "Event",
                 GLib.Variant("(isvu)", (entries[path], "clicked", GLib.Variant("i", 0), 0)), None)
            print("CLICKED " + path, flush=True)
        else:
            print("NO-ENTRY " + path, flush=True)
    return True


def main():
    global bus
    bus = Gio.bus_get_sync(Gio.BusType.SESSION, None)
    node = Gio.DBusNodeInfo.new_for_xml(WATCHER)
    bus.register_object("/StatusNotifierWatcher", node.interfaces[0], watcher_call, watcher_property, None)
    Gio.bus_own_name_on_connection(bus, "org.kde.StatusNotifierWatcher", Gio.BusNameOwnerFlags.NONE,
                                   lambda *_: print("OWNED", flush=True), lambda *_: sys.exit(1))
    GLib.io_add_watch(sys.stdin.fileno(), GLib.IO_IN | GLib.IO_HUP, command)
    GLib.MainLoop().run()


if __name__ == "__main__":
    main()
