#pragma once
// Giving a test window the X input focus, for the desktop tests' target windows and the benchmarks.
#include <X11/Xlib.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

namespace talvenor::testing {

// True when the window (or one inside it) has the input focus.
inline bool has_focus(Display* d, unsigned long xid) {
  ::Window focus = None;
  int revert = 0;
  XGetInputFocus(d, &focus, &revert);
  for (::Window w = focus; w != None && w != PointerRoot;) {
    if (w == xid) return true;
    ::Window root = None, parent = None, *children = nullptr;
    unsigned int n = 0;
    if (!XQueryTree(d, w, &root, &parent, &children, &n)) return false;
    if (children) XFree(children);
    if (w == root) return false;
    w = parent;
  }
  return false;
}

// Activates the window and waits until it really has the input focus (a new window under a window
// manager is not always focused, and the active-window property can be right while focus is elsewhere).
inline bool focus_window(Display* d, unsigned long xid, std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
  const std::string id = std::to_string(xid);
  const auto end = std::chrono::steady_clock::now() + timeout;
  for (int round = 0; std::chrono::steady_clock::now() < end; ++round) {
    std::system(("timeout 5 xdotool windowactivate " + id + " >/dev/null 2>&1").c_str());
    if (round > 0) std::system(("timeout 5 xdotool windowfocus " + id + " >/dev/null 2>&1").c_str());
    for (int i = 0; i < 10; ++i) {
      if (has_focus(d, xid)) {
        if (round > 0) std::fprintf(stderr, "[target] focused after %d activation rounds\n", round + 1);
        return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }
  return false;
}

}  // namespace talvenor::testing
