#pragma once
#include <chrono>
#include <memory>

#include "platform/accessibility.h"

namespace talvenor {

struct AtspiOptions {
  std::chrono::milliseconds call_timeout{800};   // one D-Bus call to an application
  std::chrono::milliseconds read_limit{1500};    // one whole read (the walk to the focused node included)
  std::chrono::milliseconds answer_wait{3000};   // how long a caller waits for the worker's answer
  bool application_search = true;  // ask the application for its focused node where it can search its tree
  // Read windows of this process too. Off in the program: their tree is served by its own main loop, which
  // a read would keep busy (a web view's tree goes on to the web process) while it should handle the hotkey.
  bool read_own_windows = false;
};

// The focused element through AT-SPI's D-Bus protocol. One worker thread per process, started with the first
// source, owns a private connection to the accessibility bus (never GTK's shared one, so no read waits on
// the program's main loop) and serves the callers' requests in order; a request whose caller stopped waiting
// is skipped. Every call has its own timeout. The application is found by the foreground window's process
// id. Without an accessibility bus every read answers none (and the connection is tried again later).
std::shared_ptr<AccessibilitySource> make_atspi_accessibility_source(AtspiOptions options = {});

}  // namespace talvenor
