// The update, release-notes and connectivity commands of the pages.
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

Reply run_startup_update_cmd(Invocation& in) {
  std::shared_ptr<StartupUpdateState> state;
  if (!in.state("state", state)) return in.failure();
  return on_worker(in, [state](AppHandle& app) {
    auto r = run_update_pipeline(app, *state);
    return r ? Reply::of(r.value()) : Reply::failure(r.error());
  });
}

Reply run_scheduled_update_cmd(Invocation& in) {
  std::shared_ptr<StartupUpdateState> state;
  if (!in.state("state", state)) return in.failure();
  return on_worker(in, [state](AppHandle& app) { return Reply::of(run_scheduled_update(app, *state)); });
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
