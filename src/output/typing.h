#pragma once
// Typing into the focused application with synthesized keystrokes: the per-character engine for actions and
// replies, the word-by-word engine for dictation, the modifier release and the de-duplication gate.
#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "platform/keyboard.h"

namespace talvenor {

struct AppHandle;

// The fixed pauses of the two engines.
struct TypingPauses {
  std::chrono::milliseconds after_space{3};        // per-character engine, after a white-space character
  std::chrono::milliseconds after_char{4};         // per-character engine, after any other character
  std::chrono::milliseconds after_line_break{12};  // both engines, after Shift+Return
  std::chrono::milliseconds line_settle{18};       // dictation engine, further pause after a line break
  std::chrono::milliseconds after_space_key{12};   // dictation engine, after a lone space key
  std::chrono::milliseconds after_piece{18};       // dictation engine, after every piece
};

using PauseFn = std::function<void(std::chrono::milliseconds)>;

// How long the engines pause and how they wait (tests record the pauses instead of sleeping).
struct TypingTiming {
  TypingPauses pauses;
  PauseFn pause;  // empty: sleep on the calling thread
  void wait(std::chrono::milliseconds d) const;
};

// The line-break sequence: Shift down, Return down, Return up, Shift up. Never a bare Return.
inline constexpr KeyEvent kLineBreakKeys[] = {
    {Key::Shift, true}, {Key::Return, true}, {Key::Return, false}, {Key::Shift, false}};

// Lifts every Ctrl, Alt, Shift and Super key that is down (a key-up only for the keys that are down).
void release_held_modifiers(KeyboardSynth& synth);
void release_held_modifiers();  // with the process-wide synthesizer

// How a typing run behaves while the user holds a key. Keys sent while a key is down become shortcuts in the
// target (Ctrl+A, Ctrl+V ...) or fire the program's own chords, and a key-up of ours cannot lift a key the
// user's keyboard holds: so every keystroke of a run waits until no key at all is down, and the run goes on
// exactly where it stopped. A key that stays down longer than `limit` stops the run instead of typing blind.
struct KeysUpWait {
  std::chrono::milliseconds limit{10000};
  std::chrono::milliseconds poll{5};  // how often the key state is read meanwhile
};

// One typing run: what is typed with the synthesizer.
using TypingRun = std::function<void(KeyboardSynth&)>;

// Every path that types into another application queues its run here: the runs go one at a time, in order,
// on one typing thread, each through the keystroke gate above (`KeystrokeGate`). The caller goes on at once;
// a caller that must know when the text has been typed waits on the returned future (never on a socket's or
// the runtime's thread) or uses `when_typing_idle`.
std::shared_future<void> queue_typing(std::shared_ptr<KeyboardSynth> synth, TypingRun run);
// Runs `done` on the typing thread once every run queued before this call has ended.
void when_typing_idle(std::function<void()> done);
// How many runs have been queued since the start (a caller compares two readings to learn whether it queued
// typing in between).
std::uint64_t typing_runs_queued();
// Waits until every run queued so far has ended (tests, the end of the program).
void wait_typing_idle();
// The wait every queued run makes (tests shorten it).
void set_keys_up_wait(KeysUpWait wait);
// Called (on the typing thread) when a run stopped because a key stayed down: the program tells the user.
void set_typing_stopped_notice(std::function<void()> notice);

// What the user is told when a run stopped for a key held down; the text stays with the re-paste hotkey.
inline constexpr std::string_view kTypingStoppedMessage =
    "Typing stopped because a key was held down. Press your Repaste hotkey to type the text again.";

// Types the text character by character, each followed by its pause; "\n" is Shift+Return, "\r" is skipped.
void type_unicode_text(KeyboardSynth& synth, std::string_view text, const TypingTiming& timing = {});
void type_unicode_text(std::string_view text);  // with the process-wide synthesizer

// Types formatted dictation (line markers allowed) line by line and word by word.
void type_dictation_text(KeyboardSynth& synth, std::string_view text, const TypingTiming& timing = {});

// The 2.5 s gate against typing (or adding) the same text twice; counted from the first acceptance.
class TypeTextDedup {
 public:
  static constexpr std::chrono::milliseconds kWindow{2500};
  bool accept(std::string_view text, std::chrono::steady_clock::time_point now);
  // Forgets the last accepted text (a change of user): the next text is accepted whatever it is.
  void forget();

 private:
  std::mutex mu_;
  std::optional<std::string> last_;
  std::chrono::steady_clock::time_point at_{};
};
TypeTextDedup& type_text_dedup();  // the process-wide record
bool should_type_text(std::string_view text);

// Removes the markup of a rich-text answer when it holds any (then decodes the five entities); otherwise the
// text is returned unchanged.
std::string clean_action_markup(std::string_view text);

// What the `type_text` action uses; the defaults are the process-wide ones.
struct TypeActionDeps {
  TypeTextDedup* dedup = nullptr;                       // null: the process-wide record
  std::function<std::shared_ptr<KeyboardSynth>()> synth;  // empty: the process-wide synthesizer
  TypingTiming timing;
  std::function<std::chrono::steady_clock::time_point()> now;  // empty: the steady clock
};
// The `type_text` action: the gate, "action-type-text" to the windows, the markup cleaner and the typing,
// which is queued (`queue_typing`); the returned future is ready once the text has been typed (at once when
// nothing is typed).
std::shared_future<void> type_action_text(AppHandle& app, std::string_view text, const TypeActionDeps& deps = {});

// The message the user gets when no keystrokes can be synthesized.
inline constexpr std::string_view kTypingUnavailableMessage =
    "Couldn't type the text: keyboard input to other applications isn't available on this desktop.";

// A fresh synthesizer for one typing run (the dictation engine's callers); when none can be made the user is
// told through "action-error" and null is returned.
std::unique_ptr<KeyboardSynth> keyboard_for_typing(AppHandle& app);

// Unicode White_Space and trimming by it.
bool is_unicode_white_space(char32_t c);
std::string_view trim_white_space(std::string_view s);

}  // namespace talvenor
