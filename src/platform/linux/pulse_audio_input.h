#pragma once
#include <memory>

#include "platform/audio_input.h"

namespace talvenor {

// The audio input host on PulseAudio (also PipeWire's pulse server): capture devices are the sources
// that are not monitors, named by their description.
std::shared_ptr<AudioInputHost> make_pulse_audio_input();

}  // namespace talvenor
