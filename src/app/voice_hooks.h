#pragma once
// The wiring of the voice parts at start-up: the AI session's hooks, the recording's live voice port and
// the settings' per-account resets.
namespace talvenor {

struct AppHandle;

// Fills the session's hooks with the voice parts and the per-account resets (start-up).
void install_voice_stream_hooks();

// Installs the operations that exist in the program today (the capture subsystem's voice-activity abort).
void install_default_neighbours();

}  // namespace talvenor
