#pragma once
// X protocol errors on our own X connections are recorded instead of ending the process (Xlib's default);
// errors on any other connection (GDK's) go on to the handler that was installed before.
#include <X11/Xlib.h>

namespace talvenor {

// Makes Xlib safe for several threads. Must come before the first Xlib call of the process: the program
// calls it first thing in main(), since worker threads (the overlay's pointer poll, the key state, the
// typing thread) use connections of their own.
void init_xlib_threads();

// Opens a connection of our own to `name` ($DISPLAY when null) whose errors are recorded; null when the
// display cannot be opened.
Display* open_own_display(const char* name = nullptr);
void close_own_display(Display* d);

// Counts errors of one connection during a scope. The scope syncs with the server before it answers.
class XErrorScope {
 public:
  explicit XErrorScope(Display* d);
  bool failed();  // XSync, then: did any request fail since the scope began?
 private:
  Display* d_;
  unsigned long start_;
};

}  // namespace talvenor
