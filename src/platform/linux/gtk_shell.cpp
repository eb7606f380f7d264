// The desktop shell on GTK 3 and WebKitGTK 4.1: the main loop, the windows with their web views, the
// app:// scheme that serves the embedded front end, the command bridge and the event bus.
#include <gdk/gdkx.h>
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/random.h>
#include <unistd.h>
#include <webkit2/webkit2.h>
#include <X11/extensions/XInput2.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include <fmt/format.h>

#include "config/asset_table.h"
#include "lib/log.h"
#include "lib/runtime.h"
#include "platform/external_window.h"
#include "platform/linux/gtk_shell.h"
#include "platform/linux/executable_path.h"
#include "platform/linux/main_thread_owned.h"
#include "platform/linux/x11_errors.h"
#include "platform/record_events.h"
#include "platform/shell.h"
#include "lib/app_paths.h"

namespace talvenor {
namespace {

// How the web process watches its own memory. Every `check_seconds` it weighs its footprint (the private
// dirty memory of its anonymous mappings, heap and stacks) against fractions of `limit_mb`: from the
// conservative one up it frees caches, from the strict one up it also drops compiled scripts, the page
// caches and runs a full garbage collection. Each check reads all of /proc/self/smaps (1.7 MB of text for
// our process, about 40 ms of CPU); a strict release costs about as much again.
struct WebMemoryWatch {
  // WebKit's default is 30 s, which was a third of the web process's idle CPU. Every 5 minutes costs
  // under 0.03 % of a core with a release, and a machine short of memory still tells the web process at
  // once through WebKit's system-wide monitor.
  double check_seconds = 300;
  // Only the scale of the thresholds below (WebKit's default is the machine's memory, up to 3 GB, whose
  // fractions our pages never reach, so nothing was ever freed).
  unsigned limit_mb = 100;
  // Our two pages signed in weigh 75-85 MB right after loading, and 57-61 MB once strict releases have run
  // (sometimes the first one, sometimes after a few), where they stay at rest. The strict threshold sits
  // between the two: pages that grew with use are released at the next check, pages at rest are left
  // alone (no check repeats a release that frees nothing).
  double strict = 0.64;
  // Just below: between the two only caches are freed, which costs less than a strict release.
  double conservative = 0.62;
  // Never killed: a killed web process is a lost page (0 = off, WebKit's default).
  double kill = 0;
};

// A number from a test-only environment variable, or nothing when it is unset, not a number or outside
// [lo, hi].
std::optional<double> test_env_number(const char* name, double lo, double hi) {
  const char* s = g_getenv(name);
  if (!s) return std::nullopt;
  char* end = nullptr;
  const double v = std::strtod(s, &end);
  if (end == s || *end != '\0' || !(v >= lo && v <= hi)) return std::nullopt;
  return v;
}

// Tests can shorten the check interval (TALVENOR_TEST_WEB_MEMORY_CHECK_SECONDS), so that a release comes
// within a test's time, and lower the limit (TALVENOR_TEST_WEB_MEMORY_LIMIT_MB), so that every check
// makes a strict release whatever the pages weigh at that moment.
WebMemoryWatch web_memory_watch() {
  WebMemoryWatch w;
  if (auto v = test_env_number("TALVENOR_TEST_WEB_MEMORY_CHECK_SECONDS", 1, 86400)) w.check_seconds = *v;
  if (auto v = test_env_number("TALVENOR_TEST_WEB_MEMORY_LIMIT_MB", 10, w.limit_mb)) w.limit_mb = static_cast<unsigned>(*v);
  return w;
}

class GtkApp;

// Runs a closure on the main loop.
struct MainJob {
  std::function<void()> fn;
};
gboolean run_main_job(gpointer data) {
  std::unique_ptr<MainJob> job(static_cast<MainJob*>(data));
  try {
    job->fn();
  } catch (const std::exception& e) {
    log_err(std::string("[Talvenor] main-thread job failed: ") + e.what());
  }
  return G_SOURCE_REMOVE;
}

// A GDK monitor in physical pixels (GDK reports logical ones and an integer scale).
MonitorInfo monitor_info(GdkDisplay* d, GdkMonitor* m) {
  GdkRectangle g, wa;
  gdk_monitor_get_geometry(m, &g);
  gdk_monitor_get_workarea(m, &wa);
  int s = gdk_monitor_get_scale_factor(m);
  GdkMonitor* primary = gdk_display_get_primary_monitor(d);
  bool is_primary = m == primary || (!primary && gdk_display_get_monitor(d, 0) == m);
  MonitorInfo info{g.x * s, g.y * s, g.width * s, g.height * s, wa.x * s, wa.y * s, wa.width * s,
                   wa.height * s, static_cast<double>(s), is_primary};
  // GTK's font resolution follows the settings daemon's Xft/DPI (GNOME's text scaling factor and the
  // like) or, without one, the Xft.dpi resource; it is 1024 x dots per inch, per logical pixel.
  gint xft_dpi = -1;
  if (GtkSettings* settings = gtk_settings_get_for_screen(gdk_display_get_default_screen(d)))
    g_object_get(settings, "gtk-xft-dpi", &xft_dpi, nullptr);
  if (xft_dpi > 0) info.text_scale = xft_dpi / 1024.0 / 96.0;
  return info;
}

class GtkWindowImpl final : public Window {
 public:
  GtkWindowImpl(GtkApp* app, std::string label, GtkWidget* win, WebKitWebView* view)
      : app_(app), label_(std::move(label)), win_(win), view_(view) {}
  std::string label() const override { return label_; }
  void show() override { gtk_widget_show_all(win_); }
  void hide() override { gtk_widget_hide(win_); }
  bool is_visible() const override { return gtk_widget_get_visible(win_); }
  void set_focus() override {
    gtk_window_present(GTK_WINDOW(win_));
    gtk_widget_grab_focus(GTK_WIDGET(view_));
  }
  void unminimize() override { gtk_window_deiconify(GTK_WINDOW(win_)); }
  void minimize() override { gtk_window_iconify(GTK_WINDOW(win_)); }
  bool is_minimized() const override {
    GdkWindow* w = gtk_widget_get_window(win_);
    return w && (gdk_window_get_state(w) & GDK_WINDOW_STATE_ICONIFIED);
  }
  bool is_fullscreen() const override {
    GdkWindow* w = gtk_widget_get_window(win_);
    return w && (gdk_window_get_state(w) & GDK_WINDOW_STATE_FULLSCREEN);
  }
  void set_fullscreen(bool on) override {
    if (on) gtk_window_fullscreen(GTK_WINDOW(win_)); else gtk_window_unfullscreen(GTK_WINDOW(win_));
  }
  void set_decorations(bool on) override { gtk_window_set_decorated(GTK_WINDOW(win_), on); }
  void set_always_on_top(bool on) override { gtk_window_set_keep_above(GTK_WINDOW(win_), on); }
  void set_ignore_cursor_events(bool ignore) override {
    if (!pointer_filter_) {
      // Pointer events that X queued while the window still took the pointer can reach the view after it
      // stopped taking it (a busy loop reads them late); they would put the page's pointer back inside.
      auto stale = +[](GtkWidget*, GdkEvent* ev, gpointer self) -> gboolean {
        return static_cast<GtkWindowImpl*>(self)->ignoring_pointer_ && !ev->any.send_event;
      };
      for (const char* signal : {"enter-notify-event", "leave-notify-event", "motion-notify-event"})
        g_signal_connect(view_, signal, G_CALLBACK(stale), this);
      pointer_filter_ = true;
    }
    const bool was_ignoring = ignoring_pointer_;
    ignoring_pointer_ = ignore;
    if (ignore) {
      // The click-through region keeps taking input: there the X server hands clicks to the page itself and
      // reports the pointer's crossings, warps included, to the pointer watch.
      set_input_region(click_through_);
      tell_view_pointer_left();
    } else {
      GdkWindow* w = gtk_widget_get_window(win_);
      if (w) gdk_window_input_shape_combine_region(w, nullptr, 0, 0);
      if (was_ignoring) tell_view_pointer_entered();
    }
  }
  void set_input_region(const std::vector<Rect>& rects) override {
    GdkWindow* w = gtk_widget_get_window(win_);
    if (!w) return;
    cairo_region_t* reg = cairo_region_create();
    const int scale = std::max(1, gdk_window_get_scale_factor(w));
    // Every physical pixel of a rectangle stays inside the logical one that holds it.
    auto floor_div = [scale](long v) { return static_cast<int>(v >= 0 ? v / scale : -((-v + scale - 1) / scale)); };
    for (const auto& r : rects) {
      if (r.width <= 0 || r.height <= 0) continue;
      const int x0 = floor_div(r.x), y0 = floor_div(r.y);
      const int x1 = -floor_div(-(static_cast<long>(r.x) + r.width)), y1 = -floor_div(-(static_cast<long>(r.y) + r.height));
      cairo_rectangle_int_t c{x0, y0, x1 - x0, y1 - y0};
      cairo_region_union_rectangle(reg, &c);
    }
    gdk_window_input_shape_combine_region(w, reg, 0, 0);
    cairo_region_destroy(reg);
  }
  void set_click_through_region(const std::vector<Rect>& rects) override {
    click_through_ = rects;
    if (ignoring_pointer_) set_input_region(click_through_);
  }
  void set_position(int x, int y) override {
    int s = scale();
    gtk_window_move(GTK_WINDOW(win_), x / s, y / s);
  }
  void set_size(int width, int height) override {
    int s = scale();
    int w = std::max(1, width / s), h = std::max(1, height / s);
    // A popup's size request is its minimum: move it along, or it could never shrink.
    if (gtk_window_get_window_type(GTK_WINDOW(win_)) == GTK_WINDOW_POPUP) gtk_widget_set_size_request(win_, w, h);
    gtk_window_resize(GTK_WINDOW(win_), w, h);
  }
  Rect outer_rect() const override {
    Rect r;
    int s = scale();
    GdkWindow* w = gtk_widget_get_window(win_);
    if (w) {
      GdkRectangle f;
      gdk_window_get_frame_extents(w, &f);
      return Rect{f.x * s, f.y * s, f.width * s, f.height * s};
    }
    gtk_window_get_position(GTK_WINDOW(win_), &r.x, &r.y);
    gtk_window_get_size(GTK_WINDOW(win_), &r.width, &r.height);
    return Rect{r.x * s, r.y * s, r.width * s, r.height * s};
  }
  Rect inner_rect() const override {
    int s = scale();
    int x = 0, y = 0, w = 0, h = 0;
    GdkWindow* gw = gtk_widget_get_window(win_);
    if (gw) gdk_window_get_origin(gw, &x, &y);
    gtk_window_get_size(GTK_WINDOW(win_), &w, &h);
    return Rect{x * s, y * s, w * s, h * s};
  }
  double scale_factor() const override { return scale(); }
  std::uintptr_t native_handle() override {
    if (!win_) return 0;
    gtk_widget_realize(win_);
    GdkWindow* w = gtk_widget_get_window(win_);
    if (!w || !GDK_IS_X11_WINDOW(w)) return 0;
    return static_cast<std::uintptr_t>(gdk_x11_window_get_xid(w));
  }
  std::optional<MonitorInfo> current_monitor() const override {
    GdkWindow* w = win_ ? gtk_widget_get_window(win_) : nullptr;
    if (!w) return std::nullopt;
    GdkDisplay* d = gdk_window_get_display(w);
    GdkMonitor* m = gdk_display_get_monitor_at_window(d, w);
    if (!m) return std::nullopt;
    return monitor_info(d, m);
  }
  void raise() override {
    if (GdkWindow* w = win_ ? gtk_widget_get_window(win_) : nullptr) gdk_window_raise(w);
  }
  void reload() override { webkit_web_view_reload(view_); }
  bool watch_covering(std::function<void()> covered) override;
  void set_size_constraints(int min_width, int min_height, double aspect) override {
    if (!win_) return;
    GdkGeometry g{};
    int mask = 0;
    if (min_width > 0 && min_height > 0) {
      g.min_width = min_width;
      g.min_height = min_height;
      mask |= GDK_HINT_MIN_SIZE;
    }
    if (aspect > 0) {
      g.min_aspect = aspect;
      g.max_aspect = aspect;
      mask |= GDK_HINT_ASPECT;
    }
    gtk_window_set_geometry_hints(GTK_WINDOW(win_), nullptr, &g, static_cast<GdkWindowHints>(mask));
  }
  void maximize() override {
    if (win_) gtk_window_maximize(GTK_WINDOW(win_));
  }
  bool is_decorated() const override { return win_ && gtk_window_get_decorated(GTK_WINDOW(win_)); }
  void set_icon(const IconImage& image) override {
    if (!win_ || image.empty()) return;
    GBytes* bytes = g_bytes_new(image.rgba.data(), image.rgba.size());
    GdkPixbuf* pb = gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, image.width, image.height,
                                              image.width * 4);
    g_bytes_unref(bytes);
    gtk_window_set_icon(GTK_WINDOW(win_), pb);
    g_object_unref(pb);
  }
  Result<void> eval_script(const std::string& script) override {
    if (!view_) return fail("the window has no web view");
    webkit_web_view_evaluate_javascript(view_, script.c_str(), -1, nullptr, nullptr, nullptr, nullptr, nullptr);
    return {};
  }
  void close() override;
  void destroy() override {
    if (win_) gtk_widget_destroy(win_);
  }

  GtkWidget* widget() const { return win_; }
  WebKitWebView* view() const { return view_; }

  // Once the window lets the pointer through, the page gets no more pointer events; it must learn that the
  // pointer left, or what it shows on hover stays up. X reports the crossing that the new input shape causes
  // at the pointer's old place inside the view (and a busy loop may handle it before the last motion), so
  // the page is told outright, with a position outside the view.
  void tell_view_pointer_left() { send_view_crossing(GDK_LEAVE_NOTIFY, false); }
  // The pointer may already be inside when the window starts taking it (it came in through the click-through
  // region, whose events the view was not given): the page learns where it is, as a crossing would tell it.
  void tell_view_pointer_entered() { send_view_crossing(GDK_ENTER_NOTIFY, true); }
  // A crossing event of our own making, handed straight to the view: at the pointer's place inside the view
  // (`at_pointer`; nothing is sent when the pointer is outside) or at a place outside it.
  void send_view_crossing(GdkEventType type, bool at_pointer) {
    GtkWidget* widget = GTK_WIDGET(view_);
    GdkWindow* gw = widget ? gtk_widget_get_window(widget) : nullptr;
    if (!gw || !gtk_widget_get_realized(widget)) return;
    GdkSeat* seat = gdk_display_get_default_seat(gdk_window_get_display(gw));
    GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
    if (!pointer) return;
    double x = -1, y = -1, x_root = -1, y_root = -1;
    if (at_pointer) {
      gdk_window_get_device_position_double(gw, pointer, &x, &y, nullptr);
      if (x < 0 || y < 0 || x >= gdk_window_get_width(gw) || y >= gdk_window_get_height(gw)) return;
      int ox = 0, oy = 0;
      gdk_window_get_root_coords(gw, 0, 0, &ox, &oy);
      x_root = ox + x;
      y_root = oy + y;
    }
    GdkEvent* ev = gdk_event_new(type);
    ev->crossing.window = GDK_WINDOW(g_object_ref(gw));
    ev->crossing.send_event = TRUE;
    ev->crossing.time = GDK_CURRENT_TIME;
    ev->crossing.x = x;
    ev->crossing.y = y;
    ev->crossing.x_root = x_root;
    ev->crossing.y_root = y_root;
    ev->crossing.mode = GDK_CROSSING_NORMAL;
    ev->crossing.detail = GDK_NOTIFY_NONLINEAR;
    gdk_event_set_device(ev, pointer);
    gtk_widget_event(widget, ev);
    gdk_event_free(ev);
  }
  void forget() {
    stop_covering_watch();
    win_ = nullptr;
    view_ = nullptr;
  }
  ~GtkWindowImpl() override { stop_covering_watch(); }
  std::string bridge_key;  // carried by the messages of this window's own top-level page
  bool closing = false;  // a close request of this window is being decided
  // A window of an outside page: no bridge, no events, not one of the application's windows.
  bool external = false;

 private:
  int scale() const { return win_ ? std::max(1, gtk_widget_get_scale_factor(win_)) : 1; }
  GtkApp* app_;
  std::string label_;
  GtkWidget* win_;
  WebKitWebView* view_;
  bool pointer_filter_ = false;
  bool ignoring_pointer_ = false;
  std::vector<Rect> click_through_;  // takes input while the window ignores cursor events

  // The covering watch: the root window's structure events (this client's SubstructureNotify) say that some
  // top level was mapped or restacked; a check after them looks whether one now lies above this window.
  std::function<void()> covered_;
  GdkWindow* covering_root_ = nullptr;
  guint cover_check_ = 0;
  gint64 last_covered_ = 0;  // monotonic µs of the last call of `covered_`
  static constexpr gint64 kCoveredGapUs = 250'000;
  static GdkFilterReturn root_structure_filter(GdkXEvent* xev, GdkEvent*, gpointer data);
  void schedule_cover_check();
  bool covered_by_another();
  void stop_covering_watch() {
    if (cover_check_) g_source_remove(cover_check_);
    cover_check_ = 0;
    if (covering_root_) gdk_window_remove_filter(covering_root_, &GtkWindowImpl::root_structure_filter, this);
    covering_root_ = nullptr;
  }
};

bool GtkWindowImpl::watch_covering(std::function<void()> covered) {
  covered_ = std::move(covered);
  if (covering_root_) return true;
  GdkWindow* own = win_ ? gtk_widget_get_window(win_) : nullptr;
  if (!own || !GDK_IS_X11_WINDOW(own)) return false;
  GdkWindow* root = gdk_screen_get_root_window(gtk_widget_get_screen(win_));
  Display* dpy = GDK_DISPLAY_XDISPLAY(gdk_window_get_display(root));
  ::Window xroot = GDK_WINDOW_XID(root);
  // Added to what this connection already selects on the root window (GDK's own property events).
  XWindowAttributes attrs;
  if (!XGetWindowAttributes(dpy, xroot, &attrs)) return false;
  XSelectInput(dpy, xroot, attrs.your_event_mask | SubstructureNotifyMask);
  gdk_window_add_filter(root, &GtkWindowImpl::root_structure_filter, this);
  covering_root_ = root;
  return true;
}

GdkFilterReturn GtkWindowImpl::root_structure_filter(GdkXEvent* xev, GdkEvent*, gpointer data) {
  auto* self = static_cast<GtkWindowImpl*>(data);
  const XEvent* e = static_cast<const XEvent*>(xev);
  ::Window subject = 0;
  switch (e->type) {
    case MapNotify: subject = e->xmap.window; break;
    case ConfigureNotify: subject = e->xconfigure.window; break;
    case CirculateNotify: subject = e->xcirculate.window; break;
    default: return GDK_FILTER_CONTINUE;
  }
  GdkWindow* own = self->win_ ? gtk_widget_get_window(self->win_) : nullptr;
  if (own && subject != GDK_WINDOW_XID(own)) self->schedule_cover_check();
  return GDK_FILTER_CONTINUE;
}

void GtkWindowImpl::schedule_cover_check() {
  if (cover_check_) return;
  const gint64 since = g_get_monotonic_time() - last_covered_;
  const guint wait_ms = since >= kCoveredGapUs ? 0 : static_cast<guint>((kCoveredGapUs - since) / 1000 + 1);
  cover_check_ = g_timeout_add(wait_ms, +[](gpointer data) -> gboolean {
    auto* self = static_cast<GtkWindowImpl*>(data);
    self->cover_check_ = 0;
    if (self->covered_ && self->covered_by_another()) {
      self->last_covered_ = g_get_monotonic_time();
      self->covered_();
    }
    return G_SOURCE_REMOVE;
  }, this);
}

bool GtkWindowImpl::covered_by_another() {
  GdkWindow* own = win_ ? gtk_widget_get_window(win_) : nullptr;
  if (!own || !gtk_widget_get_visible(win_)) return false;
  Display* dpy = GDK_WINDOW_XDISPLAY(own);
  const ::Window self = GDK_WINDOW_XID(own);
  ::Window root = 0, parent = 0, *children = nullptr;
  unsigned int n = 0;
  gdk_x11_display_error_trap_push(gdk_window_get_display(own));
  bool covered = false;
  if (XQueryTree(dpy, DefaultRootWindow(dpy), &root, &parent, &children, &n)) {
    // Bottom to top: what follows this window lies above it; only a window that is shown and draws counts.
    bool above = false;
    for (unsigned int i = 0; i < n && !covered; ++i) {
      if (children[i] == self) {
        above = true;
        continue;
      }
      if (!above) continue;
      XWindowAttributes a;
      if (XGetWindowAttributes(dpy, children[i], &a) && a.map_state == IsViewable && a.c_class == InputOutput) covered = true;
    }
    if (children) XFree(children);
  }
  gdk_x11_display_error_trap_pop_ignored(gdk_window_get_display(own));
  return covered;
}

struct Listener {
  std::string event;
  std::function<void(const json&)> fn;
};

class GtkApp final : public AppHandle, public ExternalWindowHost, public RecordEventSink {
 public:
  GtkApp(ShellConfig cfg, bool compositing)
      : cfg_(std::move(cfg)), compositing_(compositing), main_thread_(std::this_thread::get_id()) {}

  // ---- AppHandle ----
  void emit(std::string_view event, const json& payload) override { emit_impl(std::string(event), payload, ""); }
  void emit_to(std::string_view label, std::string_view event, const json& payload) override {
    emit_impl(std::string(event), payload, std::string(label));
  }
  // ---- RecordEventSink ----
  void emit_record(std::string_view event, const nlohmann::ordered_json& payload) override {
    emit_impl(std::string(event), json(payload), "", payload.dump(-1, ' ', false, json::error_handler_t::replace));
  }
  ListenerId listen(std::string_view event, std::function<void(const json&)> handler) override {
    std::lock_guard lock(listeners_mu_);
    ListenerId id = ++next_listener_;
    listeners_[id] = Listener{std::string(event), std::move(handler)};
    return id;
  }
  void unlisten(ListenerId id) override {
    std::lock_guard lock(listeners_mu_);
    listeners_.erase(id);
  }
  // On the main thread the job runs at once when the loop is idle (or not running). From any other thread it
  // is always posted as a source of the main context, never run in the caller: g_main_context_invoke would
  // run it right there whenever that thread can take the context (before the loop starts, after it ended).
  // Once the exit has begun, jobs from other threads are dropped.
  void run_on_main(std::function<void()> fn) override {
    if (std::this_thread::get_id() == main_thread_) {
      g_main_context_invoke(nullptr, run_main_job, new MainJob{std::move(fn)});
      return;
    }
    if (exit_begun_.load()) return;
    g_idle_add_full(G_PRIORITY_DEFAULT, run_main_job, new MainJob{std::move(fn)}, nullptr);
  }
  Window* window(std::string_view label) override {
    for (auto& w : windows_)
      if (w->label() == label && w->widget()) return w.get();
    return nullptr;
  }
  std::vector<std::string> window_labels() override {
    std::vector<std::string> out;
    for (auto& w : windows_)
      if (w->widget()) out.push_back(w->label());
    return out;
  }
  std::vector<MonitorInfo> monitors() override {
    std::vector<MonitorInfo> out;
    GdkDisplay* d = gdk_display_get_default();
    if (!d) return out;
    for (int i = 0; i < gdk_display_get_n_monitors(d); ++i) out.push_back(monitor_info(d, gdk_display_get_monitor(d, i)));
    return out;
  }
  // The pointer queries run on worker threads, so they use a connection of their own, never GDK's.
  std::optional<PixelPoint> cursor_position() override {
    std::lock_guard lock(x_mu_);
    Display* dpy = pointer_display();
    if (!dpy) return std::nullopt;
    ::Window root_ret, child;
    int rx = 0, ry = 0, wx = 0, wy = 0;
    unsigned int mask = 0;
    if (!XQueryPointer(dpy, DefaultRootWindow(dpy), &root_ret, &child, &rx, &ry, &wx, &wy, &mask)) return std::nullopt;
    return PixelPoint{rx, ry};
  }
  // One XQueryPointer relative to the window answers both coordinates in a single round trip. The
  // overlay's hit test asks this every 16 ms; while neither the pointer nor the window moves, the answer
  // cannot change, so it is kept: the connection watches raw pointer motion (XInput 2, any device) and
  // the window's moves, and only these (or a window gone) lead to a new query. A pointer warped by a
  // program makes no raw motion (only crossings and motion in the window's input part report it), so every
  // fourth call asks the server anyway.
  std::optional<PointerInWindow> pointer_in_window(std::uintptr_t handle) override {
    std::lock_guard lock(x_mu_);
    Display* dpy = pointer_display();
    if (!dpy) return std::nullopt;
    bool moved = drain_pointer_events(dpy);
    if (handle != 0 && handle != watched_window_) {
      watched_window_ = handle;
      // The window's own moves and its end (StructureNotify), and the pointer's crossings and motion in the
      // part of it that takes input, which the server reports for warps too; our selection does not disturb
      // the owner's.
      XSelectInput(dpy, static_cast<::Window>(handle),
                   StructureNotifyMask | EnterWindowMask | LeaveWindowMask | PointerMotionMask);
      // The toolkit takes the window's motion as XInput 2 events, and the server then hands out no core
      // motion for that window: the same kind is selected here.
      if (raw_motion_) {
        unsigned char bits[XIMaskLen(XI_Motion)] = {0};
        XISetMask(bits, XI_Motion);
        XIEventMask mask{XIAllMasterDevices, static_cast<int>(sizeof bits), bits};
        XISelectEvents(dpy, static_cast<::Window>(handle), &mask, 1);
      }
      moved = true;
    }
    if (!moved && raw_motion_ && handle != 0 && last_pointer_ && ++answers_kept_ < kRequeryEvery)
      return last_pointer_;
    answers_kept_ = 0;
    last_pointer_.reset();
    ::Window root_ret, child;
    int rx = 0, ry = 0, wx = 0, wy = 0;
    unsigned int mask = 0;
    // A vanished window fails the query (the error is recorded on our own connection, not fatal); the
    // pointer is then read on the root window.
    if (handle != 0 &&
        XQueryPointer(dpy, static_cast<::Window>(handle), &root_ret, &child, &rx, &ry, &wx, &wy, &mask)) {
      last_pointer_ = PointerInWindow{PixelPoint{rx, ry}, PixelPoint{wx, wy}};
      return last_pointer_;
    }
    watched_window_ = 0;
    if (!XQueryPointer(dpy, DefaultRootWindow(dpy), &root_ret, &child, &rx, &ry, &wx, &wy, &mask)) return std::nullopt;
    return PointerInWindow{PixelPoint{rx, ry}, std::nullopt};
  }
  void wait_pointer_change(std::chrono::milliseconds timeout) override {
    int fd = -1;
    {
      std::lock_guard lock(x_mu_);
      Display* dpy = pointer_display();
      if (dpy && raw_motion_ && wake_fd_ >= 0) {
        // Motion that has already arrived ends the wait at once.
        if (drain_pointer_events(dpy)) return;
        fd = ConnectionNumber(dpy);
      }
    }
    if (fd < 0) {
      std::this_thread::sleep_for(timeout);
      return;
    }
    pollfd fds[2] = {{fd, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
    int n = ::poll(fds, 2, static_cast<int>(timeout.count()));
    if (n > 0 && (fds[1].revents & POLLIN)) {
      std::uint64_t v;
      [[maybe_unused]] auto r = ::read(wake_fd_, &v, sizeof v);
    }
    std::lock_guard lock(x_mu_);
    drain_pointer_events(pointer_dpy_);
    // After a quiet wait the next answer is read afresh: a program may have warped the pointer.
    if (n == 0) last_pointer_.reset();
  }
  void wait_pointer_wake(std::chrono::milliseconds timeout) override {
    int fd = -1;
    {
      std::lock_guard lock(x_mu_);
      Display* dpy = pointer_display();
      if (dpy && raw_motion_ && wake_fd_ >= 0) fd = ConnectionNumber(dpy);
    }
    if (fd < 0) {
      std::this_thread::sleep_for(timeout);
      return;
    }
    // Motion that arrives meanwhile is read and dropped (the server must not queue it up for us).
    const auto end = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()).count();
      if (left <= 0) break;
      pollfd fds[2] = {{fd, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
      const int n = ::poll(fds, 2, static_cast<int>(left));
      if (n > 0 && (fds[1].revents & POLLIN)) {
        std::uint64_t v;
        [[maybe_unused]] auto r = ::read(wake_fd_, &v, sizeof v);
        break;
      }
      if (n > 0) {
        std::lock_guard lock(x_mu_);
        drain_pointer_events(pointer_dpy_);
      }
    }
    std::lock_guard lock(x_mu_);
    drain_pointer_events(pointer_dpy_);
    last_pointer_.reset();
  }
  void wake_pointer_wait() override {
    int fd = wake_fd_.load();
    if (fd < 0) return;
    std::uint64_t one = 1;
    [[maybe_unused]] auto r = ::write(fd, &one, sizeof one);
  }
  bool reports_pointer_warps() override {
    std::lock_guard lock(x_mu_);
    return pointer_display() && raw_motion_ && wake_fd_ >= 0;
  }
  void forget_pointer() override {
    std::lock_guard lock(x_mu_);
    if (!pointer_dpy_) return;
    drain_pointer_events(pointer_dpy_);
    last_pointer_.reset();
  }
  void exit(int code) override {
    run_on_main([this, code] { request_exit(code); });
  }
  void restart() override {
    run_on_main([this] {
      restart_ = true;
      request_exit(0);
    });
  }
  void restart_in_place() override {
    run_on_main([this] {
      restart_in_place_ = true;
      request_exit(0);
    });
  }
  std::string open_in_browser(std::string_view url) override {
    GError* err = nullptr;
    std::string u(url);
    if (g_app_info_launch_default_for_uri(u.c_str(), nullptr, &err)) return {};
    std::string text = err ? err->message : "failed to open url";
    if (err) g_error_free(err);
    return text;
  }
  bool watch_folder(const std::filesystem::path& dir, std::function<void()> changed) override;
  StateRegistry& states() override { return *cfg_.states; }
  const AppContext& context() const override { return *cfg_.context; }
  Result<void> open_external_window(const ExternalWindowOptions& opts) override;

  int run();

  // ---- internals used by the C callbacks ----
  void on_script_message(GtkWindowImpl* w, JSCValue* msg, WebKitScriptMessageReply* reply);
  void on_console_message(GtkWindowImpl* w, JSCValue* msg);
  void serve_scheme(WebKitURISchemeRequest* req);
  bool on_close_request(GtkWindowImpl* w);
  void on_window_destroyed(GtkWindowImpl* w);
  void on_page_gone(GtkWindowImpl* w);
  void on_scale_changed(GtkWindowImpl* w);
  WebKitWebView* automation_view();
  const ShellConfig& config() const { return cfg_; }

 private:
  void request_exit(int code) {
    if (exiting_) return;
    exiting_ = true;
    exit_begun_.store(true);
    exit_code_ = code;
    if (cfg_.on_exit) {
      try {
        cfg_.on_exit(*this);
      } catch (...) {
      }
    }
    gtk_main_quit();
  }
  // `text`: the payload as the pages get it, when it is not `payload`'s own (sorted) form.
  void emit_impl(std::string event, json payload, std::string target, std::string text = "");
  void flush_events();
  std::map<std::string, std::vector<json>> pending_events_;
  bool flush_scheduled_ = false;
  // `text`: as for `emit_impl`; empty: `payload`'s own form.
  void deliver(const std::string& event, const json& payload, const std::string& target, std::string text = "");
  void handle_shell_command(GtkWindowImpl* w, const std::string& name, const json& args,
                            std::function<void(Reply)> respond);
  GtkWindowImpl* create_window(const WindowConfig& wc, WebKitWebView* related);

  // A folder watched for `watch_folder`: the folder's own monitor (none while it is missing) and its parent's,
  // which sees the folder come and go.
  struct FolderWatch {
    GtkApp* app = nullptr;
    std::filesystem::path dir;
    std::function<void()> changed;
    GFileMonitor* own = nullptr;
    GFileMonitor* parent = nullptr;
  };
  std::vector<std::unique_ptr<FolderWatch>> folder_watches_;
  static void arm_folder_monitor(FolderWatch* w);

  ShellConfig cfg_;
  bool compositing_;  // see painting_setup
  std::thread::id main_thread_;
  std::vector<std::unique_ptr<GtkWindowImpl>> windows_;
  WebKitWebContext* web_ctx_ = nullptr;
  std::mutex listeners_mu_;
  std::map<ListenerId, Listener> listeners_;
  ListenerId next_listener_ = 0;
  bool exiting_ = false;
  std::atomic<bool> exit_begun_{false};  // read by other threads: no more jobs are taken from them
  bool restart_ = false;
  bool restart_in_place_ = false;
  int exit_code_ = 0;
  int automation_views_handed_ = 0;
  std::mutex x_mu_;
  Display* pointer_dpy_ = nullptr;
  bool pointer_dpy_tried_ = false;
  // Kept answer of `pointer_in_window`, for `watched_window_`.
  static constexpr int kRequeryEvery = 4;
  bool raw_motion_ = false;  // the connection receives raw pointer motion
  int xi_opcode_ = 0;
  std::uintptr_t watched_window_ = 0;
  std::atomic<int> wake_fd_{-1};  // wakes `wait_pointer_change`
  std::optional<PointerInWindow> last_pointer_;
  int answers_kept_ = 0;
  Display* pointer_display() {
    if (!pointer_dpy_tried_) {
      pointer_dpy_tried_ = true;
      GdkDisplay* d = gdk_display_get_default();
      if (d && GDK_IS_X11_DISPLAY(d)) pointer_dpy_ = open_own_display(gdk_display_get_name(d));
      int event = 0, error = 0, major = 2, minor = 2;
      if (pointer_dpy_ && XQueryExtension(pointer_dpy_, "XInputExtension", &xi_opcode_, &event, &error) &&
          XIQueryVersion(pointer_dpy_, &major, &minor) == Success) {
        unsigned char bits[XIMaskLen(XI_RawMotion)] = {0};
        XISetMask(bits, XI_RawMotion);
        XIEventMask mask{XIAllMasterDevices, static_cast<int>(sizeof bits), bits};
        raw_motion_ = XISelectEvents(pointer_dpy_, DefaultRootWindow(pointer_dpy_), &mask, 1) == Success;
        XSync(pointer_dpy_, False);
        wake_fd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
      }
    }
    return pointer_dpy_;
  }
  // Reads the events that have arrived, without waiting; true when the pointer or the watched window
  // moved (or the window changed otherwise) since the last call.
  bool drain_pointer_events(Display* dpy) {
    bool moved = false;
    while (XEventsQueued(dpy, QueuedAfterFlush) > 0) {
      XEvent e;
      XNextEvent(dpy, &e);
      if (e.type == GenericEvent && e.xcookie.extension == xi_opcode_) moved = true;
      else if (e.type == ConfigureNotify || e.type == UnmapNotify || e.type == MapNotify || e.type == DestroyNotify ||
               e.type == ReparentNotify || e.type == GravityNotify || e.type == EnterNotify || e.type == LeaveNotify ||
               e.type == MotionNotify)
        moved = true;
    }
    if (moved) last_pointer_.reset();
    return moved;
  }
};

void GtkApp::arm_folder_monitor(FolderWatch* w) {
  if (w->own) {
    g_file_monitor_cancel(w->own);
    g_object_unref(w->own);
    w->own = nullptr;
  }
  // A monitor of a missing folder would look for it on a timer: the parent's monitor reports its creation.
  std::error_code ec;
  if (!std::filesystem::is_directory(w->dir, ec)) return;
  GFile* f = g_file_new_for_path(w->dir.c_str());
  w->own = g_file_monitor_directory(f, G_FILE_MONITOR_NONE, nullptr, nullptr);
  g_object_unref(f);
  if (!w->own) return;
  g_signal_connect(w->own, "changed",
                   G_CALLBACK(+[](GFileMonitor*, GFile*, GFile*, GFileMonitorEvent, gpointer data) {
                     static_cast<FolderWatch*>(data)->changed();
                   }),
                   w);
}

bool GtkApp::watch_folder(const std::filesystem::path& dir, std::function<void()> changed) {
  auto w = std::make_unique<FolderWatch>();
  w->app = this;
  w->dir = dir;
  w->changed = std::move(changed);
  std::error_code ec;
  if (std::filesystem::is_directory(dir.parent_path(), ec)) {
    GFile* parent = g_file_new_for_path(dir.parent_path().c_str());
    w->parent = g_file_monitor_directory(parent, G_FILE_MONITOR_WATCH_MOVES, nullptr, nullptr);
    g_object_unref(parent);
  }
  if (w->parent) {
    g_signal_connect(w->parent, "changed",
                     G_CALLBACK(+[](GFileMonitor*, GFile* file, GFile* other, GFileMonitorEvent, gpointer data) {
                       auto* w = static_cast<FolderWatch*>(data);
                       const auto name = w->dir.filename().string();
                       auto named = [&](GFile* f) {
                         if (!f) return false;
                         char* base = g_file_get_basename(f);
                         const bool same = base && name == base;
                         g_free(base);
                         return same;
                       };
                       if (!named(file) && !named(other)) return;
                       arm_folder_monitor(w);
                       w->changed();
                     }),
                     w.get());
  }
  arm_folder_monitor(w.get());
  const bool watching = w->parent || w->own;
  folder_watches_.push_back(std::move(w));
  return watching;
}

void GtkWindowImpl::close() {
  if (win_ && app_->on_close_request(this)) gtk_widget_destroy(win_);
}

// ---------------------------------------------------------------------------------------------
// Events

// With TALVENOR_EVENT_LOG naming a file, every update event is also appended there as one line
// "<name> <payload>" in the order it was emitted (the log outlives a restart in place, for checks of a
// whole update).
static void record_update_event(const std::string& event, const std::string& text) {
  static const char* path = std::getenv("TALVENOR_EVENT_LOG");
  if (!path || !*path || event.find("update") == std::string::npos) return;
  static std::mutex mu;
  std::lock_guard lock(mu);
  std::string line = event + " " + text + "\n";
  int fd = ::open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) return;
  ssize_t rc = ::write(fd, line.data(), line.size());
  (void)rc;
  ::close(fd);
}

void GtkApp::emit_impl(std::string event, json payload, std::string target, std::string text) {
  if (text.empty()) text = payload.dump(-1, ' ', false, json::error_handler_t::replace);
  record_update_event(event, text);
  if (std::this_thread::get_id() == main_thread_) {
    deliver(event, payload, target, std::move(text));
    return;
  }
  run_on_main([this, event = std::move(event), payload = std::move(payload), target = std::move(target),
               text = std::move(text)]() mutable { deliver(event, payload, target, std::move(text)); });
}

void GtkApp::deliver(const std::string& event, const json& payload, const std::string& target, std::string text) {
  if (text.empty()) text = payload.dump(-1, ' ', false, json::error_handler_t::replace);
  // Events to a page are queued per window and handed over in one script call per main-loop turn, in
  // the order they were emitted.
  for (auto& w : windows_) {
    if (!w->view() || w->external) continue;
    if (!target.empty() && w->label() != target) continue;
    pending_events_[w->label()].push_back(json::array({event, text}));
  }
  if (!pending_events_.empty() && !flush_scheduled_) {
    flush_scheduled_ = true;
    g_idle_add_full(G_PRIORITY_HIGH_IDLE, [](gpointer d) -> gboolean {
      static_cast<GtkApp*>(d)->flush_events();
      return G_SOURCE_REMOVE;
    }, this, nullptr);
  }
  // Native listeners hear every event, whoever it was addressed to.
  std::vector<std::function<void(const json&)>> fns;
  {
    std::lock_guard lock(listeners_mu_);
    for (auto& [id, l] : listeners_)
      if (l.event == event) fns.push_back(l.fn);
  }
  for (auto& fn : fns) {
    try {
      fn(payload);
    } catch (const std::exception& e) {
      log_err(fmt::format("[Talvenor] listener of {} failed: {}", event, e.what()));
    }
  }
}

// ---------------------------------------------------------------------------------------------
// The command bridge

struct PendingReply {
  WebKitScriptMessageReply* reply;
  JSCContext* ctx;
  std::atomic<bool> answered{false};
  PendingReply(WebKitScriptMessageReply* r, JSCContext* c)
      : reply(webkit_script_message_reply_ref(r)), ctx(JSC_CONTEXT(g_object_ref(c))) {}
  ~PendingReply() {
    webkit_script_message_reply_unref(reply);
    g_object_unref(ctx);
  }
  void send(const Reply& r) {
    if (answered.exchange(true)) return;
    json wrapped = r.kind == Reply::Kind::Failure ? json{{"err", r.error}} : json{{"ok", r.value}};
    std::string text = wrapped.dump(-1, ' ', false, json::error_handler_t::replace);
    JSCValue* v = jsc_value_new_from_json(ctx, text.c_str());
    webkit_script_message_reply_return_value(reply, v);
    g_object_unref(v);
  }
};

// A fresh secret for one window's bridge (128 bits, hex).
std::string random_bridge_key() {
  std::uint32_t words[4] = {};
  if (getrandom(words, sizeof words, 0) != static_cast<ssize_t>(sizeof words))
    for (auto& w : words) w = g_random_int();  // no kernel randomness: GLib's, seeded from it at start
  return fmt::format("{:08x}{:08x}{:08x}{:08x}", words[0], words[1], words[2], words[3]);
}

// The bridge key a message carries (empty when it has none).
std::string message_key(JSCValue* msg) {
  std::string out;
  if (!jsc_value_is_object(msg)) return out;
  JSCValue* k = jsc_value_object_get_property(msg, "key");
  if (k && jsc_value_is_string(k)) {
    char* s = jsc_value_to_string(k);
    out = s;
    g_free(s);
  }
  if (k) g_object_unref(k);
  return out;
}

bool is_local_page(WebKitWebView* view) {
  const char* uri = webkit_web_view_get_uri(view);
  if (!uri) return false;
  std::string_view u(uri);
  std::string origin = std::string(kAppOrigin) + "/";
  return u.starts_with(origin);
}

void GtkApp::flush_events() {
  flush_scheduled_ = false;
  auto pending = std::move(pending_events_);
  pending_events_.clear();
  for (auto& [label, batch] : pending) {
    GtkWindowImpl* w = static_cast<GtkWindowImpl*>(window(label));
    if (!w || !w->view()) continue;
    const std::string text = json(batch).dump();
    GVariantDict d;
    g_variant_dict_init(&d, nullptr);
    g_variant_dict_insert(&d, "batch", "s", text.c_str());
    webkit_web_view_call_async_javascript_function(
        w->view(), "return window.__TALVENOR_DISPATCH__ ? window.__TALVENOR_DISPATCH__(batch) : false;", -1,
        g_variant_dict_end(&d), nullptr, nullptr, nullptr, nullptr, nullptr);
  }
}

void GtkApp::on_script_message(GtkWindowImpl* w, JSCValue* msg, WebKitScriptMessageReply* reply) {
  // The reply and its JavaScript context are WebKit objects: their last reference is dropped on the main
  // thread, whichever thread lets go of the answer last.
  auto pending = owned_by_main_thread(new PendingReply(reply, jsc_value_get_context(msg)), main_thread_,
                                      [this](std::function<void()> job) { run_on_main(std::move(job)); });
  // Answers may come from any thread; the reply object is only touched on the main thread.
  Responder respond = [this, pending](Reply r) {
    if (std::this_thread::get_id() == main_thread_) {
      pending->send(r);
    } else {
      run_on_main([pending, r = std::move(r)] { pending->send(r); });
    }
  };
  if (!jsc_value_is_object(msg)) {
    respond(Reply::failure("invalid invoke message"));
    return;
  }
  JSCValue* cmdv = jsc_value_object_get_property(msg, "cmd");
  JSCValue* argsv = jsc_value_object_get_property(msg, "args");
  std::string name;
  if (jsc_value_is_string(cmdv)) {
    char* s = jsc_value_to_string(cmdv);
    name = s;
    g_free(s);
  }
  json args = json::object();
  bool bytes = false;
  if (argsv && !jsc_value_is_undefined(argsv)) {
    if (jsc_value_is_typed_array(argsv) || jsc_value_is_array_buffer(argsv)) {
      bytes = true;
    } else {
      char* j = jsc_value_to_json(argsv, 0);
      if (j) {
        args = json::parse(j, nullptr, false);
        g_free(j);
        if (args.is_discarded()) args = json::object();
      }
    }
  }
  g_object_unref(cmdv);
  if (argsv) g_object_unref(argsv);

  // Only our own top-level document may call in: the message handler is visible to every frame of the page
  // (the captcha's among them), and only the bridge script of the top frame knows the window's key.
  if (w->bridge_key.empty() || message_key(msg) != w->bridge_key) {
    log_err(fmt::format("[Talvenor] refused {} from a frame inside the {} window", name, w->label()));
    respond(Reply::failure(fmt::format("{} not allowed", name)));
    return;
  }
  const bool local = is_local_page(w->view());
  if (!command_allowed(cfg_.context->capability, name, w->label(), local)) {
    respond(Reply::failure(fmt::format("{} not allowed", name)));
    return;
  }
  if (name.starts_with("plugin:")) {
    handle_shell_command(w, name, args, respond);
    return;
  }
  CommandCall call{name, std::move(args), bytes, this, w->label(), respond};
  if (!cfg_.dispatch || !cfg_.dispatch(call)) respond(Reply::failure(fmt::format("Command {} not found", name)));
}

void GtkApp::on_console_message(GtkWindowImpl* w, JSCValue* msg) {
  if (w->bridge_key.empty() || message_key(msg) != w->bridge_key) return;  // a frame's console is not ours
  JSCValue* level = jsc_value_object_get_property(msg, "level");
  JSCValue* text = jsc_value_object_get_property(msg, "text");
  char* l = jsc_value_to_string(level);
  char* t = jsc_value_to_string(text);
  bool verbose = g_getenv("TALVENOR_WEB_CONSOLE") != nullptr;
  if (verbose || std::strcmp(l, "error") == 0)
    log_err(fmt::format("[web:{}] {}: {}", w->label(), terminal_safe(l), terminal_safe(t)));
  g_free(l);
  g_free(t);
  g_object_unref(level);
  g_object_unref(text);
}

void GtkApp::handle_shell_command(GtkWindowImpl* w, const std::string& name, const json& args,
                                  std::function<void(Reply)> respond) {
  const std::string cmd = name.substr(std::strlen("plugin:"));
  auto str = [&](const char* key) -> std::optional<std::string> {
    auto it = args.find(key);
    if (it == args.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
  };
  if (cmd == "event|listen" || cmd == "event|unlisten") {
    if (!str("event")) return respond(Reply::failure("invalid args `event`: expected a string"));
    return respond(Reply::null());
  }
  if (cmd == "event|emit" || cmd == "event|emit_to") {
    auto event = str("event");
    if (!event || event->empty()) return respond(Reply::failure("invalid args `event`: expected a string"));
    json payload = args.contains("payload") ? args["payload"] : json(nullptr);
    std::string target;
    if (cmd == "event|emit_to") {
      auto t = str("target");
      if (!t) return respond(Reply::failure("invalid args `target`: expected a string"));
      target = *t;
    }
    deliver(*event, payload, target);
    return respond(Reply::null());
  }
  if (cmd == "window|title") return respond(Reply::of(gtk_window_get_title(GTK_WINDOW(w->widget())) ?: ""));
  if (cmd == "window|is_visible") return respond(Reply::of(w->is_visible()));
  if (cmd == "window|is_focused") return respond(Reply::of(static_cast<bool>(gtk_window_is_active(GTK_WINDOW(w->widget())))));
  if (cmd == "window|is_minimized") return respond(Reply::of(w->is_minimized()));
  if (cmd == "window|is_fullscreen") return respond(Reply::of(w->is_fullscreen()));
  if (cmd == "window|is_maximized")
    return respond(Reply::of(static_cast<bool>(gtk_window_is_maximized(GTK_WINDOW(w->widget())))));
  if (cmd == "window|is_decorated")
    return respond(Reply::of(static_cast<bool>(gtk_window_get_decorated(GTK_WINDOW(w->widget())))));
  if (cmd == "window|is_resizable")
    return respond(Reply::of(static_cast<bool>(gtk_window_get_resizable(GTK_WINDOW(w->widget())))));
  if (cmd == "window|scale_factor") return respond(Reply::of(w->scale_factor()));
  if (cmd == "window|get_all_windows") {
    json labels = json::array();
    for (auto& win : windows_)
      if (win->widget() && !win->external) labels.push_back(win->label());
    return respond(Reply::of(labels));
  }
  if (cmd == "window|inner_size" || cmd == "window|outer_size") {
    auto r = cmd == "window|inner_size" ? w->inner_rect() : w->outer_rect();
    return respond(Reply::of({{"width", r.width}, {"height", r.height}}));
  }
  if (cmd == "window|inner_position" || cmd == "window|outer_position") {
    auto r = cmd == "window|inner_position" ? w->inner_rect() : w->outer_rect();
    return respond(Reply::of({{"x", r.x}, {"y", r.y}}));
  }
  if (cmd == "app|version") return respond(Reply::of(cfg_.context->package.version.to_string()));
  if (cmd == "app|name") return respond(Reply::of(cfg_.context->product_name));
  if (cmd == "app|identifier") return respond(Reply::of(cfg_.context->identifier));
  if (cmd == "deep-link|get_current") {
    json links = json::array();
    for (size_t i = 1; i < cfg_.argv.size(); ++i)
      if (cfg_.argv[i].starts_with(std::string(kDeepLinkScheme) + ":")) links.push_back(cfg_.argv[i]);
    return respond(Reply::of(links.empty() ? json(nullptr) : links));
  }
  if (cmd == "opener|open_url") {
    auto url = str("url");
    if (!url) return respond(Reply::failure("invalid args `url`: expected a string"));
    if (!opener_url_allowed(cfg_.context->capability, *url))
      return respond(Reply::failure(fmt::format("Not allowed to open url {}", *url)));
    GError* err = nullptr;
    if (!g_app_info_launch_default_for_uri(url->c_str(), nullptr, &err)) {
      std::string text = err ? err->message : "failed to open url";
      if (err) g_error_free(err);
      return respond(Reply::failure(text));
    }
    return respond(Reply::null());
  }
  respond(Reply::failure(fmt::format("{} is not available on this platform", name)));
}

// ---------------------------------------------------------------------------------------------
// The app:// scheme

void GtkApp::serve_scheme(WebKitURISchemeRequest* req) {
  const char* raw_path = webkit_uri_scheme_request_get_path(req);
  std::string path = raw_path && *raw_path ? raw_path : "/";
  if (path == "/") path = "/index.html";
  const AssetTable* assets = cfg_.context->assets;
  std::optional<std::string> data = assets ? assets->read(path) : std::nullopt;
  if (!data) {
    GError* err = g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found: %s", path.c_str());
    webkit_uri_scheme_request_finish_error(req, err);
    g_error_free(err);
    return;
  }
  std::string mime(mime_type_for(path));
  auto* holder = new std::string(std::move(*data));
  GBytes* bytes = g_bytes_new_with_free_func(holder->data(), holder->size(),
                                             [](gpointer p) { delete static_cast<std::string*>(p); }, holder);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* resp = webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(bytes)));
  webkit_uri_scheme_response_set_status(resp, 200, "OK");
  webkit_uri_scheme_response_set_content_type(resp, mime.c_str());
  SoupMessageHeaders* h = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  std::vector<std::string_view> hashes;
  if (assets) {
    for (auto s : assets->script_hashes) hashes.push_back(s);
    for (auto s : assets->page_hashes(path)) hashes.push_back(s);
  }
  std::string csp = csp_with_hashes(*cfg_.context, hashes);
  soup_message_headers_append(h, "Content-Security-Policy", csp.c_str());
  soup_message_headers_append(h, "X-Content-Type-Options", "nosniff");
  soup_message_headers_replace(h, "Content-Type", mime.c_str());
  soup_message_headers_replace(h, "Cache-Control", "no-store");
  webkit_uri_scheme_response_set_http_headers(resp, h);
  webkit_uri_scheme_request_finish_with_response(req, resp);
  g_object_unref(resp);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

// ---------------------------------------------------------------------------------------------
// Windows

bool GtkApp::on_close_request(GtkWindowImpl* w) {
  // A close that a handler asks for while this window's own close is being decided (the overlay
  // closing "main" from inside main's close) is left to the outer one.
  if (w->closing) return false;
  w->closing = true;
  WindowEvent ev{WindowEvent::Kind::CloseRequested, w->label()};
  if (cfg_.on_window_event) cfg_.on_window_event(*this, ev);
  w->closing = false;
  return !ev.prevent_close;
}

void GtkApp::on_window_destroyed(GtkWindowImpl* w) {
  w->forget();
  WindowEvent ev{WindowEvent::Kind::Destroyed, w->label()};
  if (cfg_.on_window_event) cfg_.on_window_event(*this, ev);
  bool any = false;
  for (auto& win : windows_)
    if (win->widget() && !win->external) any = true;
  if (!any) request_exit(0);
}

void GtkApp::on_scale_changed(GtkWindowImpl* w) {
  WindowEvent ev{WindowEvent::Kind::ScaleChanged, w->label()};
  if (cfg_.on_window_event) cfg_.on_window_event(*this, ev);
}

void GtkApp::on_page_gone(GtkWindowImpl* w) {
  WindowEvent ev{WindowEvent::Kind::PageGone, w->label()};
  if (cfg_.on_window_event) cfg_.on_window_event(*this, ev);
}

WebKitWebView* GtkApp::automation_view() {
  // The loaded main view first, then the other windows in order.
  size_t i = static_cast<size_t>(automation_views_handed_++);
  if (i < windows_.size() && windows_[i]->view()) return windows_[i]->view();
  return nullptr;
}

gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer) {
  if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) return FALSE;
  auto* nav = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
  WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(nav);
  WebKitURIRequest* r = webkit_navigation_action_get_request(action);
  std::string_view uri = webkit_uri_request_get_uri(r) ? webkit_uri_request_get_uri(r) : "";
  // Our windows only ever show our own pages; everything else is refused.
  if (uri.starts_with(std::string(kAppOrigin) + "/") || uri == kAppOrigin || uri == "about:blank") return FALSE;
  log_err(fmt::format("[Talvenor] navigation refused: {}", uri));
  webkit_policy_decision_ignore(decision);
  return TRUE;
}

GtkWindowImpl* GtkApp::create_window(const WindowConfig& wc, WebKitWebView* related) {
  const bool popup = wc.transparent && !wc.decorations;
  GtkWidget* win = gtk_window_new(popup ? GTK_WINDOW_POPUP : GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(win), wc.title.c_str());
  gtk_window_set_default_size(GTK_WINDOW(win), wc.width, wc.height);
  gtk_window_set_resizable(GTK_WINDOW(win), wc.resizable);
  gtk_window_set_decorated(GTK_WINDOW(win), wc.decorations);
  gtk_window_set_keep_above(GTK_WINDOW(win), wc.always_on_top);
  gtk_window_set_skip_taskbar_hint(GTK_WINDOW(win), wc.skip_taskbar);
  gtk_window_set_skip_pager_hint(GTK_WINDOW(win), wc.skip_taskbar);
  if (popup) {
    gtk_window_set_accept_focus(GTK_WINDOW(win), TRUE);
    gtk_widget_set_size_request(win, wc.width, wc.height);
  }
  if (wc.min_width && wc.min_height) {
    GdkGeometry g{};
    g.min_width = *wc.min_width;
    g.min_height = *wc.min_height;
    gtk_window_set_geometry_hints(GTK_WINDOW(win), nullptr, &g, GDK_HINT_MIN_SIZE);
  }
  if (wc.transparent) {
    if (GdkVisual* v = gdk_screen_get_rgba_visual(gtk_widget_get_screen(win))) gtk_widget_set_visual(win, v);
    gtk_widget_set_app_paintable(win, TRUE);
  }
  auto& ctx = *cfg_.context;
  if (!ctx.default_icon_rgba.empty()) {
    GdkPixbuf* icon = gdk_pixbuf_new_from_data(ctx.default_icon_rgba.data(), GDK_COLORSPACE_RGB, TRUE, 8, 32, 32,
                                               32 * 4, nullptr, nullptr);
    gtk_window_set_icon(GTK_WINDOW(win), icon);
    g_object_unref(icon);
  }

  WebKitUserContentManager* ucm = webkit_user_content_manager_new();
  const std::string key = random_bridge_key();
  std::string script = bridge_script(wc.label, cfg_.page_backend, key);
  WebKitUserScript* us = webkit_user_script_new(script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(ucm, us);
  webkit_user_script_unref(us);
  // An opaque page without compositing (see painting_setup): WebKit then draws no backdrop-filter, and the
  // page blurs what lies under its modals itself.
  const bool composited = compositing_ || wc.transparent;
  if (!composited) {
    WebKitUserScript* painting =
        webkit_user_script_new("window.__TALVENOR_PAINTING__ = { backdropFilter: false };", WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(ucm, painting);
    webkit_user_script_unref(painting);
  }

  WebKitWebView* view;
  if (related) {
    // A related view takes its automation state from the view it is related to.
    view = WEBKIT_WEB_VIEW(
        g_object_new(WEBKIT_TYPE_WEB_VIEW, "related-view", related, "user-content-manager", ucm, nullptr));
  } else {
    view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_ctx_, "user-content-manager", ucm,
                                        "is-controlled-by-automation", cfg_.automation, nullptr));
  }
  g_object_unref(ucm);
  WebKitSettings* settings = webkit_web_view_get_settings(view);
  webkit_settings_set_enable_developer_extras(settings, wc.devtools || g_getenv("TALVENOR_DEVTOOLS") != nullptr);
  webkit_settings_set_javascript_can_access_clipboard(settings, TRUE);
  webkit_settings_set_enable_back_forward_navigation_gestures(settings, FALSE);
  if (!composited) webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  if (wc.transparent) {
    GdkRGBA clear{0, 0, 0, 0};
    webkit_web_view_set_background_color(view, &clear);
  }
  gtk_container_add(GTK_CONTAINER(win), GTK_WIDGET(view));

  auto impl = std::make_unique<GtkWindowImpl>(this, wc.label, win, view);
  impl->bridge_key = key;
  GtkWindowImpl* w = impl.get();
  windows_.push_back(std::move(impl));

  struct Ctx {
    GtkApp* app;
    GtkWindowImpl* w;
  };
  auto* cb = new Ctx{this, w};
  g_object_set_data_full(G_OBJECT(win), "talvenor-ctx", cb, [](gpointer p) { delete static_cast<Ctx*>(p); });
  g_signal_connect(ucm, "script-message-with-reply-received::ipc",
                   G_CALLBACK((+[](WebKitUserContentManager*, JSCValue* msg, WebKitScriptMessageReply* reply,
                                   gpointer data) -> gboolean {
                     auto* c = static_cast<Ctx*>(data);
                     c->app->on_script_message(c->w, msg, reply);
                     return TRUE;
                   })),
                   cb);
  webkit_user_content_manager_register_script_message_handler_with_reply(ucm, "ipc", nullptr);
  g_signal_connect(ucm, "script-message-received::console",
                   G_CALLBACK((+[](WebKitUserContentManager*, WebKitJavascriptResult* r, gpointer data) {
                     auto* c = static_cast<Ctx*>(data);
                     c->app->on_console_message(c->w, webkit_javascript_result_get_js_value(r));
                   })),
                   cb);
  webkit_user_content_manager_register_script_message_handler(ucm, "console");
  g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), nullptr);
  g_signal_connect(view, "close", G_CALLBACK((+[](WebKitWebView*, gpointer data) {
                     auto* c = static_cast<Ctx*>(data);
                     if (c->w->widget()) gtk_widget_destroy(c->w->widget());
                   })),
                   cb);
  g_signal_connect(view, "web-process-terminated",
                   G_CALLBACK((+[](WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer data) {
                     auto* c = static_cast<Ctx*>(data);
                     log_err(fmt::format("[Talvenor] web process of {} ended ({})", c->w->label(),
                                         static_cast<int>(reason)));
                     c->app->on_page_gone(c->w);
                   })),
                   cb);
  g_signal_connect(view, "load-changed", G_CALLBACK((+[](WebKitWebView*, WebKitLoadEvent event, gpointer data) {
                     auto* c = static_cast<Ctx*>(data);
                     if (event == WEBKIT_LOAD_STARTED) c->app->on_page_gone(c->w);
                   })),
                   cb);
  g_signal_connect(win, "delete-event", G_CALLBACK((+[](GtkWidget*, GdkEvent*, gpointer data) -> gboolean {
                     auto* c = static_cast<Ctx*>(data);
                     return c->app->on_close_request(c->w) ? FALSE : TRUE;
                   })),
                   cb);
  g_signal_connect(win, "destroy", G_CALLBACK((+[](GtkWidget*, gpointer data) {
                     auto* c = static_cast<Ctx*>(data);
                     c->app->on_window_destroyed(c->w);
                   })),
                   cb);
  g_signal_connect(win, "notify::scale-factor", G_CALLBACK((+[](GObject*, GParamSpec*, gpointer data) {
                     auto* c = static_cast<Ctx*>(data);
                     c->app->on_scale_changed(c->w);
                   })),
                   cb);

  std::string url = wc.url;
  if (url.empty() || url[0] != '/') url = "/" + url;
  webkit_web_view_load_uri(view, (std::string(kAppOrigin) + url).c_str());
  gtk_widget_show(GTK_WIDGET(view));
  if (wc.visible) gtk_widget_show_all(win);
  else gtk_widget_realize(win);
  return w;
}

// ---------------------------------------------------------------------------------------------
// Windows of outside pages

gboolean on_external_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                   gpointer data) {
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION)
    return FALSE;
  auto* opts = static_cast<ExternalWindowOptions*>(data);
  auto* nav = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
  WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(nav);
  WebKitURIRequest* r = webkit_navigation_action_get_request(action);
  std::string uri = webkit_uri_request_get_uri(r) ? webkit_uri_request_get_uri(r) : "";
  bool allowed = opts->on_navigation && opts->on_navigation(uri);
  // Pop-ups never open: the page stays in its one window.
  if (!allowed || type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  return FALSE;
}

Result<void> GtkApp::open_external_window(const ExternalWindowOptions& in) {
  auto opts = std::make_shared<ExternalWindowOptions>(in);
  // The first page goes through the same filter as every later one.
  if (!opts->on_navigation || !opts->on_navigation(opts->url)) return fail("the address may not be shown");
  for (auto& w : windows_)
    if (w->widget() && w->label() == opts->label) return fail(fmt::format("a window labelled {} already exists", opts->label));

  GtkWidget* win = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(win), opts->title.c_str());
  gtk_window_set_default_size(GTK_WINDOW(win), opts->width, opts->height);
  if (opts->min_width > 0 && opts->min_height > 0) {
    GdkGeometry g{};
    g.min_width = opts->min_width;
    g.min_height = opts->min_height;
    gtk_window_set_geometry_hints(GTK_WINDOW(win), nullptr, &g, GDK_HINT_MIN_SIZE);
  }
  if (!opts->parent.empty()) {
    if (auto* parent = static_cast<GtkWindowImpl*>(window(opts->parent)); parent && !parent->external) {
      gtk_window_set_transient_for(GTK_WINDOW(win), GTK_WINDOW(parent->widget()));
      gtk_window_set_destroy_with_parent(GTK_WINDOW(win), TRUE);
    }
  }
  // Its own browsing data, kept in memory only: nothing of the application's pages is shared.
  WebKitWebContext* ctx = webkit_web_context_new_ephemeral();
  WebKitWebView* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", ctx, nullptr));
  g_object_unref(ctx);
  WebKitSettings* settings = webkit_web_view_get_settings(view);
  webkit_settings_set_enable_developer_extras(settings, FALSE);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  if (!compositing_) webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  gtk_container_add(GTK_CONTAINER(win), GTK_WIDGET(view));

  auto impl = std::make_unique<GtkWindowImpl>(this, opts->label, win, view);
  impl->external = true;
  GtkWindowImpl* w = impl.get();
  windows_.push_back(std::move(impl));

  struct Ctx {
    GtkApp* app;
    GtkWindowImpl* w;
    std::shared_ptr<ExternalWindowOptions> opts;
  };
  auto* cb = new Ctx{this, w, opts};
  g_object_set_data_full(G_OBJECT(win), "talvenor-ctx", cb, [](gpointer p) { delete static_cast<Ctx*>(p); });
  g_signal_connect(view, "decide-policy", G_CALLBACK(on_external_decide_policy), opts.get());
  g_signal_connect(view, "close", G_CALLBACK((+[](WebKitWebView*, gpointer data) {
                     auto* c = static_cast<Ctx*>(data);
                     if (c->w->widget()) gtk_widget_destroy(c->w->widget());
                   })),
                   cb);
  g_signal_connect(win, "destroy", G_CALLBACK((+[](GtkWidget*, gpointer data) {
                     auto* c = static_cast<Ctx*>(data);
                     c->w->forget();
                     if (c->opts->on_event) {
                       WindowEvent ev{WindowEvent::Kind::Destroyed, c->w->label()};
                       try {
                         c->opts->on_event(ev);
                       } catch (const std::exception& e) {
                         log_err(fmt::format("[Talvenor] window event of {} failed: {}", c->w->label(), e.what()));
                       }
                     }
                   })),
                   cb);
  webkit_web_view_load_uri(view, opts->url.c_str());
  gtk_widget_show_all(win);
  gtk_window_present(GTK_WINDOW(win));
  return {};
}

int GtkApp::run() {
  auto data_dir = app_data_dir();
  auto local_dir = local_app_data_dir();
  std::string data_base = data_dir ? (data_dir.value() / "webview").string() : std::string();
  std::string cache_base = local_dir ? (local_dir.value() / "webview-cache").string() : std::string();
  std::error_code ec;
  if (!data_base.empty()) {
    std::filesystem::create_directories(data_base, ec);
    std::filesystem::permissions(data_dir.value(), std::filesystem::perms::owner_all, ec);
  }
  WebKitWebsiteDataManager* dm =
      data_base.empty() ? webkit_website_data_manager_new_ephemeral()
                        : webkit_website_data_manager_new("base-data-directory", data_base.c_str(),
                                                          "base-cache-directory", cache_base.c_str(), nullptr);
  // The web process's own memory watch (see WebMemoryWatch). The strict threshold goes first: WebKit
  // keeps it above the conservative one in place (0.33 by default).
  const WebMemoryWatch watch = web_memory_watch();
  WebKitMemoryPressureSettings* memory = webkit_memory_pressure_settings_new();
  webkit_memory_pressure_settings_set_memory_limit(memory, watch.limit_mb);
  webkit_memory_pressure_settings_set_strict_threshold(memory, watch.strict);
  webkit_memory_pressure_settings_set_conservative_threshold(memory, watch.conservative);
  webkit_memory_pressure_settings_set_kill_threshold(memory, watch.kill);
  webkit_memory_pressure_settings_set_poll_interval(memory, watch.check_seconds);
  web_ctx_ = WEBKIT_WEB_CONTEXT(g_object_new(WEBKIT_TYPE_WEB_CONTEXT, "website-data-manager", dm,
                                             "memory-pressure-settings", memory, nullptr));
  webkit_memory_pressure_settings_free(memory);
  g_object_unref(dm);
  webkit_web_context_register_uri_scheme(
      web_ctx_, "app",
      [](WebKitURISchemeRequest* req, gpointer data) { static_cast<GtkApp*>(data)->serve_scheme(req); }, this,
      nullptr);
  auto* sm = webkit_web_context_get_security_manager(web_ctx_);
  webkit_security_manager_register_uri_scheme_as_secure(sm, "app");
  webkit_security_manager_register_uri_scheme_as_cors_enabled(sm, "app");

  if (cfg_.automation) {
    webkit_web_context_set_automation_allowed(web_ctx_, TRUE);
    g_signal_connect(web_ctx_, "automation-started",
                     G_CALLBACK((+[](WebKitWebContext*, WebKitAutomationSession* session, gpointer data) {
                       auto* app = static_cast<GtkApp*>(data);
                       WebKitApplicationInfo* info = webkit_application_info_new();
                       webkit_application_info_set_name(info, "Talvenor");
                       auto& v = app->config().context->package.version;
                       webkit_application_info_set_version(info, v.major, v.minor, v.patch);
                       webkit_automation_session_set_application_info(session, info);
                       webkit_application_info_unref(info);
                       g_signal_connect(session, "create-web-view",
                                        G_CALLBACK((+[](WebKitAutomationSession*, gpointer d) -> WebKitWebView* {
                                          return static_cast<GtkApp*>(d)->automation_view();
                                        })),
                                        app);
                     })),
                     this);
  }

  WebKitWebView* first = nullptr;
  for (const auto& wc : cfg_.context->windows) {
    GtkWindowImpl* w = create_window(wc, first);
    if (!first) first = w->view();
  }

  g_unix_signal_add(SIGTERM, [](gpointer d) -> gboolean {
    static_cast<GtkApp*>(d)->exit(0);
    return G_SOURCE_REMOVE;
  }, this);
  g_unix_signal_add(SIGINT, [](gpointer d) -> gboolean {
    static_cast<GtkApp*>(d)->exit(0);
    return G_SOURCE_REMOVE;
  }, this);

  if (cfg_.setup) {
    run_on_main([this] { cfg_.setup(*this); });
  }
  gtk_main();
  exit_begun_.store(true);  // the loop also ends without request_exit (gtk_main_quit from elsewhere)

  for (auto& w : windows_)
    if (w->widget()) gtk_widget_destroy(w->widget());
  if (restart_ || restart_in_place_) {
    std::vector<char*> args;
    for (auto& a : cfg_.argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    std::fflush(stdout);
    std::fflush(stderr);
    // The program file recorded at start-up: after a self-update /proc/self/exe names the deleted old file.
    const std::string& exe = recorded_executable_path();
    if (restart_in_place_) {
      // The new program takes over this process (same id, so the single-launch rule does not fire); no
      // descriptor of this one survives into it.
      close_descriptors_on_exec();
      execv(exe.c_str(), args.data());
      log_err(std::string("[Talvenor] restart failed: ") + std::strerror(errno));
    } else {
      // The new copy starts before this one ends; the single-launch rule of the new copy ends us. It gets
      // the standard streams and nothing else of ours: no listening port, no session socket.
      posix_spawn_file_actions_t actions;
      posix_spawn_file_actions_init(&actions);
      posix_spawn_file_actions_addclosefrom_np(&actions, 3);
      pid_t pid = 0;
      int rc = posix_spawn(&pid, exe.c_str(), &actions, nullptr, args.data(), environ);
      posix_spawn_file_actions_destroy(&actions);
      if (rc != 0) log_err(std::string("[Talvenor] restart failed: could not start a new process: ") + std::strerror(rc));
    }
  }
  return exit_code_;
}

}  // namespace

bool gpu_render_node_present(const std::filesystem::path& dri) {
  std::error_code ec;
  for (std::filesystem::directory_iterator it(dri, ec), end; !ec && it != end; it.increment(ec))
    if (it->path().filename().string().starts_with("renderD")) return true;
  return false;
}

PaintingSetup painting_setup(bool gpu_render_node) {
  if (gpu_render_node) return {};
  // Without a GPU, WebKit's Skia paints the pages' layers through Mesa's software OpenGL, and the web process
  // then holds 45-50 MB more than with Skia's own CPU painting (bench/app_bench.mjs).
  // Opaque pages (the main window, the browser window) are also painted without compositing, which keeps
  // another 20-30 MB of layer buffers out of the web process. The transparent overlay keeps it: without it
  // WebKit 2.50 blends each update onto the view's previous picture, so whatever the page stops drawing (a
  // leaving toast, a shrinking dock) would stay on screen. (Compositing off everywhere, with no DMA-BUF
  // renderer, would also keep Mesa out of this process; see bench/README.md, "Where the memory goes".)
  return {false, {{"WEBKIT_SKIA_ENABLE_CPU_RENDERING", "1"}}};
}

int run_gtk_shell(ShellConfig cfg) {
  // Set before GTK and WebKit start; WebKit's processes inherit it. A value from the user's environment wins.
  // TALVENOR_COMPOSITING=1 paints as on a machine with a GPU (to measure what such a machine does here).
  const char* forced = g_getenv("TALVENOR_COMPOSITING");
  const bool gpu = (forced != nullptr && std::string_view(forced) == "1") || gpu_render_node_present("/dev/dri");
  const PaintingSetup painting = painting_setup(gpu);
  for (const auto& [name, value] : painting.environment) g_setenv(name, value, FALSE);
  gdk_set_allowed_backends("x11");
  init_xlib_threads();  // main() has done it already; harmless again, for shells started elsewhere (tests)
  if (!gtk_init_check(nullptr, nullptr)) {
    log_err("[Talvenor] building the application failed: cannot open the X11 display");
    return 101;
  }
  // The application object lives until the process ends: detached threads (the overlay's hit-test poll,
  // the device watcher, audio callbacks) may still hold the handle while the process winds down.
  auto* app = new GtkApp(std::move(cfg), painting.compositing);
  return app->run();
}

}  // namespace talvenor
