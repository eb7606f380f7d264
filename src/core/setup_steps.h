#pragma once
// The start-up steps whose bodies belong to other subsystems. `setup_app` calls each in its fixed place;
// a step left empty does nothing (the subsystem that owns it fills it in when it lands, from `run` or
// `main`, before the shell starts).
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "core/core_state.h"
#include "lib/result.h"

namespace talvenor {

struct AppHandle;

struct SetupSteps {
  using AppStep = std::function<void(AppHandle&)>;
  // Toast identity (notifications).
  AppStep register_app_user_model_id;
  // Update bookkeeping, in this order; each result is ignored.
  AppStep reconcile_release_info_seed, apply_pending_post_update, clear_stale_pending_post_update,
      refresh_release_info_at_startup;
  // Started as async tasks; nobody waits for them.
  AppStep post_update_ack_check;
  AppStep clear_orphan_update_session;
  AppStep flush_server_listener;  // the instance-coordination server
  // Registers the deep-link schemes for the current user.
  std::function<Result<void>(AppHandle&)> register_deep_links;
  // The input device to use for a wanted one: the wanted device, else the default, else the first.
  std::function<std::optional<std::string>(const std::optional<std::string>& wanted)> resolve_input_device;
  AppStep build_tray;
  // Main-window chrome: installed before and restored after the shadow is turned on.
  AppStep install_main_window_chrome, restore_windowed_chrome;
  // Overlay: placement, native handles for the hit-test poll, and the hit-test thread.
  AppStep place_overlay, refresh_overlay_poll_native, start_overlay_hit_test;
  // The device watcher; false when its thread cannot be started (start-up then fails).
  std::function<bool(AppHandle&, std::shared_ptr<MicSelection>, std::shared_ptr<MicDeviceChannel>)>
      spawn_device_watcher;
};

// The process-wide table that `setup_app` reads.
SetupSteps& setup_steps();

}  // namespace talvenor
