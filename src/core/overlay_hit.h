#pragma once
// Click-through of the overlay: the page reports its interactive rectangles; a background thread watches
// the pointer and lets the overlay take the mouse only while the pointer rests over one of them.
#include <chrono>
#include <optional>
#include <vector>

#include "core/core_state.h"
#include "lib/result.h"
#include "platform/app.h"

namespace talvenor {

struct OverlayHitTiming {
  std::chrono::milliseconds period{16};         // one round of the hit-test thread
  std::chrono::milliseconds stale_after{1800};  // a list older than this is stale
  std::chrono::milliseconds switch_delay{64};   // a new hit result must hold this long
  // While no switch is pending the thread waits for pointer motion, a window move or a new list instead
  // of running rounds, but never longer than this: a pointer moved by a program makes no motion event.
  std::chrono::milliseconds rest_limit{100};
  // Where the platform reports warps too (the overlay's click-through region is the listed rectangles, so
  // the pointer's crossings into and out of them are seen), the wait lasts up to this instead.
  std::chrono::milliseconds reported_rest{5000};
  // While the page lists nothing that can be hit and clicks pass through, only a new list can change the
  // outcome: the thread waits for one, and runs a round at least this often all the same.
  std::chrono::milliseconds empty_rest{5000};
};

// Rectangles wider or higher than this (CSS pixels, exclusive) are not kept.
inline constexpr double kOverlayHitRectLimit = 900;

// The rectangles worth keeping: 0 < w < 900 and 0 < h < 900 (NaN fails), in order.
std::vector<OverlayHitRect> keep_hit_rects(const std::vector<OverlayHitRect>& rects);

// Replaces the stored list and its time. The command's body. True when the list itself changed.
bool store_hit_regions(OverlayHitRegions& regions, const std::vector<OverlayHitRect>& rects,
                       std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now());

// The overlay's page is gone: its list is emptied (nothing can be hit) and the hit-test thread looks at once.
void forget_hit_regions(AppHandle& app);

// Reads the command argument `regions` (an array of objects {x, y, w, h} or arrays [x, y, w, h]).
Result<std::vector<OverlayHitRect>> read_hit_rects(const json& value);

// The physical pixels (window coordinates) whose pointer position `hits_any` counts as a hit on one of
// `rects` (CSS pixels) at `scale`: the overlay's click-through region. Rectangles that hit no pixel are left out.
std::vector<Window::Rect> click_through_region(const std::vector<OverlayHitRect>& rects, double scale);

struct HitPoint {
  double x = 0, y = 0;
};

// Edges included; rectangles without a positive size never hit.
bool hits_any(const std::vector<HitPoint>& points, const std::vector<OverlayHitRect>& rects);

// The decision of the hit-test thread, one round at a time, with time passed in.
class OverlayHitPoll {
 public:
  enum class Switch { None, ClickThrough, Interactive };
  explicit OverlayHitPoll(OverlayHitTiming timing = {}) : timing_(timing) {}

  // `points`: the pointer in the page's CSS pixels (none: unreadable); `age`: age of the list.
  Switch round(const std::optional<std::vector<HitPoint>>& points, const std::vector<OverlayHitRect>& rects,
               std::chrono::steady_clock::duration age, std::chrono::steady_clock::time_point now);
  bool interactive() const { return interactive_; }
  // A new hit result is waiting for the switch delay: the next rounds must run on time.
  bool switch_pending() const { return pending_.has_value(); }
  bool stale(std::chrono::steady_clock::duration age) const { return age > timing_.stale_after; }
  // False when the round's outcome does not depend on the pointer: the overlay lets clicks through and
  // the list is empty or stale, so no point can hit. Such a round may be given an empty point list.
  bool needs_pointer(const std::vector<OverlayHitRect>& rects, std::chrono::steady_clock::duration age) const {
    return interactive_ || (!rects.empty() && !stale(age));
  }

 private:
  OverlayHitTiming timing_;
  bool interactive_ = false;
  std::optional<bool> pending_;
  std::chrono::steady_clock::time_point pending_since_{};
};

// Caches the overlay's native handle and scale for the hit-test thread. Main thread.
void refresh_overlay_poll_native(Window& overlay, OverlayPollNative& native);

// The pointer in the overlay page's coordinates (logical = CSS pixels), one point per cached handle.
Result<std::vector<HitPoint>> overlay_cursor_points(AppHandle& app, OverlayPollNative& native);

// Starts the detached hit-test thread; fails with "failed to spawn thread".
Result<void> start_overlay_hit_poll_thread(AppHandle& app, OverlayHitTiming timing = {});

// Sets the overlay's ignore-cursor flag on the main thread, if the overlay still exists.
void post_overlay_ignore_cursor(AppHandle& app, bool ignore);

}  // namespace talvenor
