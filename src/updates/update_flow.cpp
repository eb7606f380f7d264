#include "updates/update_flow.h"

#include <mutex>

#include "platform/app.h"
#include "updates/update_state.h"

namespace talvenor {
namespace {
std::mutex g_mu;
std::function<void(AppHandle&)>& reregister() {
  static std::function<void(AppHandle&)> fn;
  return fn;
}
}  // namespace

bool startup_update_busy(AppHandle& app) {
  auto st = app.state<StartupUpdateState>();
  if (!st) return false;
  std::lock_guard lock(st->mu);
  return st->running;
}

void set_voice_hotkey_reregistration(std::function<void(AppHandle&)> fn) {
  std::lock_guard lock(g_mu);
  reregister() = std::move(fn);
}

void resume_hotkeys_after_update(AppHandle& app) {
  std::function<void(AppHandle&)> fn;
  {
    std::lock_guard lock(g_mu);
    fn = reregister();
  }
  if (fn) fn(app);
  app.emit("update-flow-active", {{"active", false}});
}

}  // namespace talvenor
