#pragma once
#include "lib/numeric.h"
// The overlay window as a window: its placement as a tall strip centred on its monitor, staying above
// other windows, focus, hiding it around an in-app window, and notices for its page.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

#include "lib/result.h"
#include "platform/app.h"

namespace talvenor {

inline constexpr std::string_view kOverlayLabel = "overlay";

// Geometry of the strip, logical pixels.
struct OverlayGeometry {
  static constexpr double kMaxWidth = 456;
  static constexpr double kBottomMargin = 60;
  static constexpr double kMinHeight = 70;
};

// Where the overlay goes on a monitor, physical pixels, relative to the monitor's top-left corner.
struct OverlayPlacement {
  std::int32_t x = 0, y = 0, width = 0, height = 0;
  bool operator==(const OverlayPlacement&) const = default;
};

// The strip for a monitor of `width` × `height` physical pixels at `scale`: at most 456 logical pixels
// wide, centred, from the top down to 60 logical pixels above the bottom edge, at least 70 high.
OverlayPlacement compute_overlay_placement(double width, double height, double scale);

// Rounds half away from zero into the 32-bit range; NaN gives 0.

// Sizes and places the overlay on the monitor it is on (else the primary one) and refreshes what the
// hit-test thread caches. Main thread.
Result<void> place_overlay(AppHandle& app, Window& overlay);

// Keeps the overlay above every other window (and shows it). Main thread.
void reaffirm_overlay_topmost(AppHandle& app);
// Keeps the shown overlay on top from the window system's own news: whenever another window is shown or
// stacked above it, it is put back on top at once (a hidden overlay stays hidden). Main thread; once the
// overlay window exists.
void keep_overlay_on_top(AppHandle& app);
// Shows and focuses the overlay. Main thread.
void focus_overlay(AppHandle& app);

// True while the overlay is hidden for an in-app window.
extern std::atomic<bool> overlay_hidden_for_window;
// Hides a visible overlay while an in-app window (the sign-in window) is open. Main thread.
void hide_overlay_for_window(AppHandle& app);
// Brings the overlay back after `hide_overlay_for_window` hid it; does nothing otherwise. Main thread.
void restore_overlay_after_window(AppHandle& app);

struct OverlayNoticeTiming {
  int attempts = 8;
  std::chrono::milliseconds retry{350};
};
// Delivers "action-notice" {text} once the overlay window exists, trying `attempts` times `retry`
// apart. Runs on the async runtime; `done` (optional) hears how many attempts were made and whether
// the notice went out. Any thread.
void overlay_notice_task(AppHandle& app, std::string text, OverlayNoticeTiming timing = {},
                         std::function<void(int attempts, bool delivered)> done = {});

struct SetupSteps;
// Fills the overlay's start-up steps (placement, the hit-test poll's cache and its thread).
void install_overlay_setup_steps(SetupSteps& steps);

// The overlay's scale changed: place it again. Main thread.
void on_overlay_scale_changed(AppHandle& app);

}  // namespace talvenor
