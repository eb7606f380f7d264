#include "updates/update_flow.h"

#include <mutex>

#include "core/core_state.h"
#include "core/notifications.h"
#include "lib/log.h"
#include "platform/app.h"
#include "updates/update_state.h"

namespace talvenor {
namespace {
std::mutex g_mu;
std::function<void(AppHandle&, const std::string&)>& pipeline_abort() {
  static std::function<void(AppHandle&, const std::string&)> fn;
  return fn;
}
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

void set_update_pipeline_abort(std::function<void(AppHandle&, const std::string&)> fn) {
  std::lock_guard lock(g_mu);
  pipeline_abort() = std::move(fn);
}

void abort_update_on_close(AppHandle& app) { abort_startup_update(app, "app closed during update"); }

void abort_startup_update(AppHandle& app, const std::string& reason) {
  // Two closes in a row start two tasks; the first one that finds the update running does the abort.
  if (!flags::update_flow_active.exchange(false)) return;
  flags::update_abort_requested.store(true);
  std::function<void(AppHandle&, const std::string&)> fn;
  {
    std::lock_guard lock(g_mu);
    fn = pipeline_abort();
  }
  if (fn) fn(app, reason);
  auto shown = show_app_notification("Talvenor", "Update interrupted. Restart the app to continue.");
  if (!shown) log_err(shown.error());
}

}  // namespace talvenor
