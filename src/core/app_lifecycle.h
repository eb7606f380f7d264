#pragma once
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "capture/capture_state.h"
#include "platform/app.h"

namespace talvenor {

// The newest launch wins: runs before anything else exists.
void enforce_single_launch(const std::vector<std::string>& args);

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

// Close requests and other window events.
void on_window_event(AppHandle& app, WindowEvent& ev);

// The exit event: the last thing that runs when the event loop ends.
void on_exit_event(AppHandle& app);

// Deletes "instance-coordination.json" from the application data directory, ignoring failures.
void remove_instance_coordination_file();

}  // namespace talvenor
