#pragma once
// The wiring of the voice parts at start-up: the AI session's hooks, the recording's live voice port and
// the settings' per-account resets.
#include <cstdint>
#include <string>

namespace talvenor {

struct AppHandle;

// The start for callers outside the runtime (a blocking-pool thread): runs it on the runtime and waits.
bool start_live_voice_stream_blocking(AppHandle& app, const std::string& route, std::uint32_t sample_rate);

// Fills the session's hooks with the voice parts and the per-account resets (start-up).
void install_voice_stream_hooks();

// Installs the operations that exist in the program today (the capture subsystem's voice-activity abort).
void install_default_neighbours();

}  // namespace talvenor
