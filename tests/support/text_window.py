#!/usr/bin/python3
# A GTK text window for the tests on X11 and Wayland: a real application that pastes with Ctrl+V,
# copies with Ctrl+C and replaces its selection on paste. Prints "WINDOW <xid>" once it is shown
# (xid 0 under GDK's Wayland backend), "FOCUSED" whenever it gets the keyboard focus, and
# "TEXT <json string>" whenever its text changes. A line "CLEAR" on its input empties it.
#
#   text_window.py --title TITLE [--text INITIAL] [--select-all]     (GDK_BACKEND=x11 or wayland)
import argparse
import json
import sys

import gi

gi.require_version("Gtk", "3.0")
gi.require_version("GdkX11", "3.0")
from gi.repository import GdkX11, GLib, Gtk  # noqa: E402,F401


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--title", required=True)
    parser.add_argument("--text", default="")
    parser.add_argument("--select-all", action="store_true")
    args = parser.parse_args()

    window = Gtk.Window(title=args.title)
    window.set_default_size(400, 300)
    view = Gtk.TextView()
    buffer = view.get_buffer()
    buffer.set_text(args.text)
    window.add(view)
    window.connect("destroy", Gtk.main_quit)

    def changed(_):
        start, end = buffer.get_bounds()
        print("TEXT " + json.dumps(buffer.get_text(start, end, True)), flush=True)

    buffer.connect("changed", changed)

    def shown(*_):
        view.grab_focus()
        if args.select_all:
            start, end = buffer.get_bounds()
            buffer.select_range(start, end)
        shown_window = window.get_window()
        xid = shown_window.get_xid() if isinstance(shown_window, GdkX11.X11Window) else 0
        print("WINDOW %d" % xid, flush=True)
        return False

    def focused(*_):
        print("FOCUSED", flush=True)
        return False

    def command(source, _condition):
        line = sys.stdin.readline()
        if not line:
            return False
        if line.strip() == "CLEAR":
            buffer.set_text("")
        return True

    GLib.io_add_watch(sys.stdin, GLib.IO_IN | GLib.IO_HUP, command)
    window.connect("map-event", shown)
    view.connect("focus-in-event", focused)
    window.show_all()
    Gtk.main()


if __name__ == "__main__":
    sys.exit(main())
