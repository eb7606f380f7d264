/*
 * Stands in for the application and its windows without a real desktop: requests change plain
 * fields that a test can set beforehand and read afterwards. Code under test reaches a FakeWindow
 * through the app's label lookup, while the test keeps the reference that add_window returned.
 * Events and main-thread jobs pass through private, locked state; the window map and most other
 * public fields are plain data with no lock of their own.
 */
#pragma once
// A test double of the desktop shell: records emitted events, runs main-thread jobs on demand and
// holds fake windows.
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "config/app_config.h"
#include "platform/app.h"

namespace talvenor::testing {

// Setters store the new state and append a word to `ops`, so a test can check both the result and
// the sequence. Getters just return the fields. A window starts hidden, unfocused and decorated.
struct FakeWindow : Window {
  std::string name;
  bool visible = false, focused = false, minimized = false, fullscreen = false, decorated = true;
  bool always_on_top = false, ignore_cursor = false, closed = false, destroyed = false;
  int reloads = 0;
  Rect outer{0, 0, 864, 540}, inner{0, 0, 864, 540};
  double scale = 1.0;
  std::vector<Rect> input_region;
  // All windows start with the same handle. A test that gives several windows their own origins
  // through set_window_origin must first give them different handles.
  std::uintptr_t handle = 0x4a00001;
  std::optional<MonitorInfo> monitor;  // none: the window does not know its monitor
  std::vector<std::string> ops;  // every operation in order
  explicit FakeWindow(std::string label) : name(std::move(label)) {}
  std::string label() const override { return name; }
  void show() override { visible = true; ops.push_back("show"); }
  // Hiding leaves `focused` as it was; no setter here clears that flag.
  void hide() override { visible = false; ops.push_back("hide"); }
  bool is_visible() const override { return visible; }
  void set_focus() override { focused = true; ops.push_back("set_focus"); }
  void unminimize() override { minimized = false; ops.push_back("unminimize"); }
  void minimize() override { minimized = true; ops.push_back("minimize"); }
  bool is_minimized() const override { return minimized; }
  bool is_fullscreen() const override { return fullscreen; }
  void set_fullscreen(bool on) override { fullscreen = on; ops.push_back(on ? "fullscreen" : "unfullscreen"); }
  void set_decorations(bool on) override { decorated = on; ops.push_back(on ? "decorations" : "no_decorations"); }
  void set_always_on_top(bool on) override { always_on_top = on; ops.push_back(on ? "top" : "not_top"); }
  void set_ignore_cursor_events(bool ig) override { ignore_cursor = ig; ops.push_back(ig ? "ignore" : "receive"); }
  void set_input_region(const std::vector<Rect>& r) override { input_region = r; ops.push_back("input_region"); }
  // Moving and resizing change `outer` alone. A test that needs a matching inner rectangle sets
  // `inner` itself.
  void set_position(int x, int y) override { outer.x = x; outer.y = y; ops.push_back("move"); }
  void set_size(int w, int h) override { outer.width = w; outer.height = h; ops.push_back("resize"); }
  Rect outer_rect() const override { return outer; }
  Rect inner_rect() const override { return inner; }
  double scale_factor() const override { return scale; }
  std::uintptr_t native_handle() override { return handle; }
  std::optional<MonitorInfo> current_monitor() const override { return monitor; }
  void raise() override { ops.push_back("raise"); }
  void reload() override { ++reloads; ops.push_back("reload"); }
  int min_width = 0, min_height = 0;
  double aspect = 0;
  bool maximized = false;
  IconImage icon;
  std::vector<std::string> scripts;
  bool fail_scripts = false;
  void set_size_constraints(int w, int h, double a) override {
    min_width = w; min_height = h; aspect = a; ops.push_back("size_constraints");
  }
  void maximize() override { maximized = true; ops.push_back("maximize"); }
  bool is_decorated() const override { return decorated; }
  void set_icon(const IconImage& image) override { icon = image; ops.push_back("icon"); }
  // A failing call leaves no trace in `scripts` or `ops`, so both list just the scripts that were
  // accepted.
  Result<void> eval_script(const std::string& script) override {
    if (fail_scripts) return fail("the window has no web view");
    scripts.push_back(script);
    ops.push_back("eval");
    return {};
  }
  // Closing and destroying set separate flags and leave the object alive in the app's `windows`,
  // so a test can still inspect it afterwards.
  void close() override { closed = true; ops.push_back("close"); }
  void destroy() override { destroyed = true; ops.push_back("destroy"); }
};

// One recorded emission. The payload is stored as its own json value, so a test can compare it
// after the emitting code has finished.
struct EmittedEvent {
  std::string target;  // empty: every window
  std::string name;
  json payload;
};

// Owns the fake windows and everything recorded about them. Pointers from window() and references
// from add_window stay valid until that label is added again or its entry is erased.
class FakeApp : public AppHandle {
 public:
  FakeApp();
  // Events
  void emit(std::string_view event, const json& payload) override;
  void emit_to(std::string_view label, std::string_view event, const json& payload) override;
  ListenerId listen(std::string_view event, std::function<void(const json&)> handler) override;
  void unlisten(ListenerId id) override;
  // How many listeners the event has now.
  std::size_t listener_count(std::string_view event) const;
  // Main thread: jobs are queued; `run_main_jobs` runs them (tests call it).
  void run_on_main(std::function<void()> fn) override;
  std::size_t run_main_jobs();
  Window* window(std::string_view label) override;
  std::vector<std::string> window_labels() override;
  // Returns a copy of `monitor_list`, so changing the list affects later calls and not a result
  // already taken.
  std::vector<MonitorInfo> monitors() override { return monitor_list; }
  std::optional<PixelPoint> cursor_position() override;
  std::optional<PointerInWindow> pointer_in_window(std::uintptr_t handle) override;
  // The pointer (none: unreadable) and the screen origin of each native window, for the two calls above.
  void set_cursor(std::optional<PixelPoint> p);
  void set_window_origin(std::uintptr_t handle, PixelPoint origin);
  // Just stores the code; the test process goes on. `exit_code` stays empty until this is called,
  // which tells exit(0) from no exit at all.
  void exit(int code) override;
  void restart() override { restarted = true; }
  // Records the address and hands it to `browser` (a test's fake browser) when set; its reply is the
  // error text ("" for success).
  std::string open_in_browser(std::string_view url) override {
    {
      // The lock covers the recording alone. It is released before `browser` runs, so the fake
      // browser may lock `opened_mu` itself to look at the list.
      std::lock_guard lock(opened_mu);
      opened_urls.emplace_back(url);
    }
    return browser ? browser(std::string(url)) : std::string();
  }
  StateRegistry& states() override { return registry; }
  const AppContext& context() const override { return ctx; }

  FakeWindow& add_window(const std::string& label);
  std::vector<EmittedEvent> events() const;
  std::vector<std::string> event_names() const;
  void clear_events();

  StateRegistry registry;
  AppContext ctx;
  std::function<std::string(const std::string&)> browser;
  std::mutex opened_mu;
  std::vector<std::string> opened_urls;
  // The transparent comparator lets window() search by string_view without building a string.
  std::map<std::string, std::unique_ptr<FakeWindow>, std::less<>> windows;
  // Needed because the map sorts by label: adding "main" and then "about" gives "about", "main" in
  // the map but "main", "about" here.
  std::vector<std::string> window_order;  // labels in the order add_window created them
  std::vector<MonitorInfo> monitor_list{MonitorInfo{0, 0, 1920, 1080, 0, 0, 1920, 1040, 1.0, true}};
  std::optional<int> exit_code;
  bool restarted = false;

 private:
  // Guards the private members below. It is mutable so that const readers such as events() can
  // lock it, and it is not recursive, so no callback may run while it is held.
  mutable std::mutex mu_;
  std::vector<EmittedEvent> events_;
  std::deque<std::function<void()>> jobs_;
  std::map<ListenerId, std::pair<std::string, std::function<void(const json&)>>> listeners_;
  ListenerId next_ = 0;
  std::optional<PixelPoint> cursor_;
  std::map<std::uintptr_t, PixelPoint> origins_;
};

}  // namespace talvenor::testing
