/*
 * Connects the update code to the rest of the program by filling callback slots: the setup steps,
 * the close handler, one voice turn hook and the pipeline's ports. The update work itself does not
 * run here; the slots hold callables for their owners to invoke.
 */
#include "updates/update_services.h"

#include "core/app_lifecycle.h"
#include "core/setup_steps.h"
#include "lib/runtime.h"
#include "platform/app.h"
#include "updates/connectivity_probe.h"
#include "updates/release_info.h"
#include "updates/update_flow.h"
#include "updates/update_pipeline.h"
#include "updates/update_session.h"
#include "voice_turn/voice_reply.h"

namespace talvenor {

void install_update_services(SetupSteps& steps, UpdaterFactory updater, UpdaterEndpointCheck endpoints) {
  steps.reconcile_release_info_seed = [](AppHandle& app) { reconcile_release_info_seed(app); };
  steps.apply_pending_post_update = [](AppHandle& app) { apply_pending_post_update(app); };
  steps.clear_stale_pending_post_update = [](AppHandle& app) { clear_stale_pending_post_update(app); };
  steps.refresh_release_info_at_startup = [](AppHandle& app) { refresh_release_info_at_startup(app); };
  // Its waits run on the blocking pool, not on a worker of the runtime.
  steps.post_update_ack_check = [](AppHandle& app) {
    // The task captures this pointer, so the AppHandle must outlive it: the task may still be
    // waiting after the step has returned.
    AppHandle* a = &app;
    spawn_blocking([a] { post_update_ack_check(*a); });
  };
  steps.clear_orphan_update_session = [](AppHandle& app) { clear_orphan_update_session(app); };

  set_update_close_handler([](AppHandle& app) { abort_update_on_close(app); });

  // Takes the current hooks, changes one member and puts the set back, so that the other hooks
  // keep their values.
  VoiceTurnHooks hooks = voice_turn_hooks();
  hooks.probe_connectivity = [] { return probe_connectivity_async(); };
  install_voice_turn_hooks(std::move(hooks));

  UpdatePipelinePorts ports;
  ports.set_endpoints = std::move(endpoints);
  ports.make_updater = std::move(updater);
  install_update_pipeline_ports(std::move(ports));
}

}  // namespace talvenor
