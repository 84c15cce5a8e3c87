#!/usr/bin/python3
"""A Wayland window that logs the keys it gets, for tests on a Wayland compositor.

    wayland_key_recorder.py --log FILE --app-id ID --title TITLE

Logs "ready" once the window is shown, then one line per key event in the X11 key recorder's
form: "press F5+control+shift" (event, key name, the modifiers held before the event). The app
id lets it stand in for a program the backend knows (e.g. firefox-esr)."""
import argparse
import sys

import gi

gi.require_version("Gdk", "3.0")
gi.require_version("Gtk", "3.0")
from gi.repository import Gdk, GLib, Gtk  # noqa: E402


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--log", required=True)
    parser.add_argument("--app-id", required=True)
    parser.add_argument("--title", required=True)
    args = parser.parse_args()
    # GTK names its Wayland window after the program name.
    GLib.set_prgname(args.app_id)
    log = open(args.log, "a", buffering=1)

    def record(_widget, event):
        name = Gdk.keyval_name(event.keyval) or "?"
        mods = ""
        if event.state & Gdk.ModifierType.CONTROL_MASK:
            mods += "+control"
        if event.state & Gdk.ModifierType.MOD1_MASK:
            mods += "+alt"
        if event.state & Gdk.ModifierType.SHIFT_MASK:
            mods += "+shift"
        kind = "press" if event.type == Gdk.EventType.KEY_PRESS else "release"
        log.write(f"{kind} {name}{mods}\n")
        return True

    window = Gtk.Window(title=args.title)
    window.set_default_size(320, 200)
    window.connect("key-press-event", record)
    window.connect("key-release-event", record)
    window.connect("map-event", lambda *_: log.write("ready\n"))
    window.connect("destroy", Gtk.main_quit)
    window.show_all()
    Gtk.main()
    return 0


if __name__ == "__main__":
    sys.exit(main())
