#pragma once
// The re-paste action: the last dictation typed again into the focused text box, or the last assistant
// answer shown again with its reply typing window.
#include <chrono>
#include <optional>
#include <string>

#include "capture/hotkeys.h"

namespace talvenor {

struct AppHandle;

inline constexpr const char* kNothingToRepaste = "Nothing to repaste or review.";
inline constexpr const char* kSelectTextbox = "Select a textbox to retype dictation.";

struct RetypeDurations {
  std::chrono::milliseconds key_wait_limit{4'000};  // the longest wait for the user's keys to come up
  std::chrono::milliseconds key_poll{25};
  std::chrono::milliseconds settle{120};            // the pause between the keys coming up and typing
};
RetypeDurations retype_durations();
void set_retype_durations(const RetypeDurations& d);

// Reads the last interaction and repeats it. Main thread; returns at once (a dictation is typed by a
// thread of its own).
void repaste_last_interaction(AppHandle& app);

// The re-type thread's body: waits until the chord (when known) and every modifier are up, at most
// `key_wait_limit`, then types the text into the focused text box, or tells the user to select one.
// Two re-types never run at once: the second waits for the first to finish typing.
void retype_dictation_thread(AppHandle& app, std::string text, std::optional<HotkeyChord> chord);

// Installs the re-paste action, the reply typing hooks of the press handler and the reply handling.
void install_repaste();

}  // namespace talvenor
