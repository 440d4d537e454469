#!/usr/bin/python3
# The tests' own parts of a headless GNOME (mutter) session, each through a RemoteDesktop session of
# its own on the session bus of DBUS_SESSION_BUS_ADDRESS, held until the process is stopped:
#
#   remote_desktop.py keyboard     a keyboard for the seat, which a headless mutter starts without:
#                                  one Shift tap makes mutter add the session's virtual keyboard, and
#                                  Wayland clients then get the keyboard focus. Prints "READY".
#   remote_desktop.py clipboard TEXT
#                                  TEXT on the clipboard as text/plain and its kin, served to every
#                                  reader, as an owner independent of the code under test (mutter
#                                  offers no data control for wl-copy). Prints "OWNED".
import os
import sys

from gi.repository import Gio, GLib

SERVICE = "org.gnome.Mutter.RemoteDesktop"
SESSION = "org.gnome.Mutter.RemoteDesktop.Session"
TEXT_TYPES = ["text/plain;charset=utf-8", "text/plain", "UTF8_STRING", "STRING", "TEXT"]
SHIFT_L = 0xFFE1


def main():
    bus = Gio.bus_get_sync(Gio.BusType.SESSION)

    def call(path, interface, method, args=None, reply=None):
        return bus.call_with_unix_fd_list_sync(SERVICE, path, interface, method, args,
                                               GLib.VariantType(reply) if reply else None,
                                               Gio.DBusCallFlags.NONE, 5000, None, None)

    (path,), _ = call("/org/gnome/Mutter/RemoteDesktop", "org.gnome.Mutter.RemoteDesktop", "CreateSession",
                      reply="(o)")
    call(path, SESSION, "Start")
    if sys.argv[1] == "keyboard":
        for state in (True, False):
            call(path, SESSION, "NotifyKeyboardKeysym", GLib.Variant("(ub)", (SHIFT_L, state)))
        print("READY", flush=True)
    else:
        data = sys.argv[2].encode()

        def transfer(_connection, _sender, _path, _interface, _signal, parameters):
            mime_type, serial = parameters.unpack()
            served = mime_type in TEXT_TYPES
            if served:
                result, fds = call(path, SESSION, "SelectionWrite", GLib.Variant("(u)", (serial,)), "(h)")
                fd = fds.get(result.unpack()[0])
                view = memoryview(data)
                while view:
                    view = view[os.write(fd, view):]
                os.close(fd)
            call(path, SESSION, "SelectionWriteDone", GLib.Variant("(ub)", (serial, served)))

        bus.signal_subscribe(SERVICE, SESSION, "SelectionTransfer", path, None, Gio.DBusSignalFlags.NONE, transfer)
        call(path, SESSION, "EnableClipboard", GLib.Variant("(a{sv})", ({},)))
        call(path, SESSION, "SetSelection",
             GLib.Variant("(a{sv})", ({"mime-types": GLib.Variant("as", TEXT_TYPES)},)))
        print("OWNED", flush=True)
    GLib.MainLoop().run()


if __name__ == "__main__":
    sys.exit(main())
