#!/usr/bin/env python3
"""Another X client that holds a chord: grabs Control + the key of KEYSYM (a number, e.g. 0x65 for 'e') on the
root window, prints "grabbed" once the server has it, and keeps it for SECONDS (default 120) or until killed."""
import ctypes
import sys
import time

keysym = int(sys.argv[1], 0)
seconds = float(sys.argv[2]) if len(sys.argv) > 2 else 120
x = ctypes.CDLL("libX11.so.6")
x.XOpenDisplay.restype = ctypes.c_void_p
x.XDefaultRootWindow.argtypes = [ctypes.c_void_p]
x.XDefaultRootWindow.restype = ctypes.c_ulong
x.XKeysymToKeycode.argtypes = [ctypes.c_void_p, ctypes.c_ulong]
x.XKeysymToKeycode.restype = ctypes.c_ubyte
x.XGrabKey.argtypes = [ctypes.c_void_p, ctypes.c_int, ctypes.c_uint, ctypes.c_ulong, ctypes.c_int, ctypes.c_int, ctypes.c_int]
x.XSync.argtypes = [ctypes.c_void_p, ctypes.c_int]
d = x.XOpenDisplay(None)
if not d:
    sys.exit("no display")
CONTROL_MASK, GRAB_MODE_ASYNC = 4, 1
x.XGrabKey(d, x.XKeysymToKeycode(d, keysym), CONTROL_MASK, x.XDefaultRootWindow(d), 0, GRAB_MODE_ASYNC, GRAB_MODE_ASYNC)
x.XSync(d, 0)
print("grabbed", flush=True)
time.sleep(seconds)
