#pragma once
// Where the recording hands an accepted clip on, and what it asks of the live voice stream, the
// streamed answers and the context capture while a turn runs. Each call is a replaceable function; the
// defaults keep the recording usable on its own (they log, or do nothing). The voice interaction, the
// live voice streams and the context capture install their own at start-up.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "capture/hotkeys.h"

namespace talvenor {

struct AppHandle;
struct AudioState;

// One accepted clip, moved into the voice turn.
struct VoiceTurnRequest {
  std::vector<float> samples;                    // mono 32-bit float, the pre-roll at the front
  std::uint32_t sample_rate = kDefaultSampleRate;  // the stream's rate when the clip was evaluated
  std::string app_context;                       // identity of the foreground application
  std::string access_token;                      // the signed-in user's token at evaluation time
  std::optional<std::string> dictation_context;  // the focused text box's text, captured at the press
  std::optional<std::string> selected_text;      // the selection, captured at an assistant press
  HotkeyMode mode = HotkeyMode::Auto;
  std::uint64_t processing_generation = 0;       // identifies this clip's processing phase
};

// Runs one voice turn to its end. Called on a thread of the blocking pool (it may block until the turn is
// done); a turn that ends normally closes itself with `end_voice_turn`. If it returns (or throws)
// without that, the recording closes the turn with "Voice processing interrupted. Please try again.".
using VoiceTurnRunner = std::function<void(AppHandle&, VoiceTurnRequest)>;
// Installs the voice interaction; an empty function restores the default, which logs the accepted clip
// and ends the turn.
void set_voice_turn_runner(VoiceTurnRunner runner);
VoiceTurnRunner voice_turn_runner();

// Closes a voice turn: clears `recording_live`, `is_processing`, `utterance_active` and
// `release_announced`, empties `capture_end` and emits "processing-end".
void end_voice_turn(AppHandle& app);

// Emits "action-error" {text} to every window.
void emit_action_error(AppHandle& app, const std::string& text);
// The route of a key-binding test turn: the mode itself for Assistant and Dictation; for Auto, Dictation
// when the wall clock's sub-second nanoseconds are even (or the clock reads before 1970), else Assistant.
HotkeyMode pick_test_route(HotkeyMode mode);

// The live voice stream and its neighbours, as the recording uses them. Every member may be left empty;
// an empty member does what its comment says.
struct LiveVoicePort {
  // Starts the live voice stream of a turn ("auto", "assistant", "dictation") at the recording's rate and
  // returns at once; `done` gets the outcome later, on any thread (false: no stream was started and
  // nothing is sent live). `generation` is `stream_generation()` read at the press: a start whose
  // recording was given up since (a cancel moved the generation on) opens no stream. Empty: no stream.
  std::function<void(AppHandle&, const std::string& route, std::uint32_t sample_rate, std::uint64_t generation,
                     std::function<void(bool)> done)>
      start_live_voice_stream;
  // The live stream's generation; every cancel moves it on. Empty: 0.
  std::function<std::uint64_t()> stream_generation;
  // New samples of the recording for the live stream. Called with the AudioState lock held: it must
  // not take that lock. Empty: dropped.
  std::function<void(std::vector<float>)> push_live_pcm;
  // Cancels the live stream of the current turn (and its realtime hold session), so the next press
  // starts a fresh one. Called with or without the AudioState lock held. Empty: nothing.
  std::function<void()> cancel_live_voice;
  // True when a live stream was started, is open or broke for the current turn. Empty: reads the
  // live-stream flags of the AI session (`voice_flags::`).
  std::function<bool()> live_stream_exists;
  // Ends the turn in flight with a message to the user. Called by the processing watchdog with the
  // AudioState lock held (it must not take that lock). Empty: "action-error" with the text.
  std::function<void(AppHandle&, const std::string&)> abort_voice_turn;
  // Resets the streamed-answer state when a release is announced. Empty: nothing.
  std::function<void()> reset_dictation_stream;
  // True while the previous turn's answer is still in flight (a pending voice request, a streaming
  // assistant answer or an open dictation typing session). Empty: `voice_request_pending()`.
  std::function<bool()> answer_in_flight;
};
void set_live_voice_port(LiveVoicePort port);
LiveVoicePort live_voice_port();

// The context capture of a press and the reply typing, as the recording uses them.
struct TurnContextPort {
  // One-shot captures started after a press with the recording's generation; each stores its text in
  // AudioState only when `generation` still equals it and `utterance_active` is set. Empty: none.
  std::function<void(std::shared_ptr<AudioState>, std::size_t word_limit, std::uint64_t generation)>
      textbox_context_thread;
  std::function<void(std::shared_ptr<AudioState>, std::size_t word_limit, std::uint64_t generation)>
      assistant_context_thread;
  // Remembers the chord the reply typing watches (assistant presses). Called with the AudioState lock
  // held. Empty: nothing.
  std::function<void(HotkeyMode)> remember_reply_hotkey;
  // Gives up an assistant reply waiting to be typed. Empty: nothing.
  std::function<void()> cancel_pending_reply;
  // The re-paste action, once a press of the re-paste chord has passed its gates. Main thread; returns at
  // once. Empty: "Nothing to repaste or review.".
  std::function<void(AppHandle&)> repaste_last_interaction;
};
void set_turn_context_port(TurnContextPort port);
TurnContextPort turn_context_port();

}  // namespace talvenor
