// The update commands the pages call. This build does not download or install updates: a run tells the
// user, in every window and on the overlay, that the newer version has to be installed by hand, and
// replies with that outcome instead of failing silently.
#include <span>

#include "commands/dispatcher.h"
#include "core/overlay_window.h"
#include "lib/log.h"
#include "updates/update_flow.h"
#include "updates/update_state.h"

namespace talvenor {

const char* const kManualUpdateText =
    "A newer version of Talvenor is required. Please install the latest version to keep using it.";

void notify_update_message(AppHandle& app, const std::string& text) {
  app.emit("action-notice", {{"text", text}});
  overlay_notice_task(app, text);
}

namespace {

Reply run_update(Invocation& in, bool scheduled) {
  std::shared_ptr<StartupUpdateState> state;
  if (!in.state("state", state)) return in.failure();
  {
    std::lock_guard lock(state->mu);
    if (state->running) return Reply::of({{"status", "busy"}});
    if (state->finished && !scheduled) {
      nlohmann::json reply = {{"status", state->status.value_or("unsupported")}};
      if (state->message) reply["message"] = *state->message;
      return Reply::of(reply);
    }
    state->finished = true;
    state->status = "unsupported";
    state->message = kManualUpdateText;
  }
  log_err("[Updater] updates are installed by hand on this system; the user was told");
  notify_update_message(in.app(), kManualUpdateText);
  return Reply::of({{"status", "unsupported"}, {"message", kManualUpdateText}});
}

Reply run_startup_update(Invocation& in) { return run_update(in, false); }
Reply run_scheduled_update(Invocation& in) { return run_update(in, true); }

const CommandEntry kCommands[] = {
    {"run_startup_update", CommandKind::Async, run_startup_update},
    {"run_scheduled_update", CommandKind::Async, run_scheduled_update},
};

}  // namespace

std::span<const CommandEntry> update_commands() { return kCommands; }

}  // namespace talvenor
