#pragma once
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "lib/result.h"
#include "lib/state_registry.h"

namespace talvenor {

using json = nlohmann::json;
struct AppContext;

// The monitor a point or window is on, physical pixels.
struct MonitorInfo {
  int x = 0, y = 0, width = 0, height = 0;              // whole monitor
  int work_x = 0, work_y = 0, work_width = 0, work_height = 0;  // without panels
  double scale = 1.0;
  bool primary = false;
  // The desktop's text scaling (its font resolution over 96 dpi): 1 when the desktop sets none.
  double text_scale = 1.0;
};

// An image in memory: 8-bit RGBA rows, width * 4 bytes each.
struct IconImage {
  int width = 0, height = 0;
  std::vector<unsigned char> rgba;
  bool empty() const { return width <= 0 || height <= 0 || rgba.size() < static_cast<size_t>(width) * height * 4; }
};

// A top-level window of the application with its web view. Every method runs on the main thread.
struct Window {
  virtual ~Window() = default;
  virtual std::string label() const = 0;
  virtual void show() = 0;
  virtual void hide() = 0;
  virtual bool is_visible() const = 0;
  virtual void set_focus() = 0;
  virtual void unminimize() = 0;
  virtual void minimize() = 0;                      // to the taskbar (iconified)
  virtual bool is_minimized() const = 0;
  virtual bool is_fullscreen() const = 0;
  virtual void set_fullscreen(bool on) = 0;
  virtual void set_decorations(bool on) = 0;
  virtual void set_always_on_top(bool on) = 0;
  virtual void set_ignore_cursor_events(bool ignore) = 0;
  // Only these rectangles (physical pixels, window coordinates) take pointer input; empty list: none.
  struct Rect {
    int x = 0, y = 0, width = 0, height = 0;
    bool operator==(const Rect&) const = default;
  };
  virtual void set_input_region(const std::vector<Rect>& rects) = 0;
  // The parts (physical pixels, window coordinates) that still take pointer input while the window ignores
  // cursor events; empty (the default): none. Where the platform reports pointer warps (see
  // `AppHandle::reports_pointer_warps`), it learns of a pointer entering or leaving them this way.
  virtual void set_click_through_region(const std::vector<Rect>& rects) {}
  virtual void set_position(int x, int y) = 0;      // physical pixels
  virtual void set_size(int width, int height) = 0; // physical pixels (outer size for decorated windows)
  virtual Rect outer_rect() const = 0;              // physical pixels
  virtual Rect inner_rect() const = 0;              // client area, physical pixels
  virtual double scale_factor() const = 0;
  // The native window id (the X11 window of the top level; the window is realized on demand); 0 when the
  // display has none.
  virtual std::uintptr_t native_handle() = 0;
  // The monitor the window is on; none when the window is not realized or the display cannot tell.
  virtual std::optional<MonitorInfo> current_monitor() const = 0;
  // Puts the window above its siblings (override-redirect windows are stacked by us, not a window manager).
  virtual void raise() = 0;
  // From now on calls `covered` (main thread) soon after another window is shown or stacked above this
  // one, at most about four times a second. False when the platform cannot tell.
  virtual bool watch_covering(std::function<void()> covered) { return false; }
  virtual void reload() = 0;                        // reload the web view's page
  // The smallest inner size (logical pixels) and a fixed width:height ratio of the inner size (0: free),
  // enforced by the window system while the user resizes.
  virtual void set_size_constraints(int min_width, int min_height, double aspect) = 0;
  virtual void maximize() = 0;
  virtual bool is_decorated() const = 0;
  virtual void set_icon(const IconImage& image) = 0;
  // Runs a script in the page without waiting for it; fails when the window has no page.
  virtual Result<void> eval_script(const std::string& script) = 0;
  virtual void close() = 0;                         // a close request: runs the window-event handler
  virtual void destroy() = 0;                       // closes without asking
};

// Events of a window that the application core reacts to.
struct WindowEvent {
  // PageGone: the page the window showed is gone (its web process ended, or another page began to load).
  enum class Kind { CloseRequested, ScaleChanged, Focused, Destroyed, PageGone };
  Kind kind;
  std::string label;
  bool prevent_close = false;  // set by a CloseRequested handler to keep the window
};


using ListenerId = std::uint64_t;

// A point in physical pixels.
struct PixelPoint {
  int x = 0, y = 0;
  bool operator==(const PixelPoint&) const = default;
};

// The application handle: the one road from subsystem code to the desktop shell. Methods marked
// "any thread" may be called from workers; everything else runs on the main thread.
struct AppHandle {
  virtual ~AppHandle() = default;

  // Events to the pages (and to native listeners of that event). Any thread.
  virtual void emit(std::string_view event, const json& payload) = 0;
  virtual void emit_to(std::string_view label, std::string_view event, const json& payload) = 0;
  // Native listeners for events, whether emitted by a page or by native code. Any thread; the handler
  // runs on the main thread.
  virtual ListenerId listen(std::string_view event, std::function<void(const json&)> handler) = 0;
  virtual void unlisten(ListenerId id) = 0;

  // Runs `fn` on the main thread, later. Any thread.
  virtual void run_on_main(std::function<void()> fn) = 0;

  // Windows by label; null when absent. Main thread.
  virtual Window* window(std::string_view label) = 0;
  // The labels of the open windows, in the order they were created. Main thread.
  virtual std::vector<std::string> window_labels() = 0;
  virtual std::vector<MonitorInfo> monitors() = 0;

  // The pointer's position on the screen, physical pixels; none when it cannot be read. Any thread.
  virtual std::optional<PixelPoint> cursor_position() = 0;
  // The pointer on the screen and in the coordinates of the native window `handle` (see
  // `Window::native_handle`; `client` none when that window is gone), read together; none when the pointer
  // cannot be read. Any thread.
  struct PointerInWindow {
    PixelPoint screen;
    std::optional<PixelPoint> client;
  };
  virtual std::optional<PointerInWindow> pointer_in_window(std::uintptr_t handle) = 0;
  // For a caller of `pointer_in_window` that skips some rounds: drops whatever the platform has noted
  // about the pointer meanwhile (the next call asks afresh) without asking anything. Any thread.
  virtual void forget_pointer() {}
  // Waits up to `timeout` for a sign that the answer of `pointer_in_window` may have changed: the pointer
  // or that window moved, or `wake_pointer_wait` was called. Platforms that cannot tell just wait. Any
  // thread (one waiter).
  virtual void wait_pointer_change(std::chrono::milliseconds timeout) { std::this_thread::sleep_for(timeout); }
  // Waits up to `timeout` for `wake_pointer_wait` alone: pointer motion does not end this wait. Platforms
  // that cannot tell just wait. Any thread (one waiter).
  virtual void wait_pointer_wake(std::chrono::milliseconds timeout) { std::this_thread::sleep_for(timeout); }
  virtual void wake_pointer_wait() {}
  // True when `wait_pointer_change` also ends for a pointer moved by a program (a warp makes no device
  // motion): onto or off the part of the watched window that takes input (for a window that ignores
  // cursor events, its click-through region) and within that part. Otherwise a resting pointer must be
  // read again now and then. Any thread.
  virtual bool reports_pointer_warps() { return false; }

  // Leaves the event loop with `code` after the exit event. Any thread.
  virtual void exit(int code) = 0;
  // Leaves the event loop (exit event included) and starts the program again with the same arguments.
  virtual void restart() = 0;
  // Leaves the event loop (exit event included) and replaces this process with the program file recorded
  // at start-up, same arguments and same process id (after a self-update). Platforms that cannot start
  // the new program in place restart it.
  virtual void restart_in_place() { restart(); }

  // Calls `changed` (main thread) whenever an entry of folder `dir` is created, changed or removed, also
  // when the folder itself is created or removed later. Main thread. False when the platform cannot watch:
  // the caller then has to look again by itself.
  virtual bool watch_folder(const std::filesystem::path& dir, std::function<void()> changed) { return false; }

  // Opens `url` in the user's default browser (the desktop's handler for the scheme). Returns the
  // empty text on success, else the system's error text. Any thread.
  virtual std::string open_in_browser(std::string_view url) { return "opening addresses is not available"; }

  virtual StateRegistry& states() = 0;
  virtual const AppContext& context() const = 0;

  // Convenience: a registered state object, or null.
  template <class T>
  std::shared_ptr<T> state() {
    return states().try_get<T>();
  }
};

}  // namespace talvenor
