#!/usr/bin/python3
# A stand-in for the desktop's notification service on the session bus (org.freedesktop.Notifications),
# for the shell's tests. Prints "OWNED" once it holds the name, then "NOTIFY <json [summary, body]>"
# for every notification it is sent.
import json
import sys

from gi.repository import Gio, GLib

INTERFACE = """
<node>
  <interface name="org.freedesktop.Notifications">
    <method name="Notify">
      <arg type="s" direction="in"/><arg type="u" direction="in"/><arg type="s" direction="in"/>
      <arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="as" direction="in"/>
      <arg type="a{sv}" direction="in"/><arg type="i" direction="in"/><arg type="u" direction="out"/>
    </method>
  </interface>
</node>
"""

count = 0


def call(connection, sender, path, interface, method, parameters, invocation):
    global count
    if method != "Notify":
        invocation.return_dbus_error("org.freedesktop.DBus.Error.UnknownMethod", method)
        return
    app, replaces, icon, summary, body, actions, hints, timeout = parameters.unpack()
    count += 1
    print("NOTIFY " + json.dumps([summary, body]), flush=True)
    invocation.return_value(GLib.Variant("(u)", (count,)))


def acquired(connection, name):
    print("OWNED", flush=True)


def main():
    node = Gio.DBusNodeInfo.new_for_xml(INTERFACE)

    def bus_acquired(connection, name):
        connection.register_object("/org/freedesktop/Notifications", node.interfaces[0], call, None, None)

    Gio.bus_own_name(Gio.BusType.SESSION, "org.freedesktop.Notifications", Gio.BusNameOwnerFlags.NONE,
                     bus_acquired, acquired, lambda *_: sys.exit(1))
    GLib.MainLoop().run()


if __name__ == "__main__":
    main()
