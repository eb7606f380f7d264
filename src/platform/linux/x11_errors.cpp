/*
 * Counts X protocol errors per connection of our own. Opening a connection adds its entry and, the
 * first time, installs the process-wide handler; closing removes the entry. XErrorScope compares
 * the count at two moments, and one mutex guards the map and the saved handler.
 */
#include "platform/linux/x11_errors.h"

#include <map>
#include <mutex>

namespace talvenor {
namespace {

struct Router {
  std::mutex mu;
  std::map<Display*, unsigned long> errors;  // our connections and their error counts
  XErrorHandler previous = nullptr;
  bool installed = false;
};

Router& router() {
  // Never freed, so the handler can still use it while static objects are being destroyed.
  static Router* r = new Router;
  return *r;
}

int on_x_error(Display* d, XErrorEvent* e) {
  auto& r = router();
  XErrorHandler prev = nullptr;
  {
    std::lock_guard lock(r.mu);
    auto it = r.errors.find(d);
    if (it != r.errors.end()) {
      ++it->second;
      return 0;
    }
    // Copied out so that the earlier handler runs without the mutex held.
    prev = r.previous;
  }
  return prev ? prev(d, e) : 0;
}

}  // namespace

void init_xlib_threads() {
  static const bool done = XInitThreads() != 0;
  (void)done;
}

Display* open_own_display(const char* name) {
  Display* d = XOpenDisplay(name);
  if (!d) return nullptr;
  auto& r = router();
  std::lock_guard lock(r.mu);
  r.errors[d] = 0;
  if (!r.installed) {
    r.previous = XSetErrorHandler(on_x_error);
    r.installed = true;
  }
  return d;
}

void close_own_display(Display* d) {
  if (!d) return;
  XCloseDisplay(d);
  auto& r = router();
  std::lock_guard lock(r.mu);
  r.errors.erase(d);
}

XErrorScope::XErrorScope(Display* d) : d_(d) {
  auto& r = router();
  std::lock_guard lock(r.mu);
  start_ = r.errors[d];
}

bool XErrorScope::failed() {
  // Errors arrive asynchronously, so the count is complete only after a round trip.
  XSync(d_, False);
  auto& r = router();
  std::lock_guard lock(r.mu);
  return r.errors[d_] != start_;
}

}  // namespace talvenor
