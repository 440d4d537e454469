#!/usr/bin/python3
# A GTK text window on Wayland for the sway tests: a real client that pastes with Ctrl+V. Prints
# "FOCUSED" once it has the keyboard focus, then "TEXT <json string>" whenever its text changes.
#
#   text_window.py --title TITLE      (run with GDK_BACKEND=wayland)
import argparse
import json
import sys

import gi

gi.require_version("Gtk", "3.0")
from gi.repository import Gtk  # noqa: E402


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--title", required=True)
    args = parser.parse_args()

    window = Gtk.Window(title=args.title)
    window.set_default_size(400, 300)
    view = Gtk.TextView()
    buffer = view.get_buffer()
    window.add(view)
    window.connect("destroy", Gtk.main_quit)

    def changed(_):
        start, end = buffer.get_bounds()
        print("TEXT " + json.dumps(buffer.get_text(start, end, True)), flush=True)

    buffer.connect("changed", changed)

    def focused(*_):
        print("FOCUSED", flush=True)
        return False

    view.connect("focus-in-event", focused)
    window.show_all()
    view.grab_focus()
    Gtk.main()


if __name__ == "__main__":
    sys.exit(main())
