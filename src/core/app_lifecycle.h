#pragma once
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/core_state.h"
#include "platform/app.h"

namespace talvenor {

// The setup hook: runs once on the main thread when the event loop starts.
void setup_app(AppHandle& app, std::shared_ptr<MicSelection> mic, std::shared_ptr<MicDeviceChannel> devices);

// Steps of the setup hook, exposed for tests.
// The names of server secrets that must never be set in the client's environment, in warning order.
const std::vector<std::string>& server_secret_env_names();
// One SECURITY line on standard error per server secret set in the environment (never its value).
void warn_server_secrets_in_env();
// Loads KEY=VALUE lines into the environment without replacing variables already set; stops at a
// malformed line; a missing file is ignored.
void load_env_file(const std::filesystem::path& path);
// Debug builds only: the checkout's .env.
void load_dev_env_file();
// Applies the start-up keys of a user's settings (none: no user or no file): minimize-to-tray, the
// microphone (resolved and sent to the worker), tap-or-hold and the two indexing switches.
void apply_startup_settings(AppHandle& app, const std::optional<json>& settings, MicSelection& mic,
                            MicDeviceChannel& devices);

// Close requests and other window events: hands each to the handler of its window.
void on_window_event(AppHandle& app, WindowEvent& ev);
// What a close of the main window during an update runs (on the blocking pool); the update flow installs it.
void set_update_close_handler(std::function<void(AppHandle&)> fn);

// The main window's handler: a close aborts a running update, hides the window to the tray (minimize-to-
// tray on and a tray host showing the icon), or closes the overlay and lets the main window close.
void on_main_window_event(AppHandle& app, WindowEvent& ev);
// The overlay's handler: a close ends the application with 0; a scale change re-places the overlay.
void on_overlay_window_event(AppHandle& app, WindowEvent& ev);

// What the overlay does when its scale changes (placement and the hit-test's scale); installed by the
// overlay's own code.
void set_overlay_scale_hook(std::function<void(AppHandle&, Window&)> hook);

// The exit event: the last thing that runs when the event loop ends. It waits for the file writer
// (settings/file_writer.h) to write what is queued.
void on_exit_event(AppHandle& app);

// Deletes "instance-coordination.json" from the application data directory when it is this process's
// record, ignoring failures.
void remove_instance_coordination_file();

}  // namespace talvenor
