/*
 * Lists the audio inputs through one replaceable host, decides which input a wish resolves to, and
 * watches for inputs that come and go. Listing comes in two forms: the checked one passes on the
 * host's error, the plain one turns it into an empty list. The watcher runs on its own thread,
 * compares each checked listing with the previous one, and on a change updates the shared
 * selection, tells the microphone worker and emits an event to the front end. The selection is
 * shared with other threads, so it is touched only under its own lock.
 */
#include "capture/audio_devices.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "core/setup_steps.h"
#include "lib/log.h"
#include "platform/app.h"

namespace talvenor {
namespace {
// Guards the pointer only; calls into the host are made without this lock.
std::mutex g_host_mu;
std::shared_ptr<AudioInputHost> g_host;
}  // namespace

void set_audio_input_host(std::shared_ptr<AudioInputHost> host) {
  std::lock_guard lock(g_host_mu);
  g_host = std::move(host);
}

// The returned copy keeps the host alive for the caller even if another one is installed
// meanwhile.
std::shared_ptr<AudioInputHost> audio_input_host() {
  std::lock_guard lock(g_host_mu);
  return g_host;
}

void to_json(nlohmann::json& j, const AudioDevice& d) {
  j = nlohmann::json::object();
  j["id"] = d.id;
  j["name"] = d.name;
}

std::optional<std::string> input_device_name(const InputDevice& device) { return device.name; }

std::optional<AudioDevice> input_device_to_audio_device(const InputDevice& device) {
  auto name = input_device_name(device);
  if (!name) return std::nullopt;
  // The name doubles as the id, so selections, resolving and the watcher all compare names.
  return AudioDevice{*name, *name};
}

std::vector<AudioDevice> enumerate_input_devices(AudioInputHost& host) {
  std::vector<AudioDevice> out;
  auto devices = host.input_devices();
  if (!devices) return out;
  for (const auto& d : devices.value())
    if (auto a = input_device_to_audio_device(d)) out.push_back(std::move(*a));
  return out;
}

Result<std::vector<AudioDevice>> enumerate_input_devices_checked(AudioInputHost& host) {
  auto devices = host.input_devices();
  if (!devices) return fail(fmt::format("Couldn't list the microphones: {}", devices.error()));
  std::vector<AudioDevice> out;
  for (const auto& d : devices.value())
    if (auto a = input_device_to_audio_device(d)) out.push_back(std::move(*a));
  return out;
}

Result<std::vector<AudioDevice>> enumerate_input_devices_checked() {
  auto host = audio_input_host();
  // Having no host counts as having no devices, not as an error.
  if (!host) return std::vector<AudioDevice>{};
  return enumerate_input_devices_checked(*host);
}

namespace {

// The resolution rule over a list already taken.
std::optional<std::string> resolve_in(AudioInputHost& host, const std::vector<AudioDevice>& devices,
                                      const std::optional<std::string>& wanted) {
  // Order of preference: the wanted device, the host's default, the first in the list. With A and
  // B listed and C wanted, a default of B gives B, while a default that is not listed gives A. An
  // empty list gives nothing, even when a device was wanted.
  if (devices.empty()) return std::nullopt;
  auto has = [&](const std::string& id) {
    return std::any_of(devices.begin(), devices.end(), [&](const AudioDevice& d) { return d.id == id; });
  };
  if (wanted && has(*wanted)) return wanted;
  if (auto def = host.default_input_device()) {
    auto name = input_device_name(*def);
    if (name && has(*name)) return name;
  }
  return devices.front().id;
}

}  // namespace

Result<std::optional<std::string>> resolve_input_device_checked(const std::optional<std::string>& wanted) {
  auto host = audio_input_host();
  if (!host) return std::optional<std::string>{};
  // One listing, checked, so that a server that does not answer is reported instead of read as "no devices".
  auto listed = enumerate_input_devices_checked(*host);
  if (!listed) return fail(listed.error());
  return resolve_in(*host, listed.value(), wanted);
}

std::vector<AudioDevice> enumerate_input_devices() {
  auto host = audio_input_host();
  return host ? enumerate_input_devices(*host) : std::vector<AudioDevice>{};
}

// A failed listing looks like an empty one here, so the result is no device; use the checked form
// where the two must be told apart.
std::optional<std::string> resolve_input_device(AudioInputHost& host, const std::optional<std::string>& wanted) {
  return resolve_in(host, enumerate_input_devices(host), wanted);
}

std::optional<std::string> resolve_input_device(const std::optional<std::string>& wanted) {
  auto host = audio_input_host();
  return host ? resolve_input_device(*host, wanted) : std::nullopt;
}

DeviceWatcher::DeviceWatcher(AppHandle& app, std::shared_ptr<AudioInputHost> host,
                             std::shared_ptr<MicSelection> selection, MicDeviceSender sender)
    : app_(app),
      host_(std::move(host)),
      selection_(std::move(selection)),
      sender_(std::move(sender)),
      wake_(std::make_shared<Wake>()) {}

// An empty list means no inputs or no host; nullopt means the host could not be asked.
// `server_away_` limits the log to one line per outage, until a listing succeeds again.
std::optional<std::vector<std::string>> DeviceWatcher::current_names() {
  std::vector<std::string> names;
  if (!host_) return names;
  auto listed = enumerate_input_devices_checked(*host_);
  if (!listed) {
    if (!server_away_) log_err(fmt::format("[DeviceWatcher] {}; keeping the devices and the selection", listed.error()));
    server_away_ = true;
    return std::nullopt;
  }
  server_away_ = false;
  for (auto& d : listed.value()) names.push_back(std::move(d.id));
  return names;
}

// If this first listing fails, the remembered list is empty, so the next successful look that
// finds devices reports them as a change.
void DeviceWatcher::remember_current() { previous_ = current_names().value_or(std::vector<std::string>{}); }

// Returns true only when a change was found and announced. The comparison includes the order, so
// the same names listed in another order count as a change.
bool DeviceWatcher::poll() {
  // An audio server that cannot be asked (it is restarting, say) has not lost the devices: the list and the
  // user's choice stay as they were, and the microphone worker opens the chosen one again once it is back.
  std::optional<std::vector<std::string>> listed = current_names();
  if (!listed) return false;
  std::vector<std::string> current = std::move(*listed);
  if (current == previous_) return false;
  log_out("[DeviceWatcher] Device change detected");
  nlohmann::json devices = nlohmann::json::array();
  for (const auto& n : current) devices.push_back(AudioDevice{n, n});

  std::optional<std::string> selected;
  {
    // Only a copy is taken under the lock, so that it is not held while the host is asked below.
    std::lock_guard lock(selection_->mu);
    selected = selection_->device_id;
  }
  std::optional<std::string> next;
  if (!selected) {
    next = std::nullopt;  // the watcher never selects a device by itself
  } else if (std::find(current.begin(), current.end(), *selected) != current.end()) {
    next = selected;
  } else {
    // The selected device is gone, so the default or else the first device takes over; with
    // nothing left the selection becomes empty.
    next = host_ ? resolve_input_device(*host_, std::nullopt) : std::nullopt;
  }
  if (next != selected) {
    log_out(fmt::format("[DeviceWatcher] Selected device changed to {}",
                        next ? fmt::format("Some(\"{}\")", *next) : std::string("None")));
    {
      std::lock_guard lock(selection_->mu);
      selection_->device_id = next;
    }
    sender_.send(next);
  }
  // Sent on each change of the list, even when the selection stayed the same; `selectedId` is null
  // when nothing is selected.
  app_.emit("audio-devices-changed",
            nlohmann::json{{"devices", std::move(devices)}, {"selectedId", next ? nlohmann::json(*next) : nlohmann::json()}});
  previous_ = std::move(current);
  return true;
}

// Shared by the loop, `stop` and the host's callback. The callback holds its own reference, so a
// late report still finds this object after the watcher is gone.
struct DeviceWatcher::Wake {
  std::mutex mu;
  std::condition_variable cv;
  bool pending = false;
  bool stopped = false;
  int looks = 0;
  void notify() {
    {
      std::lock_guard lock(mu);
      pending = true;
    }
    cv.notify_all();
  }
};

// Blocks its thread until `stop` is called. A host that reports changes wakes the loop; without a
// host, or when it cannot report, the loop looks at every `poll` interval.
void DeviceWatcher::run(DeviceWatcherTimings timings) {
  auto wake = wake_;
  // Watching starts before the first list is taken, so that no change falls between the two.
  const bool reported = host_ && host_->watch_devices([wake] { wake->notify(); });
  remember_current();
  std::unique_lock lock(wake->mu);
  for (;;) {
    if (reported) {
      wake->cv.wait(lock, [&] { return wake->pending || wake->stopped; });
      // Plugging a device in or restarting the server comes as several reports close together.
      if (!wake->stopped) wake->cv.wait_for(lock, timings.settle, [&] { return wake->stopped; });
    } else {
      wake->cv.wait_for(lock, timings.poll, [&] { return wake->stopped; });
    }
    if (wake->stopped) break;
    // Cleared before looking, so reports from the settling time are covered by this look, while
    // one that arrives during the look causes another.
    wake->pending = false;
    ++wake->looks;
    // Released during the look, so that neither the host's reports nor `stop` wait for a slow
    // audio server.
    lock.unlock();
    poll();
    lock.lock();
  }
  lock.unlock();
  if (reported) host_->watch_devices({});
}

// Does not wait for the loop to end: a look already under way finishes first. The flag is not
// reset, so a stopped watcher cannot be run again.
void DeviceWatcher::stop() {
  {
    std::lock_guard lock(wake_->mu);
    wake_->stopped = true;
  }
  wake_->cv.notify_all();
}

// Counts the looks made by the loop, including those that found no change, but not the first
// listing.
int DeviceWatcher::looks() const {
  std::lock_guard lock(wake_->mu);
  return wake_->looks;
}

bool spawn_device_watcher(AppHandle& app, std::shared_ptr<MicSelection> selection,
                          std::shared_ptr<MicDeviceChannel> devices) {
  // The host is taken once here, so one installed later is not watched.
  auto watcher = std::make_shared<DeviceWatcher>(app, audio_input_host(), std::move(selection),
                                                 MicDeviceSender{std::move(devices)});
  try {
    // The thread's copy of the pointer keeps the watcher alive after this function returns. The
    // app is passed by reference and must outlive the thread.
    std::thread([watcher] { watcher->run(); }).detach();
  } catch (const std::system_error& e) {
    log_err(fmt::format("[DeviceWatcher] could not start: {}", e.what()));
    return false;
  }
  return true;
}

void install_microphone_setup_steps(SetupSteps& steps) {
  // The lambda picks the overload that uses the installed host, looked up at each call.
  steps.resolve_input_device = [](const std::optional<std::string>& wanted) { return resolve_input_device(wanted); };
  steps.spawn_device_watcher = [](AppHandle& app, std::shared_ptr<MicSelection> selection,
                                  std::shared_ptr<MicDeviceChannel> devices) {
    return spawn_device_watcher(app, std::move(selection), std::move(devices));
  };
}

}  // namespace talvenor
