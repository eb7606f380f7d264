#!/usr/bin/python3
"""A small GTK window whose text boxes the context-capture tests read.

Usage: context_target.py [--no-primary]
Prints "window <xid>" once the window is mapped, then takes one command per line on standard input and
answers "ok" (or "error ...") on standard output:
  set WIDGET CARET SEL_START SEL_END TEXT   put TEXT (\\n for line breaks) into WIDGET ("entry", "view" or
                                            "password"), focus it, put the caret at CARET and select
                                            [SEL_START, SEL_END) when they differ (offsets in characters)
With --no-primary the text view does not offer its selection as the PRIMARY selection.
"""
import sys

import gi

from gi.repository import GLib  # noqa: E402

GLib.set_prgname("context-target")
gi.require_version("Gtk", "3.0")
gi.require_version("Gdk", "3.0")
gi.require_version("GdkX11", "3.0")
from gi.repository import Gdk, GdkX11, Gtk  # noqa: E402,F401

no_primary = "--no-primary" in sys.argv[1:]

win = Gtk.Window(title="Context target")
win.set_default_size(640, 360)
box = Gtk.Box(orientation=Gtk.Orientation.VERTICAL, spacing=6)
entry = Gtk.Entry()
password = Gtk.Entry()
password.set_visibility(False)
view = Gtk.TextView()
view.set_size_request(-1, 200)
box.pack_start(entry, False, False, 0)
box.pack_start(password, False, False, 0)
box.pack_start(view, True, True, 0)
win.add(box)
win.connect("destroy", Gtk.main_quit)


def on_map(_w, _e):
    if no_primary:
        view.get_buffer().remove_selection_clipboard(Gtk.Clipboard.get(Gdk.SELECTION_PRIMARY))
    print("window 0x%x" % win.get_window().get_xid(), flush=True)
    return False


def apply(widget, caret, start, end, text):
    if widget in ("entry", "password"):
        w = entry if widget == "entry" else password
        w.set_text(text)
        w.grab_focus()
        if start != end:
            w.select_region(start, end)
        else:
            w.select_region(caret, caret)
            w.set_position(caret)
    elif widget == "view":
        buf = view.get_buffer()
        buf.set_text(text)
        view.grab_focus()
        if start != end:
            buf.select_range(buf.get_iter_at_offset(end), buf.get_iter_at_offset(start))
        else:
            buf.place_cursor(buf.get_iter_at_offset(caret))
    else:
        raise ValueError("unknown widget " + widget)


def on_line(source, _cond):
    line = source.readline()
    if not line:
        Gtk.main_quit()
        return False
    parts = line.rstrip("\n").split(" ", 5)
    try:
        if parts[0] == "set":
            apply(parts[1], int(parts[2]), int(parts[3]), int(parts[4]),
                  parts[5].replace("\\n", "\n") if len(parts) > 5 else "")
            print("ok", flush=True)
        else:
            print("error unknown command", flush=True)
    except Exception as e:  # the test reads the reason
        print("error %s" % e, flush=True)
    return True


GLib.io_add_watch(sys.stdin, GLib.IO_IN | GLib.IO_HUP, on_line)
win.connect("map-event", on_map)
win.show_all()
Gtk.main()
