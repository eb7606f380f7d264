#pragma once
#include <chrono>
#include <memory>

#include "platform/audio_input.h"

namespace talvenor {

// The audio input host on PulseAudio (also PipeWire's pulse server): capture devices are the sources
// that are not monitors, named by their description.
struct PulseTimings {
  // How long any one exchange with the server (connecting, a device query, opening a stream) may take: a
  // server that hangs must not hang its caller (some callers are on the window's thread).
  std::chrono::milliseconds reply{3000};
  // While devices are watched and the server is away: the first wait before connecting again, doubled after
  // each failed attempt up to the last.
  std::chrono::milliseconds reconnect_first{250};
  std::chrono::milliseconds reconnect_last{2000};
};
std::shared_ptr<AudioInputHost> make_pulse_audio_input(PulseTimings timings = {});

// The failure of an exchange that ran out of time.
inline constexpr const char* kAudioServerNoAnswer = "The audio server did not answer in time.";

}  // namespace talvenor
