/*
 * Holds the main window to a fixed ratio and minimum, chooses its first size and place from the
 * monitor's work area, and shows it once. The size constants are logical pixels while the work
 * area and the stored metrics are physical, so the code divides or multiplies by the scale when
 * passing between them. The metrics and the revealed flag are atomics shared by the whole process.
 * The reveal may be asked for directly or by a timer, and the flag lets only the first request
 * through.
 */
#include "core/main_window_chrome.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <thread>

#include <fmt/format.h>

#include "lib/log.h"
#include "lib/runtime.h"

namespace talvenor {

MainWindowMetrics& main_window_metrics() {
  // Each field is atomic by itself, not the set: a reader can see a new width beside an old
  // height.
  static MainWindowMetrics m;
  return m;
}

std::int64_t round_to_i64(double v) {
  if (std::isnan(v)) return 0;
  double r = std::round(v);
  // The largest 64-bit integer has no exact double; the literal is 2^63, one above it, so the test
  // must include equality. Converting an out-of-range value or NaN would be undefined.
  if (r >= 9.2233720368547758e18) return std::numeric_limits<std::int64_t>::max();
  if (r <= -9.2233720368547758e18) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(r);
}

SizingRect size_main_window(int edge, SizingRect r, std::int64_t min_w, std::int64_t min_h, std::int64_t fw,
                            std::int64_t fh) {
  if (fw <= 0) fw = kDefaultFrameWidth;
  if (fh <= 0) fh = kDefaultFrameHeight;
  const std::int64_t cw0 = std::max<std::int64_t>(r.right - r.left - fw, 0);
  std::int64_t ch;
  // A top or bottom drag lets the height lead; any other edge lets the width lead. Dragging the
  // right edge to a client width of 1000 gives a height of 625.
  if (edge == static_cast<int>(SizingEdge::Top) || edge == static_cast<int>(SizingEdge::Bottom)) {
    ch = std::max(r.bottom - r.top - fh, min_h);
    if (ch < 0) ch = 0;
  } else {
    ch = round_to_i32(static_cast<double>(std::max(cw0, min_w)) / kMainAspect);
  }
  ch = std::max(ch, min_h);
  std::int64_t cw = std::max<std::int64_t>(round_to_i32(static_cast<double>(ch) * kMainAspect), min_w);
  // The height is taken again from the final width, because the minimum may have raised it: with a
  // minimum width of 1000, a height of 540 asks for 864, gets 1000 and becomes 625.
  ch = round_to_i32(static_cast<double>(cw) / kMainAspect);
  if (edge < 1 || edge > 8) return r;
  const std::int64_t W = cw + fw, H = ch + fh;
  const bool moves_left = edge == 1 || edge == 4 || edge == 7;
  // A plain left drag moves the top edge too, so the bottom right corner stays fixed; right and
  // bottom drags keep the top left corner.
  const bool moves_top = edge == 1 || edge == 3 || edge == 4 || edge == 5;
  if (moves_left) r.left = r.right - W; else r.right = r.left + W;
  if (moves_top) r.top = r.bottom - H; else r.bottom = r.top + H;
  return r;
}

void update_main_window_min_size(Window& main) {
  auto& m = main_window_metrics();
  double scale = main.scale_factor();
  // Written as a negation so that NaN also falls back to 1.
  if (!(scale > 0)) scale = 1.0;
  m.min_client_width.store(round_to_i64(kMainMinWidth * scale));
  m.min_client_height.store(round_to_i64(kMainMinHeight * scale));
  auto inner = main.inner_rect();
  auto outer = main.outer_rect();
  // A frame stored as 0 is one that size_main_window replaces with the default when given it.
  m.frame_width.store(std::max(outer.width - inner.width, 0));
  m.frame_height.store(std::max(outer.height - inner.height, 0));
}

namespace {
// Room kept beside the window for the frame the window manager adds (twice the default frame: title bars
// run from about 30 to 45 pixels on the desktops here).
constexpr int kFrameRoomWidth = 2 * kDefaultFrameWidth;
constexpr int kFrameRoomHeight = 2 * kDefaultFrameHeight;
}  // namespace

double initial_main_window_factor(int work_width, int work_height, double text_scale) {
  double factor = 1.0;
  for (double f = 1.25; f <= 4.0; f += 0.25) {
    // For 1920 x 1080, 1.5 needs 1296 x 810 against limits of 1440 x 864 and passes; 1.75 needs
    // 1512 x 945 and ends the loop.
    if (kMainMinWidth * f > 0.75 * work_width || kMainMinHeight * f > 0.8 * work_height) break;
    factor = f;
  }
  if (std::isfinite(text_scale) && text_scale > factor) {
    // The largest factor at which the window and a default frame still fit the work area.
    const double fits = std::min(static_cast<double>(work_width - kFrameRoomWidth) / kMainMinWidth,
                                 static_cast<double>(work_height - kFrameRoomHeight) / kMainMinHeight);
    // On 1920 x 1080 a text scaling of 2 is cut to 1002 / 540, about 1.86. The outer maximum keeps
    // the quarter step when the fit is smaller.
    factor = std::max(factor, std::min(text_scale, fits));
  }
  return factor;
}

void apply_initial_main_window_size(Window& main) {
  auto mon = main.current_monitor();
  if (!mon || mon->work_width <= 0 || mon->work_height <= 0) {
    log_out("[Talvenor] main window: no monitor known yet; it keeps its configured size");
    return;
  }
  const double scale = mon->scale > 0 ? mon->scale : 1.0;
  // A 3840 x 2160 area at scale 2 is judged as 1920 x 1080, giving 1.5 and a physical size of 2592
  // x 1620.
  const double factor = initial_main_window_factor(static_cast<int>(mon->work_width / scale),
                                                   static_cast<int>(mon->work_height / scale), mon->text_scale);
  const int width = static_cast<int>(round_to_i64(kMainMinWidth * factor * scale));
  const int height = static_cast<int>(round_to_i64(kMainMinHeight * factor * scale));
  main.set_size(width, height);
  // Centred, but never so low or far right that the frame the window manager adds leaves the work area.
  const int frame_w = static_cast<int>(kFrameRoomWidth * scale), frame_h = static_cast<int>(kFrameRoomHeight * scale);
  // With a height of 1002 in 1080, centring asks for 39 but the frame room of 78 leaves 0, so the
  // window sits at the top.
  main.set_position(mon->work_x + std::max(0, std::min((mon->work_width - width) / 2, mon->work_width - width - frame_w)),
                    mon->work_y + std::max(0, std::min((mon->work_height - height) / 2, mon->work_height - height - frame_h)));
  log_out(fmt::format("[Talvenor] main window {}x{} (x{} for a {}x{} work area, text scaling {})", width, height,
                      factor, mon->work_width, mon->work_height, mon->text_scale));
}

void install_main_window_chrome(Window& main) {
  // The window system keeps the minimum and the ratio while the user drags any edge or corner.
  main.set_size_constraints(kMainMinWidth, kMainMinHeight, kMainAspect);
  apply_initial_main_window_size(main);
  update_main_window_min_size(main);
}

namespace {
std::atomic<bool> g_main_revealed{false};
}

bool main_window_revealed() { return g_main_revealed.load(); }

void reveal_main_window_once(AppHandle& app) {
  // The exchange tests and sets in one step. The flag is set before the window is looked up, so
  // the main window must exist by the first call.
  if (g_main_revealed.exchange(true)) return;
  Window* main = app.window("main");
  if (!main) return;
  // Sized again as it first shows: anything that resized it meanwhile (a test driver) is undone.
  apply_initial_main_window_size(*main);
  main->show();
  main->set_focus();
}

void schedule_main_window_reveal(AppHandle& app, std::chrono::milliseconds fallback) {
  // The task keeps a bare pointer, so the handle must outlive the wait.
  AppHandle* handle = &app;
  spawn_blocking([handle, fallback] {
    std::this_thread::sleep_for(fallback);
    // Only a shortcut that spares the log line; the exchange in reveal_main_window_once decides.
    if (main_window_revealed()) return;
    log_out("[Talvenor] The main page did not report its first screen; showing the window.");
    handle->run_on_main([handle] { reveal_main_window_once(*handle); });
  });
}

void restore_windowed_chrome(Window& main) {
  if (main.is_fullscreen()) {
    main.set_fullscreen(false);
    main.maximize();
  }
  if (!main.is_decorated()) main.set_decorations(true);
}

Window* main_or_first_window(AppHandle& app) {
  if (Window* w = app.window("main")) return w;
  for (const auto& label : app.window_labels())
    if (label != "overlay")
      if (Window* w = app.window(label)) return w;
  return nullptr;
}

}  // namespace talvenor
