#!/usr/bin/env python3
"""A plain window under the overlay for the click-through test: one solid colour over the whole screen;
every button press is appended to the log file given as the first argument as "x y"."""
import sys

import gi

gi.require_version("Gtk", "3.0")
gi.require_version("Gdk", "3.0")
from gi.repository import Gdk, Gtk  # noqa: E402

log_path = sys.argv[1]
win = Gtk.Window(title="below-window")
win.set_decorated(False)
screen = Gdk.Screen.get_default()
win.move(0, 0)
win.set_default_size(screen.get_width(), screen.get_height())
win.add_events(Gdk.EventMask.BUTTON_PRESS_MASK)


def press(_w, ev):
    with open(log_path, "a") as f:
        f.write(f"{int(ev.x_root)} {int(ev.y_root)}\n")
    return True


css = Gtk.CssProvider()
css.load_from_data(b"window { background-color: #3366cc; }")
Gtk.StyleContext.add_provider_for_screen(screen, css, Gtk.STYLE_PROVIDER_PRIORITY_USER)
win.connect("button-press-event", press)
win.connect("destroy", Gtk.main_quit)
win.show_all()
print("ready", flush=True)
Gtk.main()
