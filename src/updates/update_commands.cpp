// The update, release-notes and connectivity commands of the pages.
#include <optional>
#include <span>

#include "commands/dispatcher.h"
#include "lib/runtime.h"
#include "updates/connectivity_probe.h"
#include "updates/release_info.h"
#include "updates/update_flow.h"
#include "updates/update_pipeline.h"
#include "updates/update_state.h"

namespace talvenor {
namespace {

// Runs `body` on the blocking pool and answers with its reply.
template <class F>
Reply on_worker(Invocation& in, F body) {
  Responder respond = in.take_responder();
  AppHandle* app = &in.app();
  spawn_blocking([app, respond, body]() mutable {
    Reply r = body(*app);
    if (respond) respond(std::move(r));
  });
  return Reply::deferred();
}

// Runs an update on the blocking pool. A run that installed has no answer: the installed program takes
// over the process and the page with it, so the call is kept unanswered (an answer or a dropped call
// would reach the page first and tell it that the update had ended).
template <class F>
Reply update_on_worker(Invocation& in, F body) {
  Responder respond = in.take_responder();
  AppHandle* app = &in.app();
  spawn_blocking([app, respond, body]() mutable {
    std::optional<Reply> r = body(*app);
    if (!r) {
      (void)new Responder(std::move(respond));  // never released: the process is being replaced
      return;
    }
    if (respond) respond(std::move(*r));
  });
  return Reply::deferred();
}

Reply run_startup_update_cmd(Invocation& in) {
  std::shared_ptr<StartupUpdateState> state;
  if (!in.state("state", state)) return in.failure();
  return update_on_worker(in, [state](AppHandle& app) -> std::optional<Reply> {
    auto r = run_update_pipeline(app, *state);
    if (!r) return Reply::failure(r.error());
    if (!r.value()) return std::nullopt;
    return Reply::of(*r.value());
  });
}

Reply run_scheduled_update_cmd(Invocation& in) {
  std::shared_ptr<StartupUpdateState> state;
  if (!in.state("state", state)) return in.failure();
  return update_on_worker(in, [state](AppHandle& app) -> std::optional<Reply> {
    auto r = run_scheduled_update(app, *state);
    if (!r) return std::nullopt;
    return Reply::of(*r);
  });
}

Reply check_for_update_silent_cmd(Invocation& in) {
  std::shared_ptr<StartupUpdateState> state;
  if (!in.state("state", state)) return in.failure();
  return on_worker(in, [](AppHandle& app) { return Reply::of(check_for_update_silent(app)); });
}

Reply network_online_cmd(Invocation& in) {
  return on_worker(in, [](AppHandle&) { return Reply::of(probe_connectivity()); });
}

Reply server_time_ms_cmd(Invocation& in) {
  return on_worker(in, [](AppHandle&) {
    auto ms = server_time_ms();
    return ms ? Reply::of(*ms) : Reply::null();
  });
}

Reply get_release_info_cmd(Invocation& in) {
  return on_worker(in, [](AppHandle& app) { return Reply::of(release_info_to_json(get_release_info(app))); });
}

Reply ack_release_info_cmd(Invocation& in) { return Reply::from(ack_release_info(in.app())); }

Reply preview_post_update_modal_cmd(Invocation& in) {
  return on_worker(in, [](AppHandle& app) { return Reply::from(preview_post_update_modal(app)); });
}

Reply begin_update_ui_lock_cmd(Invocation& in) {
  begin_update_ui_lock(in.app());
  return Reply::null();
}

Reply end_update_ui_lock_cmd(Invocation& in) {
  end_update_ui_lock(in.app());
  return Reply::null();
}

const CommandEntry kCommands[] = {
    {"run_startup_update", CommandKind::Async, run_startup_update_cmd},
    {"run_scheduled_update", CommandKind::Async, run_scheduled_update_cmd},
    {"check_for_update_silent", CommandKind::Async, check_for_update_silent_cmd},
    {"network_online", CommandKind::Async, network_online_cmd},
    {"server_time_ms", CommandKind::Async, server_time_ms_cmd},
    {"get_release_info", CommandKind::Async, get_release_info_cmd},
    {"ack_release_info", CommandKind::Sync, ack_release_info_cmd},
    {"preview_post_update_modal", CommandKind::Async, preview_post_update_modal_cmd},
    {"begin_update_ui_lock", CommandKind::Sync, begin_update_ui_lock_cmd},
    {"end_update_ui_lock", CommandKind::Sync, end_update_ui_lock_cmd},
};

}  // namespace

std::span<const CommandEntry> update_commands() { return kCommands; }

}  // namespace talvenor
