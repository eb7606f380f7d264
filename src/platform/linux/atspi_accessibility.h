#pragma once
#include <chrono>
#include <memory>

#include "platform/accessibility.h"

namespace talvenor {

struct AtspiOptions {
  std::chrono::milliseconds call_timeout{800};   // one D-Bus call to an application
  std::chrono::milliseconds read_limit{1500};    // one whole read (the walk to the focused node included)
  std::chrono::milliseconds answer_wait{3000};   // how long a caller waits for the worker's answer
};

// The focused element through AT-SPI. libatspi is not thread-safe: one worker thread, started on first use,
// owns every AT-SPI call and serves the callers' requests in order; a request whose caller stopped waiting
// is skipped. The application is found by the foreground window's process id. Without an accessibility bus
// every read answers none (libatspi would end the process when initialised without one).
std::shared_ptr<AccessibilitySource> make_atspi_accessibility_source(AtspiOptions options = {});

}  // namespace talvenor
