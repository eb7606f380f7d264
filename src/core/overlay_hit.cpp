#include "core/overlay_hit.h"

#include <pthread.h>

#include <algorithm>
#include <cmath>
#include <mutex>
#include <shared_mutex>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "commands/command.h"
#include "core/overlay_window.h"

namespace talvenor {

std::vector<OverlayHitRect> keep_hit_rects(const std::vector<OverlayHitRect>& rects) {
  std::vector<OverlayHitRect> out;
  for (const auto& r : rects) {
    // Written so that NaN fails every comparison.
    if (r.w > 0 && r.w < kOverlayHitRectLimit && r.h > 0 && r.h < kOverlayHitRectLimit) out.push_back(r);
  }
  return out;
}

bool store_hit_regions(OverlayHitRegions& regions, const std::vector<OverlayHitRect>& rects,
                       std::chrono::steady_clock::time_point now) {
  auto kept = keep_hit_rects(rects);
  std::unique_lock lock(regions.mu);
  const bool changed = kept != regions.rects;
  regions.rects = std::move(kept);
  regions.last_update = now;
  regions.held = true;
  return changed;
}

void forget_hit_regions(AppHandle& app) {
  auto regions = app.state<OverlayHitRegions>();
  if (!regions) return;
  {
    std::unique_lock lock(regions->mu);
    regions->rects.clear();
    regions->held = false;
    regions->last_update = std::chrono::steady_clock::now();
  }
  app.wake_pointer_wait();
}

namespace {

Result<double> read_number(const json& v) {
  if (!v.is_number()) return fail(fmt::format("invalid type: {}, expected f64", describe_json_value(v)));
  return v.get<double>();
}

Result<OverlayHitRect> read_one(const json& e) {
  OverlayHitRect r;
  double* fields[] = {&r.x, &r.y, &r.w, &r.h};
  static constexpr const char* kNames[] = {"x", "y", "w", "h"};
  if (e.is_object()) {
    bool seen[4] = {false, false, false, false};
    for (auto it = e.begin(); it != e.end(); ++it) {
      for (int i = 0; i < 4; ++i) {
        if (it.key() != kNames[i]) continue;
        auto n = read_number(it.value());
        if (!n) return Err{n.error()};
        *fields[i] = n.value();
        seen[i] = true;
      }
    }
    for (int i = 0; i < 4; ++i)
      if (!seen[i]) return fail(fmt::format("missing field `{}`", kNames[i]));
    return r;
  }
  if (e.is_array()) {
    for (std::size_t i = 0; i < e.size(); ++i) {
      if (i == 4) return fail(fmt::format("invalid length {}, expected fewer elements in array", e.size()));
      auto n = read_number(e[i]);
      if (!n) return Err{n.error()};
      *fields[i] = n.value();
    }
    if (e.size() < 4)
      return fail(fmt::format("invalid length {}, expected struct OverlayHitRect with 4 elements", e.size()));
    return r;
  }
  return fail(fmt::format("invalid type: {}, expected struct OverlayHitRect", describe_json_value(e)));
}

}  // namespace

Result<std::vector<OverlayHitRect>> read_hit_rects(const json& value) {
  if (!value.is_array()) return fail(fmt::format("invalid type: {}, expected a sequence", describe_json_value(value)));
  std::vector<OverlayHitRect> out;
  out.reserve(value.size());
  for (const auto& e : value) {
    auto r = read_one(e);
    if (!r) return Err{r.error()};
    out.push_back(r.value());
  }
  return out;
}

bool hits_any(const std::vector<HitPoint>& points, const std::vector<OverlayHitRect>& rects) {
  for (const auto& p : points)
    for (const auto& r : rects)
      if (r.w > 0 && r.h > 0 && r.x <= p.x && p.x <= r.x + r.w && r.y <= p.y && p.y <= r.y + r.h) return true;
  return false;
}

namespace {

// The pixels p with lo <= p / scale <= hi, as [first, last]; first > last when there are none. The bounds are
// put right with the very division the hit test makes, so rounding cannot set the two apart.
std::pair<long, long> pixel_span(double lo, double hi, double scale) {
  constexpr double kLimit = 1 << 24;  // far beyond any screen
  auto first = static_cast<long>(std::ceil(std::clamp(lo * scale, -kLimit, kLimit)));
  auto last = static_cast<long>(std::floor(std::clamp(hi * scale, -kLimit, kLimit)));
  while (first > -kLimit && static_cast<double>(first - 1) / scale >= lo) --first;
  while (first < kLimit && static_cast<double>(first) / scale < lo) ++first;
  while (last < kLimit && static_cast<double>(last + 1) / scale <= hi) ++last;
  while (last > -kLimit && static_cast<double>(last) / scale > hi) --last;
  return {first, last};
}

}  // namespace

std::vector<Window::Rect> click_through_region(const std::vector<OverlayHitRect>& rects, double scale) {
  std::vector<Window::Rect> out;
  if (!(scale > 0) || !std::isfinite(scale)) return out;
  for (const auto& r : rects) {
    if (!(r.w > 0 && r.h > 0) || !std::isfinite(r.x) || !std::isfinite(r.y) || !std::isfinite(r.w) || !std::isfinite(r.h))
      continue;
    auto [x0, x1] = pixel_span(r.x, r.x + r.w, scale);
    auto [y0, y1] = pixel_span(r.y, r.y + r.h, scale);
    if (x0 > x1 || y0 > y1) continue;
    out.push_back(Window::Rect{static_cast<int>(x0), static_cast<int>(y0), static_cast<int>(x1 - x0 + 1),
                               static_cast<int>(y1 - y0 + 1)});
  }
  return out;
}

OverlayHitPoll::Switch OverlayHitPoll::round(const std::optional<std::vector<HitPoint>>& points,
                                             const std::vector<OverlayHitRect>& rects,
                                             std::chrono::steady_clock::duration age,
                                             std::chrono::steady_clock::time_point now) {
  if (!points) {
    if (!interactive_) return Switch::None;
    interactive_ = false;
    return Switch::ClickThrough;
  }
  const bool is_stale = stale(age);
  // A stale list hits nothing: the page stopped reporting, so nothing of it is known to be clickable.
  // (Testing it anyway would make an overlay under a resting pointer flip back and forth for ever.)
  const bool hit = !is_stale && hits_any(*points, rects);
  if (is_stale && interactive_) {
    interactive_ = false;
    pending_.reset();
    return Switch::ClickThrough;
  }
  if (hit == interactive_) {
    pending_.reset();
    return Switch::None;
  }
  if (!pending_ || *pending_ != hit) {
    pending_ = hit;
    pending_since_ = now;
    return Switch::None;
  }
  if (now - pending_since_ < timing_.switch_delay) return Switch::None;
  interactive_ = hit;
  pending_.reset();
  return hit ? Switch::Interactive : Switch::ClickThrough;
}

void refresh_overlay_poll_native(Window& overlay, OverlayPollNative& native) {
  std::uintptr_t handle = overlay.native_handle();
  if (handle == 0) return;
  // The web view draws into the top-level X window (it has no native child window of its own), so the
  // content handle is the top-level one.
  native.window.store(reinterpret_cast<void*>(handle));
  native.webview.store(reinterpret_cast<void*>(handle));
  double scale = overlay.scale_factor();
  std::lock_guard lock(native.mu);
  native.scale = scale;
}

Result<std::vector<HitPoint>> overlay_cursor_points(AppHandle& app, OverlayPollNative& native) {
  double scale;
  {
    std::lock_guard lock(native.mu);
    scale = native.scale;
  }
  if (!(scale > 0)) return fail("overlay scale not cached");
  std::vector<HitPoint> points;
  auto content = reinterpret_cast<std::uintptr_t>(native.webview.load());
  auto top = reinterpret_cast<std::uintptr_t>(native.window.load());
  std::uintptr_t handled[2] = {0, 0};
  int n = 0;
  for (std::uintptr_t h : {content, top}) {
    if (h == 0 || (n > 0 && handled[0] == h)) continue;
    handled[n++] = h;
    // The pointer and its place in the window, in one query.
    auto p = app.pointer_in_window(h);
    if (!p) return fail("cursor position: the pointer cannot be read");
    if (!p->client) continue;
    // Client coordinates are physical pixels; the page's CSS pixels are GTK's logical ones.
    points.push_back(HitPoint{p->client->x / scale, p->client->y / scale});
  }
  if (n == 0 && !app.cursor_position()) return fail("cursor position: the pointer cannot be read");
  if (points.empty()) return fail("overlay hwnd not cached");
  return points;
}

void post_overlay_ignore_cursor(AppHandle& app, bool ignore) {
  app.run_on_main([&app, ignore] {
    if (Window* w = app.window(kOverlayLabel)) w->set_ignore_cursor_events(ignore);
  });
}

namespace {

[[noreturn]] void hit_poll_loop(AppHandle* app, OverlayHitTiming timing) {
  pthread_setname_np(pthread_self(), "overlay-hit");  // per-thread CPU figures name it
  auto regions = app->state<OverlayHitRegions>();
  auto native = app->state<OverlayPollNative>();
  OverlayHitPoll poll(timing);
  std::optional<std::vector<Window::Rect>> posted_region;  // the click-through region last handed over
  auto rest = std::chrono::milliseconds::zero();
  bool nothing_listed = false;  // the last round saw an empty list and let clicks through
  for (;;) {
    if (nothing_listed) {
      app->wait_pointer_wake(timing.empty_rest);
      std::this_thread::sleep_for(timing.period);
    } else if (rest > std::chrono::milliseconds::zero()) {
      // Nothing pending: the outcome can only change when the pointer, the window or the list does.
      // Rounds stay at least one period apart while the pointer moves.
      auto start = std::chrono::steady_clock::now();
      app->wait_pointer_change(rest);
      auto waited = std::chrono::steady_clock::now() - start;
      if (waited < timing.period) std::this_thread::sleep_for(timing.period - waited);
    } else {
      std::this_thread::sleep_for(timing.period);
    }
    std::vector<OverlayHitRect> rects;
    auto age = std::chrono::steady_clock::duration::max();
    bool held = false;
    if (regions) {
      std::shared_lock lock(regions->mu);
      rects = regions->rects;
      held = regions->held;
      age = held ? std::chrono::steady_clock::duration::zero() : std::chrono::steady_clock::now() - regions->last_update;
    }
    // While clicks pass through, the window still takes the pointer over what can be hit, so that the
    // platform sees the pointer come and go there (warps too).
    {
      double scale = 1.0;
      if (native) {
        std::lock_guard lock(native->mu);
        scale = native->scale;
      }
      auto region = click_through_region(poll.stale(age) ? std::vector<OverlayHitRect>{} : rects, scale);
      if (!posted_region || *posted_region != region) {
        app->run_on_main([app, region] {
          if (Window* w = app->window(kOverlayLabel)) w->set_click_through_region(region);
        });
        posted_region = std::move(region);
      }
    }
    std::optional<std::vector<HitPoint>> points;
    if (!poll.needs_pointer(rects, age)) {
      // Nothing can be hit and clicks already pass through: the pointer cannot change the outcome, so
      // the round goes on as if it hit nothing, without asking the X server.
      points.emplace();
      app->forget_pointer();
    } else if (native && (native->window.load() || native->webview.load())) {
      auto r = overlay_cursor_points(*app, *native);
      if (r) points = std::move(r.value());
    }
    switch (poll.round(points, rects, age, std::chrono::steady_clock::now())) {
      case OverlayHitPoll::Switch::ClickThrough: post_overlay_ignore_cursor(*app, true); break;
      case OverlayHitPoll::Switch::Interactive: post_overlay_ignore_cursor(*app, false); break;
      case OverlayHitPoll::Switch::None: break;
    }
    nothing_listed = rects.empty() && !poll.interactive() && !poll.switch_pending();
    rest = poll.switch_pending()         ? std::chrono::milliseconds::zero()
           : app->reports_pointer_warps() ? timing.reported_rest
                                          : timing.rest_limit;
    // An interactive overlay turns click-through the moment its list goes stale, and the click-through
    // region is emptied then. (A list the page holds never goes stale.)
    if (rest > std::chrono::milliseconds::zero() && !held && !poll.stale(age) && (poll.interactive() || !rects.empty())) {
      auto until_stale = std::chrono::ceil<std::chrono::milliseconds>(timing.stale_after - age) + std::chrono::milliseconds(1);
      rest = std::min(rest, until_stale);
    }
  }
}

}  // namespace

Result<void> start_overlay_hit_poll_thread(AppHandle& app, OverlayHitTiming timing) {
  try {
    std::thread(hit_poll_loop, &app, timing).detach();
  } catch (const std::system_error&) {
    return fail("failed to spawn thread");
  }
  return {};
}

}  // namespace talvenor
