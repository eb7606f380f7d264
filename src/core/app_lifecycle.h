#pragma once
#include <memory>
#include <string>
#include <vector>

#include "capture/capture_state.h"
#include "platform/app.h"

namespace talvenor {

// The newest launch wins: runs before anything else exists.
void enforce_single_launch(const std::vector<std::string>& args);

// The setup hook: runs once on the main thread when the event loop starts.
void setup_app(AppHandle& app, std::shared_ptr<MicSelection> mic, std::shared_ptr<MicDeviceChannel> devices);

// Close requests and other window events.
void on_window_event(AppHandle& app, WindowEvent& ev);

// The exit event: the last thing that runs when the event loop ends.
void on_exit_event(AppHandle& app);

// Deletes "instance-coordination.json" from the application data directory, ignoring failures.
void remove_instance_coordination_file();

}  // namespace talvenor
