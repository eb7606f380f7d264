#pragma once
// Platform facility: the audio input host (microphones). Plain data and interfaces only.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "lib/result.h"

namespace talvenor {

// Sample formats a device may report. The capture path accepts I16, I32, U16 and F32.
enum class SampleFormat { I8, U8, I16, U16, I32, U32, I64, U64, F32, F64 };

// "I16", "U16", "I32", "F32", ...
const char* sample_format_name(SampleFormat f);
std::size_t sample_format_bytes(SampleFormat f);

// One capture device of the host. `handle` identifies it to the host; `name` is what users see
// (nullopt when it cannot be read).
struct InputDevice {
  std::string handle;
  std::optional<std::string> name;
};

struct StreamConfig {
  std::uint32_t sample_rate = 0;
  std::uint16_t channels = 0;
  SampleFormat format = SampleFormat::F32;
};

// One interleaved buffer as the device delivers it: `samples` values of `format` at `data`.
struct InputBuffer {
  SampleFormat format = SampleFormat::F32;
  const void* data = nullptr;
  std::size_t samples = 0;
};

// Runs on the host's capture thread for every buffer.
using InputDataCallback = std::function<void(const InputBuffer&)>;
// Runs on the host's capture thread when a running stream breaks (device gone, server gone).
using InputErrorCallback = std::function<void(const std::string&)>;

// A built input stream; destroying it stops it and releases the device. No callback runs after the
// destructor has returned.
struct InputStream {
  virtual ~InputStream() = default;
  virtual Result<void> play() = 0;
};

// The default audio host. Every method may be called from any thread.
struct AudioInputHost {
  virtual ~AudioInputHost() = default;
  // Capture devices in the host's order (monitors of outputs are not capture devices).
  virtual Result<std::vector<InputDevice>> input_devices() = 0;
  // The host's default capture device, if any.
  virtual std::optional<InputDevice> default_input_device() = 0;
  // The device's own rate and channel count and the format its buffers come in.
  virtual Result<StreamConfig> default_input_config(const InputDevice& device) = 0;
  // Builds (does not start) a stream with exactly this configuration. Fails with the host's text
  // when the device refuses it.
  virtual Result<std::unique_ptr<InputStream>> build_input_stream(const InputDevice& device, const StreamConfig& config,
                                                                  InputDataCallback on_data,
                                                                  InputErrorCallback on_error) = 0;
  // Calls `on_change` whenever the capture devices or the default one may have changed, and when the
  // connection to the server is lost or made again; an empty function stops the calls. It runs on the
  // host's own thread, must return quickly and must not call the host. False when the host cannot tell
  // (the caller then has to look for itself).
  virtual bool watch_devices(std::function<void()> on_change) {
    (void)on_change;
    return false;
  }
};

// The host's text for a stream configuration the device does not support.
inline constexpr const char* kUnsupportedStreamConfig = "The requested stream configuration is not supported by the device.";

}  // namespace talvenor
