#include "app/run.h"

#include <pthread.h>

#include <cstring>
#include <exception>
#include <mutex>
#include <optional>
#include <thread>

#include <fmt/format.h>

#include "ai_session/live_stream.h"
#include "ai_session/realtime_keys.h"
#include "ai_session/turn_context.h"
#include "app/voice_hooks.h"
#include "capture/audio_devices.h"
#include "capture/hotkey_registration.h"
#include "commands/dispatcher.h"
#include "config/app_config.h"
#include "core/app_lifecycle.h"
#include "core/instance_coordination.h"
#include "core/single_launch.h"
#include "core/overlay_window.h"
#include "core/setup_steps.h"
#include "capture/press_context.h"
#include "context/context_capture.h"
#include "capture/recording.h"
#include "core/window_setup.h"
#include "lib/log.h"
#include "lib/runtime.h"
#include "output/typing.h"
#include "settings/app_state.h"
#include "settings/backend_config.h"
#include "settings/file_writer.h"
#include "settings/google_oauth_loopback.h"
#include "settings/migration.h"
#include "settings/neighbours.h"
#include "updates/pre_update_flush.h"
#include "updates/update_services.h"
#include "realtime/realtime_cost.h"
#include "realtime/rt_sessions.h"
#include "updates/update_state.h"
#include "voice_turn/prompt_entries.h"
#include "voice_turn/repaste.h"
#include "voice_turn/scratchpad_cache.h"
#include "voice_turn/tool_actions.h"
#include "voice_turn/voice_reply.h"
#include "voice_turn/voice_interaction.h"

namespace talvenor {

HotkeyChord default_activation_chord() {
  return make_chord(kModControl, KeyCode::Space);
}

void register_managed_states(StateRegistry& r, const SharedStates& s, std::string instance_id) {
  r.manage(s.audio, "AudioState");
  r.manage(s.hotkey, "HotkeyState");
  r.manage(s.mic_selection, "MicSelection");
  r.manage(s.mic_stream, "MicStreamState");
  r.manage(s.app_slot, "AppHandleSlot");
  r.manage(std::make_shared<MicDeviceSender>(MicDeviceSender{s.mic_channel}), "MicDeviceChannel");
  r.manage(std::make_shared<AssistantHotkeyState>(), "AssistantHotkeyState");
  r.manage(std::make_shared<DictationHotkeyState>(), "DictationHotkeyState");
  r.manage(std::make_shared<RepasteHotkeyState>(), "RepasteHotkeyState");
  r.manage(std::make_shared<HotkeyCaptureState>(), "HotkeyCaptureState");
  r.manage(std::make_shared<OverlayHitRegions>(), "OverlayHitRegions");
  r.manage(std::make_shared<OverlayPollNative>(), "OverlayPollNative");
  r.manage(std::make_shared<AppState>(), "AppState");
  r.manage(std::make_shared<TraySettings>(), "TraySettings");
  r.manage(std::make_shared<StartupUpdateState>(), "StartupUpdateState");
  r.manage(std::make_shared<PreUpdateFlushState>(), "PreUpdateFlushState");
  auto inst = std::make_shared<AppInstanceRuntime>();
  inst->instance_id = std::move(instance_id);
  r.manage(inst, "AppInstanceRuntime");
}

namespace {

// Runs `fn` on a thread with an 8 MiB stack and waits for it.
template <class T>
std::optional<T> run_on_big_stack(std::function<T()> fn, bool& thread_failed, bool& body_failed) {
  struct Job {
    std::function<T()> fn;
    std::optional<T> result;
    bool failed = false;
  } job{std::move(fn), std::nullopt, false};
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, 8 * 1024 * 1024);
  pthread_t tid;
  int rc = pthread_create(
      &tid, &attr,
      [](void* p) -> void* {
        auto* j = static_cast<Job*>(p);
        pthread_setname_np(pthread_self(), "gen-context");
        try {
          j->result = j->fn();
        } catch (...) {
          j->failed = true;
        }
        return nullptr;
      },
      &job);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    thread_failed = true;
    log_err(fmt::format("unable to create thread with 8MiB stack: {}", std::strerror(rc)));
    return std::nullopt;
  }
  pthread_join(tid, nullptr);
  body_failed = job.failed;
  return std::move(job.result);
}

}  // namespace

namespace {
// The realtime route: short-lived keys, the speech sessions and the cost report of every turn. It is the
// default voice road; `TALVENOR_EPHEMERAL_RT` set to off leaves the backend's own processing.
void install_realtime_voice_road() {
  install_realtime_route(true);
  set_recent_prompts_source([](AppHandle& app) { return recent_assistant_prompts(app); });
  VoiceTurnHooks hooks = voice_turn_hooks();
  hooks.store_cost_breakdown = [](const json& breakdown) { store_cost_breakdown(breakdown); };
  hooks.report_turn_cost = [](AppHandle&, const std::string& mode, const std::optional<json>& milestones) {
    report_turn_cost(mode, milestones);
  };
  install_voice_turn_hooks(std::move(hooks));
}
}  // namespace

int run(const Platform& platform, int argc, char** argv) {
  std::vector<std::string> args(argv, argv + argc);
  bool automation = false;
  for (size_t i = 1; i < args.size(); ++i)
    if (args[i] == "--automation") automation = true;

  // 1. The single-launch rule.
  enforce_single_launch(args);

  // 2. The state objects the threads outside the shell share.
  SharedStates shared;
  {
    std::lock_guard lock(shared.hotkey->mu);
    shared.hotkey->chord = default_activation_chord();
    shared.hotkey->enabled = false;
  }

  // The physical key state, readable from any thread from here on.
  if (platform.key_state) set_key_state_source(platform.key_state());

  // 3. The microphone worker, detached.
  try {
    std::thread worker([w = platform.mic_worker, ch = shared.mic_channel, ms = shared.mic_stream,
                        au = shared.audio, slot = shared.app_slot] {
      if (w) {
        w(ch, ms, au, slot);
      } else {
        while (ch->recv()) {
        }
      }
    });
    worker.detach();
  } catch (const std::system_error& e) {
    log_err(fmt::format("failed to spawn thread: {}", e.what()));
    return 101;
  }

  // 4-6. The managed states, in their fixed order.
  auto states = std::make_shared<StateRegistry>();
  register_managed_states(*states, shared, make_instance_id(std::chrono::system_clock::now()));

  // 9. The generated context, on its own thread with an 8 MiB stack.
  bool thread_failed = false, body_failed = false;
  auto ctx = run_on_big_stack<AppContext>([assets = platform.assets] { return build_app_context(assets); },
                                          thread_failed, body_failed);
  if (thread_failed) return 101;
  if (body_failed || !ctx) {
    log_err("the generated application context panicked during creation");
    return 101;
  }

  // 7, 8, 10, 11. Dispatcher, setup hook, the application and its event loop.
  ShellConfig cfg;
  cfg.context = std::make_shared<AppContext>(std::move(*ctx));
  cfg.states = states;
  cfg.dispatch = [](CommandCall& call) { return dispatch_ipc_command(call); };
  install_overlay_setup_steps(setup_steps());
  // The coordination endpoint, whose flush route runs the front end's pre-update flush.
  set_instance_flush_handshake(
      [](AppHandle& app, std::chrono::milliseconds limit) -> boost::asio::awaitable<bool> {
        co_return co_await request_pre_update_flush(app, limit) != FlushWaitEnd::Deadline;
      });
  setup_steps().flush_server_listener = [](AppHandle& app) { flush_server_listener(app); };
  set_overlay_scale_hook([](AppHandle& app, Window&) { on_overlay_scale_changed(app); });
  set_sign_in_window_hooks({[](AppHandle& app) { hide_overlay_for_window(app); },
                            [](AppHandle& app) { restore_overlay_after_window(app); }});
  install_microphone_setup_steps(setup_steps());
  // Shortcut handlers reach the main thread only while the event loop runs.
  struct MainTarget {
    std::mutex mu;
    AppHandle* app = nullptr;
  };
  auto main_target = std::make_shared<MainTarget>();
  cfg.setup = [shared, main_target, make_shortcuts = platform.shortcuts](AppHandle& app) {
    {
      std::lock_guard lock(main_target->mu);
      main_target->app = &app;
    }
    std::shared_ptr<GlobalShortcuts> shortcuts;
    if (make_shortcuts) {
      shortcuts = make_shortcuts([main_target](std::function<void()> job) {
        std::lock_guard lock(main_target->mu);
        if (main_target->app) main_target->app->run_on_main(std::move(job));
      });
    }
    install_hotkey_services(app, std::move(shortcuts));
    install_dictation_settings_source(app);
    install_typing_stopped_notice(app);
    setup_app(app, shared.mic_selection, shared.mic_channel);
  };
  cfg.on_window_event = [](AppHandle& app, WindowEvent& ev) { on_window_event(app, ev); };
  cfg.on_exit = [](AppHandle& app) { on_exit_event(app); };
  cfg.argv = args;
  cfg.automation = automation;
  // The pages reach the same backend as the native side.
  if (auto backend = backend_config()) {
    cfg.page_backend = {{"url", backend->base_url}, {"anonKey", backend->anon_key}};
    // Google settings from the environment (development against a stand-in of Google's service).
    if (json google = google_page_settings_from_env(); !google.is_null()) cfg.page_backend["google"] = google;
  }
  // The settings' calls into other subsystems, and the import of an older installation's data, which
  // must see the data directory before the shell or any setup step writes into it.
  install_default_neighbours();
  // The recording behind the voice chords.
  install_recording();
  install_voice_stream_hooks();
  install_realtime_voice_road();
  // Tool calls of a streaming answer are carried out by the voice turn's actions.
  install_tool_action_hook();
  install_voice_interaction();
  // The pad the turn context sends when scratchpad indexing is on.
  set_scratchpad_context_source([](AppHandle& app) { return read_scratchpad_context_text(app); });
  install_context_capture();
  // The re-paste chord's action and the typing of a shown answer with one tap.
  install_repaste();
  (void)migrate_legacy_app_data();
  // Release notes, update bookkeeping, the connectivity check of voice turns and the updater.
  install_update_services(setup_steps(), platform.updater, platform.updater_endpoints);
  // The windows', tray's and desktop identity's steps of the setup hook.
  install_window_setup_steps(setup_steps());
  int code = platform.shell(std::move(cfg));
  // A loop that ended without the exit event: what is queued for the disk is still written.
  (void)wait_for_file_jobs(std::chrono::seconds(20));
  remove_dictation_settings_source();
  set_typing_stopped_notice({});
  {
    std::lock_guard lock(main_target->mu);
    main_target->app = nullptr;
  }
  shared.mic_channel->close();
  return code;
}

}  // namespace talvenor
