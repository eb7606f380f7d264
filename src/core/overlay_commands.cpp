// Commands of the overlay window: placement, topmost, focus and click-through.
#include <span>

#include "commands/dispatcher.h"
#include "core/core_state.h"
#include "core/overlay_hit.h"
#include "core/overlay_window.h"
#include "lib/log.h"

namespace talvenor {
namespace {

// Placement comes before show(), so the overlay first appears at its final size and position, and
// clicks already pass through it by then. A missing overlay answers null just as success does. A
// failed placement returns its error before the window is shown or its stacking watched.
Reply setup_overlay_viewport(Invocation& in) {
  Window* overlay = in.app().window(kOverlayLabel);
  if (!overlay) return Reply::null();
  auto placed = place_overlay(in.app(), *overlay);
  if (!placed) return Reply::failure(placed.error());
  overlay->set_ignore_cursor_events(true);
  overlay->show();
  keep_overlay_on_top(in.app());
  return Reply::null();
}

Reply reposition_overlay(Invocation& in) {
  Window* overlay = in.app().window(kOverlayLabel);
  if (!overlay) return Reply::null();
  return Reply::from(place_overlay(in.app(), *overlay));
}

Reply reaffirm_overlay_topmost_cmd(Invocation& in) {
  reaffirm_overlay_topmost(in.app());
  return Reply::null();
}

Reply focus_overlay_cmd(Invocation& in) {
  focus_overlay(in.app());
  return Reply::null();
}

// The hit-test thread posts the same flag whenever its decision switches, so on the overlay a
// value set here holds only until the next switch.
Reply set_ignore_mouse(Invocation& in) {
  bool ignore = false;
  if (!in.boolean("ignore", ignore)) return in.failure();
  if (Window* w = in.window()) w->set_ignore_cursor_events(ignore);
  return Reply::null();
}

// Storing marks the list as held, which keeps its age at zero in the hit-test thread until
// forget_hit_regions clears it. The page therefore need not repeat an unchanged list.
Reply update_overlay_hit_regions(Invocation& in) {
  std::vector<OverlayHitRect> rects;
  if (!in.custom("regions", rects, read_hit_rects)) return in.failure();
  // A changed list may change the hit test under a resting pointer: the hit-test thread looks at once.
  if (auto regions = in.app().state<OverlayHitRegions>())
    if (store_hit_regions(*regions, rects)) in.app().wake_pointer_wait();
  return Reply::null();
}

const CommandEntry kOverlayCommands[] = {
    {"setup_overlay_viewport", CommandKind::Sync, setup_overlay_viewport},
    {"reposition_overlay", CommandKind::Sync, reposition_overlay},
    {"reaffirm_overlay_topmost_cmd", CommandKind::Sync, reaffirm_overlay_topmost_cmd},
    {"focus_overlay", CommandKind::Sync, focus_overlay_cmd},
    {"set_ignore_mouse", CommandKind::Sync, set_ignore_mouse},
    {"update_overlay_hit_regions", CommandKind::Sync, update_overlay_hit_regions},
};

}  // namespace

// The span views an array with static storage, so callers may keep it.
std::span<const CommandEntry> overlay_commands() { return kOverlayCommands; }

}  // namespace talvenor
