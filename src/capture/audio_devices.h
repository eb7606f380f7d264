#pragma once
// Input devices as the front end sees them, the device resolution rule and the device watcher.
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "capture/capture_state.h"
#include "platform/audio_input.h"

namespace talvenor {

struct AppHandle;

// The process's audio input host. Set once at start-up (tests install a fake); null until then.
void set_audio_input_host(std::shared_ptr<AudioInputHost> host);
std::shared_ptr<AudioInputHost> audio_input_host();

// One input device for the front end. Both members hold the device's name: names are the ids.
struct AudioDevice {
  std::string id;
  std::string name;
  bool operator==(const AudioDevice&) const = default;
};
void to_json(nlohmann::json& j, const AudioDevice& d);

std::optional<std::string> input_device_name(const InputDevice& device);
std::optional<AudioDevice> input_device_to_audio_device(const InputDevice& device);

// The input devices with a readable name, in the host's order; an enumeration error gives none.
std::vector<AudioDevice> enumerate_input_devices(AudioInputHost& host);
std::vector<AudioDevice> enumerate_input_devices();
// The same, or why the audio server could not list them ("no devices" is an empty list, not a failure).
Result<std::vector<AudioDevice>> enumerate_input_devices_checked(AudioInputHost& host);
Result<std::vector<AudioDevice>> enumerate_input_devices_checked();
// resolve_input_device, or why the audio server could not be asked.
Result<std::optional<std::string>> resolve_input_device_checked(const std::optional<std::string>& wanted);
// The device to use: `wanted` when it exists, else the default device, else the first, else none.
std::optional<std::string> resolve_input_device(AudioInputHost& host, const std::optional<std::string>& wanted);
std::optional<std::string> resolve_input_device(const std::optional<std::string>& wanted);

struct DeviceWatcherTimings {
  // How often to look when the host cannot report changes.
  std::chrono::milliseconds poll{1000};
  // After a reported change, how long to let the rest of a burst of changes come in before looking.
  std::chrono::milliseconds settle{50};
};

// Follows the device list (the host's change reports, or a poll when it has none); when the list changes,
// moves the selection off a vanished device, tells the microphone worker and emits "audio-devices-changed".
// A look at which the host cannot list the devices changes nothing.
class DeviceWatcher {
 public:
  DeviceWatcher(AppHandle& app, std::shared_ptr<AudioInputHost> host, std::shared_ptr<MicSelection> selection,
                MicDeviceSender sender);
  // Takes the list to compare against (no event).
  void remember_current();
  // One look: compares with the previous list and acts on a change. True when something changed.
  bool poll();
  // The thread body: remember the list, then look at each reported change (or every `poll`) until stop().
  void run(DeviceWatcherTimings timings = {});
  // Ends run() (from any thread).
  void stop();
  // How many looks run() has taken (tests tell a reported change from a poll with it).
  int looks() const;

 private:
  struct Wake;
  // The names now, or none when the host cannot list them.
  std::optional<std::vector<std::string>> current_names();
  AppHandle& app_;
  std::shared_ptr<AudioInputHost> host_;
  std::shared_ptr<MicSelection> selection_;
  MicDeviceSender sender_;
  std::vector<std::string> previous_;
  bool server_away_ = false;  // the last look could not list the devices
  std::shared_ptr<Wake> wake_;
};

// Starts the watcher on its own detached thread; false when the thread cannot be started.
bool spawn_device_watcher(AppHandle& app, std::shared_ptr<MicSelection> selection,
                          std::shared_ptr<MicDeviceChannel> devices);

struct SetupSteps;
// Fills the setup hook's microphone steps: the start-up device resolution and the device watcher.
void install_microphone_setup_steps(SetupSteps& steps);

}  // namespace talvenor
