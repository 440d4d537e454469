#!/usr/bin/python3
# A stand-in for the desktop's global shortcuts portal (org.freedesktop.portal.GlobalShortcuts at
# /org/freedesktop/portal/desktop, named org.freedesktop.portal.Desktop) on the session bus of
# DBUS_SESSION_BUS_ADDRESS, for tests of the program's side of it.
#
#   shortcuts_portal.py [--refuse CODE]
#
# Answers CreateSession and BindShortcuts through Request::Response signals as the portal does
# (BindShortcuts with CODE when --refuse is given: 1 cancelled, 2 failed) and ListShortcuts with what
# was bound. Prints one JSON line per call it gets ({"call": "BindShortcuts", "session": PATH,
# "shortcuts": [[ID, {"description": ..., "preferred_trigger": ...}], ...]}; {"call": "Close", ...}),
# after "READY" once it owns its name. Reads commands, one a line, from standard input:
#
#   activate ID / deactivate ID      the shortcut ID of the last bound session goes down / up
#   stray ID                         Activated of ID for a session the caller never made
#
# and prints "SENT" after each.
import json
import sys

from gi.repository import Gio, GLib

NAME = "org.freedesktop.portal.Desktop"
PATH = "/org/freedesktop/portal/desktop"
INTERFACE = "org.freedesktop.portal.GlobalShortcuts"

XML = """
<node>
  <interface name="org.freedesktop.portal.GlobalShortcuts">
    <method name="CreateSession">
      <arg type="a{sv}" name="options" direction="in"/><arg type="o" name="handle" direction="out"/>
    </method>
    <method name="BindShortcuts">
      <arg type="o" name="session_handle" direction="in"/><arg type="a(sa{sv})" name="shortcuts" direction="in"/>
      <arg type="s" name="parent_window" direction="in"/><arg type="a{sv}" name="options" direction="in"/>
      <arg type="o" name="request_handle" direction="out"/>
    </method>
    <method name="ListShortcuts">
      <arg type="o" name="session_handle" direction="in"/><arg type="a{sv}" name="options" direction="in"/>
      <arg type="o" name="request_handle" direction="out"/>
    </method>
    <signal name="Activated">
      <arg type="o" name="session_handle"/><arg type="s" name="shortcut_id"/><arg type="t" name="timestamp"/>
      <arg type="a{sv}" name="options"/>
    </signal>
    <signal name="Deactivated">
      <arg type="o" name="session_handle"/><arg type="s" name="shortcut_id"/><arg type="t" name="timestamp"/>
      <arg type="a{sv}" name="options"/>
    </signal>
    <property name="version" type="u" access="read"/>
  </interface>
</node>
"""
SESSION_XML = """
<node><interface name="org.freedesktop.portal.Session"><method name="Close"/></interface></node>
"""


def say(record):
    print(json.dumps(record, ensure_ascii=False), flush=True)


def main():
    refuse = int(sys.argv[sys.argv.index("--refuse") + 1]) if "--refuse" in sys.argv else 0
    bus = Gio.bus_get_sync(Gio.BusType.SESSION)
    sessions = {}  # session path -> (caller, registration id, bound shortcuts)
    last = {"session": None, "caller": None}
    session_info = Gio.DBusNodeInfo.new_for_xml(SESSION_XML).interfaces[0]

    def caller_element(sender):
        return sender.lstrip(":").replace(".", "_")

    def respond(sender, path, code, results):
        # After the method's reply (queued first on this connection), as the portal answers once the
        # person has decided.
        bus.emit_signal(sender, path, "org.freedesktop.portal.Request", "Response",
                        GLib.Variant("(ua{sv})", (code, results)))

    def on_session_call(_connection, sender, path, _interface, method, _parameters, invocation):
        say({"call": method, "session": path})
        if path in sessions:
            bus.unregister_object(sessions.pop(path)[1])
        invocation.return_value(None)

    def on_call(_connection, sender, _path, _interface, method, parameters, invocation):
        args = parameters.unpack()
        options = args[-1]
        request = "%s/request/%s/%s" % (PATH, caller_element(sender), options.get("handle_token", "t"))
        if method == "CreateSession":
            session = "%s/session/%s/%s" % (PATH, caller_element(sender), options.get("session_handle_token", "s"))
            registration = bus.register_object(session, session_info, on_session_call, None, None)
            sessions[session] = (sender, registration, [])
            invocation.return_value(GLib.Variant("(o)", (request,)))
            respond(sender, request, 0, {"session_handle": GLib.Variant("s", session)})
            say({"call": method, "session": session})
        elif method == "BindShortcuts":
            session, shortcuts, _parent, _options = args
            invocation.return_value(GLib.Variant("(o)", (request,)))
            # The record comes after the Response: a test that saw it may send shortcuts at once.
            record = {"call": method, "session": session, "shortcuts": shortcuts}
            if session not in sessions or sessions[session][0] != sender:
                respond(sender, request, 2, {})
                say(record)
                return
            if refuse:
                respond(sender, request, refuse, {})
                say(record)
                return
            bound = [(shortcut_id, {"description": GLib.Variant("s", info.get("description", "")),
                                    "trigger_description": GLib.Variant("s", info.get("preferred_trigger", ""))})
                     for shortcut_id, info in shortcuts]
            sessions[session][2][:] = bound
            last["session"], last["caller"] = session, sender
            respond(sender, request, 0, {"shortcuts": GLib.Variant("a(sa{sv})", bound)})
            say(record)
        elif method == "ListShortcuts":
            session = args[0]
            invocation.return_value(GLib.Variant("(o)", (request,)))
            bound = sessions[session][2] if session in sessions else []
            respond(sender, request, 0, {"shortcuts": GLib.Variant("a(sa{sv})", bound)})
            say({"call": method, "session": session})

    info = Gio.DBusNodeInfo.new_for_xml(XML).interfaces[0]
    bus.register_object(PATH, info, on_call, lambda *_: GLib.Variant("u", 1), None)

    def on_line(channel, _condition):
        line = channel.readline()
        if not line:
            loop.quit()
            return False
        words = line.split()
        if len(words) == 2 and last["caller"]:
            what, shortcut_id = words
            signal = "Deactivated" if what == "deactivate" else "Activated"
            session = last["session"] if what != "stray" else PATH + "/session/other/stray"
            bus.emit_signal(last["caller"], PATH, INTERFACE, signal,
                            GLib.Variant("(osta{sv})", (session, shortcut_id, 0, {})))
            bus.flush_sync(None)
        print("SENT", flush=True)
        return True

    loop = GLib.MainLoop()
    GLib.io_add_watch(GLib.IOChannel.unix_new(sys.stdin.fileno()), GLib.IO_IN | GLib.IO_HUP, on_line)
    reply = bus.call_sync("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
                          GLib.Variant("(su)", (NAME, 4)), GLib.VariantType("(u)"), Gio.DBusCallFlags.NONE, 5000,
                          None)
    if reply.unpack()[0] != 1:
        print("NAME TAKEN", flush=True)
        return 1
    print("READY", flush=True)
    loop.run()
    return 0


if __name__ == "__main__":
    sys.exit(main())
