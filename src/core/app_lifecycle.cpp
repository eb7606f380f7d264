#include "core/app_lifecycle.h"

#include <filesystem>

#include "capture/audio_devices.h"
#include "core/core_state.h"
#include "lib/log.h"
#include "updates/app_paths.h"

namespace talvenor {

void enforce_single_launch(const std::vector<std::string>&) {
  // Older copies are left running for now: see the README's list of what Talvenor does not do yet.
}

void setup_app(AppHandle& app, std::shared_ptr<MicSelection> mic, std::shared_ptr<MicDeviceChannel> devices) {
  if (auto slot = app.state<AppHandleSlot>()) slot->set(&app);
  app.listen("connection-requests-purged", [](const json&) { flags::request_purge_generation.fetch_add(1); });
  log_out("✅ Talvenor initialized");

  // Last step: the start-up microphone and the device watcher.
  start_microphone(app, mic, devices, std::nullopt);
}

void on_window_event(AppHandle& app, WindowEvent& ev) {
  if (ev.kind != WindowEvent::Kind::CloseRequested) return;
  if (ev.label == "overlay") {
    // Closing the overlay ends the application.
    app.exit(0);
  } else if (ev.label == "main") {
    ev.prevent_close = true;
    if (Window* overlay = app.window("overlay")) overlay->close();
    else app.exit(0);
  }
}

void on_exit_event(AppHandle&) { remove_instance_coordination_file(); }

void remove_instance_coordination_file() {
  auto path = app_data_file("instance-coordination.json");
  if (!path) return;
  std::error_code ec;
  std::filesystem::remove(path.value(), ec);
}

}  // namespace talvenor
