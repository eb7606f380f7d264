#pragma once
#include <functional>
#include <string>

namespace talvenor {
struct AppHandle;

// True while the update flow runs (the running flag of StartupUpdateState, read under its lock).
bool startup_update_busy(AppHandle& app);

// Registers the voice hotkeys again and emits "update-flow-active" {active: false}.
void resume_hotkeys_after_update(AppHandle& app);

// The hotkey subsystem installs how the voice hotkeys are registered again after an update.
void set_voice_hotkey_reregistration(std::function<void(AppHandle&)> fn);

// Aborts the running update because the main window was closed: `abort_startup_update` with the reason
// "app closed during update". Runs as a task of the async runtime; blocks for the notification.
void abort_update_on_close(AppHandle& app);

// Aborts the update once: only the first call while the update-running flag is set does anything. It
// clears that flag, hands the reason to the installed pipeline abort, and tells the user with a
// notification (a failure of which goes to standard error).
void abort_startup_update(AppHandle& app, const std::string& reason);

// The update pipeline installs how a running update is stopped.
void set_update_pipeline_abort(std::function<void(AppHandle&, const std::string&)> fn);

// Emits "action-notice" {text} to every window, then hands the same text to the overlay's notice task
// so that an overlay made later still shows it.
void notify_update_message(AppHandle& app, const std::string& text);

// What a user is told when an update is required: this build installs updates by hand.
extern const char* const kManualUpdateText;

}  // namespace talvenor
