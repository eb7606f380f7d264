/*
 * Computes where the overlay strip sits on its monitor and controls the window's size, stacking,
 * focus and visibility. Placement goes through place_overlay, which picks a monitor, moves the
 * window and then renews the handle and scale that the hit-test thread reads from
 * OverlayPollNative. Hiding and restoring are tied together by one atomic flag, so a restore acts
 * only after a hide that took effect. Notices alternate between the main thread, where the window
 * is looked up, and timer waits on the runtime until the window exists or the attempts run out.
 */
#include "core/overlay_window.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>

#include <boost/asio/steady_timer.hpp>

#include "core/core_state.h"
#include "core/overlay_hit.h"
#include "core/setup_steps.h"
#include "lib/log.h"
#include "lib/runtime.h"

namespace talvenor {

std::atomic<bool> overlay_hidden_for_window{false};

// Works in logical pixels and scales back at the end. For 2880 × 1620 at 1.5, W × H is 1920 ×
// 1080, the strip is 456 × 1020 at x = 732, and the result is 684 × 1530 at x = 1098. The height
// is never below H - 60, so y comes out as 0, also on a monitor so low that the 70-pixel minimum
// applies.
OverlayPlacement compute_overlay_placement(double w, double h, double s) {
  const double W = w / s, H = h / s;
  const double width = std::ceil(std::min(W, OverlayGeometry::kMaxWidth));
  const double height = std::ceil(std::max(H - OverlayGeometry::kBottomMargin, OverlayGeometry::kMinHeight));
  const double x = std::max((W - width) * 0.5, 0.0);
  const double y = std::max(H - OverlayGeometry::kBottomMargin - height, 0.0);
  return OverlayPlacement{round_to_i32(x * s), round_to_i32(y * s), round_to_i32(width * s), round_to_i32(height * s)};
}

namespace {

std::optional<MonitorInfo> overlay_monitor(AppHandle& app, Window& overlay) {
  if (auto m = overlay.current_monitor()) return m;
  for (const auto& m : app.monitors())
    if (m.primary) return m;
  return std::nullopt;
}

// Adds in 64 bits, because a signed 32-bit overflow would be undefined. 2147483647 + 1 stays at
// 2147483647.
std::int32_t add_clamped(std::int32_t a, std::int32_t b) {
  auto sum = static_cast<std::int64_t>(a) + b;
  return static_cast<std::int32_t>(std::clamp<std::int64_t>(sum, std::numeric_limits<std::int32_t>::min(),
                                                             std::numeric_limits<std::int32_t>::max()));
}

}  // namespace

Result<void> place_overlay(AppHandle& app, Window& overlay) {
  auto monitor = overlay_monitor(app, overlay);
  if (!monitor) return fail("no monitor for overlay");
  // Monitors come in physical pixels with their scale; the placement is computed in logical pixels and
  // handed back in physical ones, which the window divides by GTK's (integer) scale again.
  OverlayPlacement p = compute_overlay_placement(monitor->width, monitor->height, monitor->scale);
  // Checked before anything is resized, so this failure leaves the window as it was.
  if (overlay.native_handle() == 0) return fail("window_handle: the overlay has no X11 window");
  // The strip goes on the monitor it belongs to: its origin is added to the offsets.
  overlay.set_size(p.width, p.height);
  overlay.set_position(add_clamped(monitor->x, p.x), add_clamped(monitor->y, p.y));
  // The hit test divides pointer coordinates by the cached scale, so the cache is renewed after
  // each move, which may have led to a monitor with another scale.
  if (auto native = app.state<OverlayPollNative>()) refresh_overlay_poll_native(overlay, *native);
  return {};
}

void reaffirm_overlay_topmost(AppHandle& app) {
  Window* overlay = app.window(kOverlayLabel);
  if (!overlay) return;
  overlay->set_always_on_top(true);
  // An override-redirect window is stacked by the program itself: show it and put it on top.
  overlay->show();
  overlay->raise();
}

void keep_overlay_on_top(AppHandle& app) {
  Window* overlay = app.window(kOverlayLabel);
  if (!overlay) return;
  AppHandle* a = &app;
  // The callback outlives this call and holds a plain pointer, so the AppHandle must outlive the
  // watch. It looks the overlay up again each time rather than keep a Window pointer that could
  // dangle.
  const bool watching = overlay->watch_covering([a] {
    Window* o = a->window(kOverlayLabel);
    if (!o || !o->is_visible()) return;
    o->set_always_on_top(true);
    o->raise();
  });
  if (!watching) log_err("[overlay] window stacking cannot be watched: the overlay is put back on top only when asked");
}

void focus_overlay(AppHandle& app) {
  Window* overlay = app.window(kOverlayLabel);
  if (!overlay) return;
  overlay->show();
  overlay->set_focus();
}

void hide_overlay_for_window(AppHandle& app) {
  Window* overlay = app.window(kOverlayLabel);
  // An overlay that is already hidden leaves the flag alone, so the later restore does not show a
  // window that was not hidden here.
  if (!overlay || !overlay->is_visible()) return;
  overlay->hide();
  overlay_hidden_for_window.store(true);
  log_out("[overlay] hidden while the in-app window is open");
}

void restore_overlay_after_window(AppHandle& app) {
  // Reads and clears the flag in one step, so a second call does nothing. The request is used up
  // even when the overlay is gone or cannot be placed.
  if (!overlay_hidden_for_window.exchange(false)) return;
  Window* overlay = app.window(kOverlayLabel);
  if (!overlay) return;
  if (!place_overlay(app, *overlay)) return;
  overlay->set_ignore_cursor_events(true);
  overlay->show();
  if (auto native = app.state<OverlayPollNative>()) refresh_overlay_poll_native(*overlay, *native);
  log_out("[overlay] restored after the in-app window closed");
}

namespace {

// One notice on its way. The job is owned by the callbacks it queues: each captures a shared
// pointer to it, which keeps the text and the timer alive between attempts, and the last callback
// to finish frees it.
struct NoticeJob : std::enable_shared_from_this<NoticeJob> {
  AppHandle* app;
  std::string text;
  OverlayNoticeTiming timing;
  std::function<void(int, bool)> done;
  int attempt = 0;
  std::unique_ptr<boost::asio::steady_timer> timer;

  void try_once() {
    ++attempt;
    // Windows are looked up on the main thread; the waits happen on the runtime.
    app->run_on_main([self = shared_from_this()] {
      if (self->app->window(kOverlayLabel)) {
        self->app->emit("action-notice", json{{"text", self->text}});
        if (self->done) self->done(self->attempt, true);
        return;
      }
      self->timer = std::make_unique<boost::asio::steady_timer>(runtime(), self->timing.retry);
      self->timer->async_wait([self](const boost::system::error_code&) {
        // The limit is tested after the wait, so the last attempt is also followed by a pause.
        // With 8 attempts 350 ms apart, failure is reported after about 2.8 seconds as (8, false).
        if (self->attempt >= self->timing.attempts) {
          if (self->done) self->done(self->attempt, false);
          return;
        }
        self->try_once();
      });
    });
  }
};

}  // namespace

void overlay_notice_task(AppHandle& app, std::string text, OverlayNoticeTiming timing,
                         std::function<void(int, bool)> done) {
  auto job = std::make_shared<NoticeJob>();
  job->app = &app;
  job->text = std::move(text);
  job->timing = timing;
  job->done = std::move(done);
  job->try_once();
}

void install_overlay_setup_steps(SetupSteps& steps) {
  steps.place_overlay = [](AppHandle& app) {
    if (Window* overlay = app.window(kOverlayLabel)) (void)place_overlay(app, *overlay);
  };
  steps.refresh_overlay_poll_native = [](AppHandle& app) {
    Window* overlay = app.window(kOverlayLabel);
    auto native = app.state<OverlayPollNative>();
    if (overlay && native) refresh_overlay_poll_native(*overlay, *native);
  };
  // Unlike a failed placement, which start-up ignores, a hit-test thread that cannot start ends
  // the application with code 101.
  steps.start_overlay_hit_test = [](AppHandle& app) {
    if (auto started = start_overlay_hit_poll_thread(app); !started) {
      log_err("[Talvenor] " + started.error());
      app.exit(101);
    }
  };
}

void on_overlay_scale_changed(AppHandle& app) {
  if (Window* overlay = app.window(kOverlayLabel)) {
    (void)place_overlay(app, *overlay);
    if (auto native = app.state<OverlayPollNative>()) refresh_overlay_poll_native(*overlay, *native);
  }
}

}  // namespace talvenor
