#pragma once
// A scripted audio input host: device lists and defaults, refused rates, failures on demand, and
// streams that tests push buffers (in any sample format) and errors through.
#include <atomic>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "platform/audio_input.h"

namespace talvenor::testing {

class FakeAudioInput;

struct FakeInputStream : InputStream {
  FakeAudioInput* host = nullptr;
  InputDevice device;
  StreamConfig config;
  InputDataCallback on_data;
  InputErrorCallback on_error;
  bool playing = false;
  std::shared_ptr<std::atomic<bool>> alive = std::make_shared<std::atomic<bool>>(true);
  ~FakeInputStream() override;
  Result<void> play() override;
};

class FakeAudioInput : public AudioInputHost {
 public:
  struct Device {
    std::string handle;
    std::optional<std::string> name;
    StreamConfig config{48000, 1, SampleFormat::F32};
  };

  // Script (any thread).
  void set_devices(std::vector<Device> devices);
  void add_device(Device d);
  void remove_device(const std::string& handle);
  void set_default(std::optional<std::string> handle);
  void set_enumeration_error(bool on);
  // While held, listing the devices waits (an audio server that is slow to answer).
  void hold_listing(bool on);
  // Whether watch_devices is offered (off: the host cannot report changes); each change above is reported.
  void reports_changes(bool on);
  void refuse_rate(std::uint32_t rate);          // builds at this rate fail
  void fail_config(const std::string& handle, std::string text);
  void fail_builds(int count, std::string text);  // the next `count` builds fail
  void fail_play(int count, std::string text);

  // Streams.
  std::shared_ptr<FakeInputStream> live_stream();  // the stream built last, while it exists
  int builds() const;
  int plays() const;
  std::vector<StreamConfig> build_configs() const;
  // Pushes one buffer of typed samples through the live stream's data callback.
  template <class T>
  bool push(SampleFormat format, const std::vector<T>& samples) {
    auto s = live_stream();
    if (!s || !s->playing) return false;
    InputBuffer b{format, samples.data(), samples.size()};
    s->on_data(b);
    return true;
  }
  bool raise_error(const std::string& text);

  // AudioInputHost
  Result<std::vector<InputDevice>> input_devices() override;
  std::optional<InputDevice> default_input_device() override;
  Result<StreamConfig> default_input_config(const InputDevice& device) override;
  Result<std::unique_ptr<InputStream>> build_input_stream(const InputDevice& device, const StreamConfig& config,
                                                          InputDataCallback on_data,
                                                          InputErrorCallback on_error) override;
  bool watch_devices(std::function<void()> on_change) override;

 private:
  void report_change();
  friend struct FakeInputStream;
  mutable std::mutex mu_;
  std::vector<Device> devices_;
  std::optional<std::string> default_;
  bool enum_error_ = false;
  bool listing_held_ = false;
  std::condition_variable listing_cv_;
  bool reports_ = false;
  std::function<void()> on_change_;
  std::set<std::uint32_t> refused_rates_;
  std::map<std::string, std::string> config_errors_;
  int build_failures_ = 0;
  std::string build_failure_text_;
  int play_failures_ = 0;
  std::string play_failure_text_;
  int builds_ = 0, plays_ = 0;
  std::vector<StreamConfig> build_configs_;
  FakeInputStream* live_ = nullptr;
  std::weak_ptr<FakeInputStream> live_ref_;
};

}  // namespace talvenor::testing
