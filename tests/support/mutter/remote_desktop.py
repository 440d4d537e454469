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
#   remote_desktop.py set TYPE FILE [TYPE FILE ...]
#                                  each TYPE on the clipboard with the bytes of its FILE, as one owner
#                                  that offers them all. Prints "OWNED" once mutter confirms it, and
#                                  exits once another client takes the clipboard.
#   remote_desktop.py get TYPE     the clipboard's bytes of TYPE on stdout; exits 1 without an owner.
#   remote_desktop.py types        the clipboard's types, one a line.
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
    if sys.argv[1] in ("set", "get", "types"):
        return clipboard_client(bus, call, path, sys.argv[1], sys.argv[2:])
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


def clipboard_client(bus, call, path, mode, args):
    loop = GLib.MainLoop()
    offered = {}
    if mode == "set":
        for at in range(0, len(args), 2):
            with open(args[at + 1], "rb") as f:
                offered[args[at]] = f.read()
    state = {"types": None, "owned": False, "status": 0}

    def transfer(mime_type, serial):
        served = mime_type in offered
        if served:
            result, fds = call(path, SESSION, "SelectionWrite", GLib.Variant("(u)", (serial,)), "(h)")
            fd = fds.get(result.unpack()[0])
            view = memoryview(offered[mime_type])
            while view:
                view = view[os.write(fd, view):]
            os.close(fd)
        call(path, SESSION, "SelectionWriteDone", GLib.Variant("(ub)", (serial, served)))

    def owner_changed(options):
        offered_now = options.get("mime-types", [])
        if isinstance(offered_now, tuple):  # how this PyGObject unpacks an "as" in a variant
            offered_now = offered_now[0]
        state["types"] = list(offered_now)
        is_owner = options.get("session-is-owner", False)
        if mode == "set" and is_owner and not state["owned"]:
            state["owned"] = True
            print("OWNED", flush=True)
        elif mode == "set" and state["owned"] and not is_owner:
            loop.quit()

    def signal(_connection, _sender, _path, _interface, name, parameters):
        if name == "SelectionTransfer":
            transfer(*parameters.unpack())
        elif name == "SelectionOwnerChanged":
            owner_changed(parameters.unpack()[0])

    bus.signal_subscribe(SERVICE, SESSION, None, path, None, Gio.DBusSignalFlags.NONE, signal)
    call(path, SESSION, "EnableClipboard", GLib.Variant("(a{sv})", ({},)))
    if mode == "set":
        call(path, SESSION, "SetSelection",
             GLib.Variant("(a{sv})", ({"mime-types": GLib.Variant("as", list(offered))},)))
        loop.run()
        return 0
    # Turning the clipboard on tells its owner's types.
    context = GLib.MainContext.default()
    while state["types"] is None:
        context.iteration(True)
    if mode == "types":
        sys.stdout.write("".join(t + "\n" for t in state["types"]))
        return 0
    try:
        result, fds = call(path, SESSION, "SelectionRead", GLib.Variant("(s)", (args[0],)), "(h)")
    except GLib.Error as e:
        print(e.message, file=sys.stderr)
        return 1
    fd = fds.get(result.unpack()[0])
    os.set_blocking(fd, True)  # mutter hands it over non-blocking
    while True:
        chunk = os.read(fd, 65536)
        if not chunk:
            break
        sys.stdout.buffer.write(chunk)
    sys.stdout.flush()
    return 0


if __name__ == "__main__":
    sys.exit(main())
