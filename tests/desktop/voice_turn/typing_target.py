#!/usr/bin/python3
"""A small GTK window that receives typed text and reports it.

Usage: typing_target.py OUTPUT_FILE [--button] [--lag MS] [--class NAME]
With --button the window also holds a button, which has the keyboard focus instead of the text view.
With --class the window's class is NAME (capitalised: "discord" gives WM_CLASS "discord", "Discord"), as
the application of that name would have.
With --lag the window takes MS milliseconds over every key press, as a busy application does, so keys pile up
in its queue.
Prints "window <xid>" on standard output once the window is mapped, then writes the whole text of its
text view to OUTPUT_FILE (replaced whole) 10 ms after a change, so that a burst of keys costs one write.
The first change after the start also prints "first-change <wall-clock ms>" at once, for latency figures.
"""
import os
import sys
import time

import gi

from gi.repository import GLib  # noqa: E402

# Before GTK starts: the window class (WM_CLASS "typing-target", "Typing-target") comes from the program name.
GLib.set_prgname(sys.argv[sys.argv.index("--class") + 1] if "--class" in sys.argv[2:] else "typing-target")
gi.require_version("Gtk", "3.0")
gi.require_version("GdkX11", "3.0")
from gi.repository import GdkX11, Gtk  # noqa: E402,F401

out_path = sys.argv[1]


pending = [False]
first_seen = [False]


def report_later(buffer):
    if not first_seen[0] and buffer.get_char_count() > 0:
        first_seen[0] = True
        try:
            print("first-change %.3f" % (time.time() * 1000), flush=True)
        except OSError:
            pass  # a starter that read only the window line may have closed the pipe
    if not pending[0]:
        pending[0] = True
        GLib.timeout_add(10, report, buffer)


def report(buffer):
    pending[0] = False
    text = buffer.get_text(buffer.get_start_iter(), buffer.get_end_iter(), True)
    tmp = out_path + ".tmp"
    with open(tmp, "w", encoding="utf-8") as f:
        f.write(text)
    os.replace(tmp, out_path)
    return False


focus_button = "--button" in sys.argv[2:]
lag_ms = int(sys.argv[sys.argv.index("--lag") + 1]) if "--lag" in sys.argv[2:] else 0
win = Gtk.Window(title="Typing target ✓")
win.set_default_size(640, 360)
view = Gtk.TextView()
view.get_buffer().connect("changed", report_later)
if lag_ms:
    view.connect("key-press-event", lambda _v, _e: time.sleep(lag_ms / 1000.0) or False)
button = None
if focus_button:
    box = Gtk.Box(orientation=Gtk.Orientation.VERTICAL)
    button = Gtk.Button(label="Send")
    box.pack_start(button, False, False, 0)
    box.pack_start(view, True, True, 0)
    win.add(box)
else:
    win.add(view)
win.connect("destroy", Gtk.main_quit)


def on_map(_w, _e):
    print("window 0x%x" % win.get_window().get_xid(), flush=True)
    return False


win.connect("map-event", on_map)
report(view.get_buffer())
win.show_all()
(button or view).grab_focus()
Gtk.main()
