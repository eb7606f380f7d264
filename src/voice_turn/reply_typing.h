#pragma once
// The reply typing window: after an assistant answer has been shown and the chord's keys are up, one lone
// tap of the chord's first key (its modifier) types the answer into the focused application.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "capture/hotkeys.h"

namespace talvenor {

struct AppHandle;

// The clock and the pauses of the reply typing watcher and of the re-type (tests install a manual one).
struct PollClock {
  virtual ~PollClock() = default;
  virtual std::chrono::steady_clock::time_point now() = 0;
  virtual void sleep_for(std::chrono::milliseconds d) = 0;
};
// Empty restores the system clock.
void set_poll_clock(std::shared_ptr<PollClock> clock);
std::shared_ptr<PollClock> poll_clock();

struct ReplyTypingDurations {
  std::chrono::milliseconds poll{16};           // the watcher's pause between two key reads
  std::chrono::milliseconds release_limit{30'000};  // how long the offer waits for the chord's keys to come up
  std::chrono::milliseconds window{2'000};      // the tap window once they are up
};
ReplyTypingDurations reply_typing_durations();
void set_reply_typing_durations(const ReplyTypingDurations& d);

// One answer waiting to be typed.
struct PendingReply {
  std::string first_key;   // the chord's first key name (the modifier that is tapped)
  std::string second_key;  // the chord's second key name
  std::string text;        // the answer, trimmed
  std::chrono::steady_clock::time_point deadline;
  bool waiting_for_release = true;
  bool modifier_seen = false;
  bool chord_seen = false;
};

// At a press that starts a recording: an assistant press remembers the assistant chord's key names (none
// when that slot is empty); any other press forgets them, so no window can be armed for its answer.
void remember_reply_hotkey(HotkeyMode mode);
std::optional<std::pair<std::string, std::string>> reply_hotkey_keys();

// Arms the window for an answer that was shown and starts its watcher. Nothing is armed for a blank text,
// while an answer still streams, or when no assistant chord was remembered.
void start_reply_typing_window(AppHandle& app, const std::string& text);
// The watcher's body: polls the keys until the offer is typed, expires, or a newer generation takes over.
void reply_typing_watcher(AppHandle& app, std::uint64_t generation);
// Types the answer on the typing thread; tells the user when no keystrokes can be synthesized.
void reply_typing_thread(AppHandle& app, std::string text);
// Gives up the pending offer (a new recording, capture mode, a change of user). No log line.
void cancel_pending_reply();

// For tests and diagnostics: the current generation, the pending offer, and how many watchers run.
std::uint64_t reply_typing_generation();
std::optional<PendingReply> pending_reply();
std::size_t reply_watchers_running();

}  // namespace talvenor
