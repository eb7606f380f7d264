/*
 * Plays the part of an audio host whose devices and failures a test scripts in advance. A
 * successful build hands the stream to the caller and keeps a raw pointer to it in live_, through
 * which the test reaches the stored callbacks. The stream clears that pointer when it is
 * destroyed, so the host must outlive its streams. Host and streams share mu_, and the change and
 * error callbacks run without it because they may call the host again.
 */
#include "fakes/fake_audio_input.h"

#include <algorithm>

namespace talvenor::testing {

namespace {
// The fake hands out unique_ptrs; tests reach the live one through a shared handle with a no-op deleter
// that is invalidated when the stream is destroyed.
}

FakeInputStream::~FakeInputStream() {
  // The flag is shared, so a test that copied `alive` beforehand can still see that the stream is
  // gone.
  alive->store(false);
  if (!host) return;
  std::lock_guard lock(host->mu_);
  // An older stream may be destroyed after a newer one was built. If A is built, then B, and A
  // goes away, live_ must keep pointing to B.
  if (host->live_ == this) {
    host->live_ = nullptr;
    host->live_ref_.reset();
  }
}

Result<void> FakeInputStream::play() {
  std::lock_guard lock(host->mu_);
  // Failed attempts count too: after fail_play(2, text) the first two calls fail, the third
  // succeeds and plays() returns 3.
  ++host->plays_;
  if (host->play_failures_ > 0) {
    --host->play_failures_;
    return fail(host->play_failure_text_);
  }
  playing = true;
  return {};
}

void FakeAudioInput::set_devices(std::vector<Device> devices) {
  {
    std::lock_guard lock(mu_);
    devices_ = std::move(devices);
  }
  // Called after the block has released mu_, since the watcher may list the devices at once and
  // would deadlock on a held lock.
  report_change();
}
void FakeAudioInput::add_device(Device d) {
  {
    std::lock_guard lock(mu_);
    devices_.push_back(std::move(d));
  }
  report_change();
}
void FakeAudioInput::remove_device(const std::string& handle) {
  {
    std::lock_guard lock(mu_);
    std::erase_if(devices_, [&](const Device& d) { return d.handle == handle; });
  }
  report_change();
}
void FakeAudioInput::set_default(std::optional<std::string> handle) {
  {
    std::lock_guard lock(mu_);
    // The handle need not belong to a listed device; default_input_device checks that when it is
    // asked.
    default_ = std::move(handle);
  }
  report_change();
}
void FakeAudioInput::reports_changes(bool on) {
  std::lock_guard lock(mu_);
  reports_ = on;
}
bool FakeAudioInput::watch_devices(std::function<void()> on_change) {
  std::lock_guard lock(mu_);
  if (!reports_) return false;
  // There is one slot, so a later watcher replaces the earlier one.
  on_change_ = std::move(on_change);
  return true;
}
void FakeAudioInput::report_change() {
  std::function<void()> f;
  {
    std::lock_guard lock(mu_);
    f = on_change_;
  }
  if (f) f();
}
void FakeAudioInput::set_enumeration_error(bool on) {
  std::lock_guard lock(mu_);
  enum_error_ = on;
}
void FakeAudioInput::refuse_rate(std::uint32_t rate) {
  std::lock_guard lock(mu_);
  refused_rates_.insert(rate);
}
void FakeAudioInput::fail_config(const std::string& handle, std::string text) {
  std::lock_guard lock(mu_);
  config_errors_[handle] = std::move(text);
}
void FakeAudioInput::fail_builds(int count, std::string text) {
  std::lock_guard lock(mu_);
  // Sets the number of failures left and does not add to it, so a count of 0 cancels those still
  // pending.
  build_failures_ = count;
  build_failure_text_ = std::move(text);
}
void FakeAudioInput::fail_play(int count, std::string text) {
  std::lock_guard lock(mu_);
  play_failures_ = count;
  play_failure_text_ = std::move(text);
}

std::shared_ptr<FakeInputStream> FakeAudioInput::live_stream() {
  std::lock_guard lock(mu_);
  if (!live_) return nullptr;
  // A non-owning handle: the worker owns the stream.
  return std::shared_ptr<FakeInputStream>(std::shared_ptr<void>(), live_);
}
int FakeAudioInput::builds() const {
  std::lock_guard lock(mu_);
  return builds_;
}
int FakeAudioInput::plays() const {
  std::lock_guard lock(mu_);
  return plays_;
}
std::vector<StreamConfig> FakeAudioInput::build_configs() const {
  std::lock_guard lock(mu_);
  return build_configs_;
}

bool FakeAudioInput::raise_error(const std::string& text) {
  // The lock is released again before on_error runs. Unlike push, this does not need the stream to
  // be playing.
  auto s = live_stream();
  if (!s) return false;
  s->on_error(text);
  return true;
}

void FakeAudioInput::hold_listing(bool on) {
  {
    std::lock_guard lock(mu_);
    listing_held_ = on;
  }
  listing_cv_.notify_all();
}

Result<std::vector<InputDevice>> FakeAudioInput::input_devices() {
  std::unique_lock lock(mu_);
  // Waiting releases mu_, so a test can go on changing the script meanwhile. The lines below then
  // see the state at release, not at the call.
  listing_cv_.wait(lock, [&] { return !listing_held_; });
  if (enum_error_) return fail("The audio server is not reachable");
  std::vector<InputDevice> out;
  for (const auto& d : devices_) out.push_back(InputDevice{d.handle, d.name});
  return out;
}

std::optional<InputDevice> FakeAudioInput::default_input_device() {
  std::lock_guard lock(mu_);
  if (!default_) return std::nullopt;
  // A default that is not in the list counts as none. Removing the device keeps default_, so
  // adding it back makes it the default again.
  for (const auto& d : devices_)
    if (d.handle == *default_) return InputDevice{d.handle, d.name};
  return std::nullopt;
}

Result<StreamConfig> FakeAudioInput::default_input_config(const InputDevice& device) {
  std::lock_guard lock(mu_);
  // A scripted error comes before the lookup, so it applies even to a handle that is not listed.
  if (auto it = config_errors_.find(device.handle); it != config_errors_.end()) return fail(it->second);
  for (const auto& d : devices_)
    if (d.handle == device.handle) return d.config;
  return fail("No such entity");
}

Result<std::unique_ptr<InputStream>> FakeAudioInput::build_input_stream(const InputDevice& device,
                                                                        const StreamConfig& config,
                                                                        InputDataCallback on_data,
                                                                        InputErrorCallback on_error) {
  std::lock_guard lock(mu_);
  ++builds_;
  // Recorded before any failure is decided, so builds() and build_configs() include refused
  // attempts.
  build_configs_.push_back(config);
  // Counted failures come before refused rates. With fail_builds(1, text) and 48000 refused, the
  // first build at 48000 returns the text and the second the unsupported-config error.
  if (build_failures_ > 0) {
    --build_failures_;
    return fail(build_failure_text_);
  }
  if (refused_rates_.count(config.sample_rate)) return fail(kUnsupportedStreamConfig);
  auto s = std::make_unique<FakeInputStream>();
  s->host = this;
  s->device = device;
  s->config = config;
  s->on_data = std::move(on_data);
  s->on_error = std::move(on_error);
  live_ = s.get();
  return std::unique_ptr<InputStream>(std::move(s));
}

}  // namespace talvenor::testing
