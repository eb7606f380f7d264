/*
 * Settles who may end an update run and tells the pages how it stands. A run has one atomic claim,
 * which the install or the abort takes, and the other side gives way. Phase and outcome live in
 * StartupUpdateState under its mutex and also go out as events, so they can be replayed to a page
 * that loads late. The process-wide flags show whether the screen lock or the running flow holds
 * the hotkeys suspended. The watchdog and a closed window both end in the same abort.
 */
#include "updates/update_flow.h"

#include <atomic>
#include <filesystem>
#include <mutex>
#include <thread>

#include "capture/hotkey_registration.h"
#include "core/core_state.h"
#include "core/notifications.h"
#include "lib/log.h"
#include "platform/app.h"
#include "lib/app_paths.h"
#include "updates/connectivity_probe.h"
#include "updates/release_info.h"
#include "updates/update_session.h"
#include "updates/update_timings.h"

namespace talvenor {
namespace {
enum class Claim { Open, Install, Abort };
std::atomic<Claim> g_claim{Claim::Open};

// True when the abort now has the run (or had it already).
bool claim_update_abort() {
  // A failed exchange writes the current value into `open`, so the second test sees who holds the
  // claim. With Install there, `open` becomes Install and the result is false.
  Claim open = Claim::Open;
  return g_claim.compare_exchange_strong(open, Claim::Abort) || open == Claim::Abort;
}
}  // namespace

// Only for the start of a run: storing Open later would drop a claim already taken.
void open_update_claim() { g_claim.store(Claim::Open); }

bool claim_update_install() {
  // An abort request refuses the install even while the claim is still Open.
  if (flags::update_abort_requested.load()) return false;
  Claim open = Claim::Open;
  return g_claim.compare_exchange_strong(open, Claim::Install) || open == Claim::Install;
}

bool update_install_claimed() { return g_claim.load() == Claim::Install; }

bool update_run_aborted() {
  Claim c = g_claim.load();
  // Once the install holds the claim, a late abort request no longer counts.
  return c == Claim::Abort || (c == Claim::Open && flags::update_abort_requested.load());
}

void set_update_phase(StartupUpdateState& state, const std::string& phase,
                      const std::optional<std::string>& version) {
  std::lock_guard lock(state.mu);
  state.phase = phase;
  // A phase without a version keeps the one recorded before.
  if (version) state.version = version;
}

void record_startup_update_status(StartupUpdateState& state, const std::string& status,
                                  const std::optional<std::string>& message) {
  // The fields change under one lock, so a replay cannot pair a finished run with an old status.
  std::lock_guard lock(state.mu);
  state.running = false;
  state.finished = true;
  state.status = status;
  state.message = message;
}

void complete_startup_update(AppHandle& app, StartupUpdateState& state, const std::string& status,
                             const std::optional<std::string>& message) {
  record_startup_update_status(state, status, message);
  json payload = {{"status", status}};
  if (message) payload["message"] = *message;
  app.emit("startup-update-complete", payload);
  // The exchange lets one caller restore the hotkeys. That path emits the inactive event itself,
  // so the else branch covers runs that ended before the flow became active.
  if (flags::update_flow_active.exchange(false)) restore_hotkeys_after_update(app);
  else app.emit("update-flow-active", {{"active", false}});
  if (status == "error") remove_pending_post_update();
}

void replay_startup_update_state(AppHandle& app, StartupUpdateState& state) {
  std::optional<std::string> status, message, phase, version;
  bool running = false, finished = false;
  {
    // Copied under the lock and emitted after it, so no event goes out while the mutex is held.
    std::lock_guard lock(state.mu);
    status = state.status;
    message = state.message;
    phase = state.phase;
    version = state.version;
    running = state.running;
    finished = state.finished;
  }
  if (running) {
    // A run has no phase at first, and none until "preparing" if it began under the screen lock.
    if (!phase) return;
    json payload = {{"phase", *phase}};
    if (version) payload["version"] = *version;
    app.emit("startup-update-phase", payload);
  } else if (finished) {
    json payload = {{"status", status.value_or("none")}};
    if (message) payload["message"] = *message;
    app.emit("startup-update-complete", payload);
  }
}

bool startup_update_busy(AppHandle& app) {
  auto st = app.state<StartupUpdateState>();
  if (!st) return false;
  std::lock_guard lock(st->mu);
  return st->running;
}

void restore_hotkeys_after_update(AppHandle& app) {
  if (auto ctx = hotkey_context(app)) {
    if (auto r = register_voice_hotkeys(ctx.value()); !r)
      log_err("[hotkey] restoring hotkeys after the update failed: " + r.error());
  }
  app.emit("update-flow-active", {{"active", false}});
}

void begin_update_ui_lock(AppHandle& app) {
  if (flags::update_flow_active.load()) return;
  if (startup_update_busy(app)) return;
  // The exchange makes a repeated call do nothing, so the hotkeys are suspended once per lock.
  if (flags::update_ui_locked.exchange(true)) return;
  suspend_hotkeys_for_update(app);
  app.emit("startup-update-phase", {{"phase", "preparing"}});
}

void end_update_ui_lock(AppHandle& app) {
  if (flags::update_flow_active.load()) return;
  if (startup_update_busy(app)) return;
  if (flags::update_ui_locked.exchange(false)) restore_hotkeys_after_update(app);
}

void abort_startup_update(AppHandle& app, const std::string& reason) {
  // Lets one abort through at a time; the early returns lower the flag again so that a later abort
  // can still act.
  if (flags::update_abort_started.exchange(true)) return;
  bool active = flags::update_flow_active.load() || update_session_exists();
  if (!active) {
    flags::update_abort_started.exchange(false);
    return;
  }
  // The claim comes before any file is removed, so an abort cannot delete files under a running
  // install.
  if (!claim_update_abort()) {
    // The new program is already going in place: the run ends with the install and the restart.
    log_err("[Updater] update already installing, not interrupted: " + reason);
    flags::update_abort_started.exchange(false);
    return;
  }
  flags::update_flow_active.exchange(false);
  flags::update_abort_requested.exchange(true);
  log_err("[Updater] update interrupted: " + reason);
  remove_update_session();
  remove_pending_update_files(app);
  if (auto state = app.state<StartupUpdateState>()) record_startup_update_status(*state, "aborted", std::nullopt);
  app.emit("startup-update-aborted", {{"reason", reason}});
  auto shown = show_app_notification("Talvenor", "Update interrupted. Restart the app to continue.");
  if (!shown) log_err("[Toast] banner failed: " + shown.error());
  std::this_thread::sleep_for(update_timings().abort_exit_delay);
  app.exit(0);
}

void abort_update_on_close(AppHandle& app) { abort_startup_update(app, "app closed during update"); }

namespace {
std::atomic<std::uint64_t> watch_generation{0};
}  // namespace

// fetch_add returns the old value: from 0, the watch gets 1, and ending it moves the counter to 2,
// which its watchdog sees as a mismatch.
std::uint64_t begin_update_watch() { return watch_generation.fetch_add(1) + 1; }
void end_update_watch() { watch_generation.fetch_add(1); }

void update_offline_watchdog(AppHandle& app, std::optional<std::uint64_t> generation) {
  const UpdateTimings t = update_timings();
  int offline = 0;
  for (;;) {
    std::this_thread::sleep_for(t.watchdog_interval);
    // Tested before the flags, so an outdated watchdog does not act on those of a newer run.
    if (generation && watch_generation.load() != *generation) return;
    if (!flags::update_flow_active.load()) return;
    if (flags::update_abort_requested.load()) {
      abort_startup_update(app, "update aborted");
      return;
    }
    if (probe_connectivity()) {
      // One good probe restarts the count: two failures, a success and a failure leave it at 1.
      offline = 0;
    } else if (++offline >= t.watchdog_offline_limit) {
      abort_startup_update(app, "offline during update");
      return;
    }
  }
}

}  // namespace talvenor
