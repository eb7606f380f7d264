#pragma once
// The wiring of the voice parts at start-up: the AI session's hooks, the recording's live voice port and
// the settings' per-account resets.
namespace talvenor {

struct AppHandle;

// Fills the session's hooks with the voice parts and the per-account resets (start-up).
void install_voice_stream_hooks();

// Installs the operations that exist in the program today (the capture subsystem's voice-activity abort).
void install_default_neighbours();

// Points the dictation formatting at the user's settings: the tones the front end pushed and the automatic
// formatting switch (the pushed value, else the one in the user's settings file). The source reads through
// `app` until `remove_dictation_settings_source` is called.
void install_dictation_settings_source(AppHandle& app);
void remove_dictation_settings_source();

// Tells the user, through `app`, when typing stopped because a key was held down.
void install_typing_stopped_notice(AppHandle& app);

}  // namespace talvenor
