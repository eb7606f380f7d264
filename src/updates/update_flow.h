#pragma once
#include <functional>

namespace talvenor {
struct AppHandle;

// True while the update flow runs (the running flag of StartupUpdateState, read under its lock).
bool startup_update_busy(AppHandle& app);

// Registers the voice hotkeys again and emits "update-flow-active" {active: false}.
void resume_hotkeys_after_update(AppHandle& app);

// The hotkey subsystem installs how the voice hotkeys are registered again after an update.
void set_voice_hotkey_reregistration(std::function<void(AppHandle&)> fn);

}  // namespace talvenor
