#pragma once
// What the user is looking at when a voice hotkey is pressed: the text in front of the caret of the focused
// text box and, for the assistant, the selected text. Read on short-lived threads started at the press and
// stored into the turn's AudioState only while that turn is still the current one.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/accessibility.h"

namespace talvenor {

struct AppHandle;
struct AudioState;

// The waits and pauses of context capture (tests shorten them).
struct ContextCaptureTimings {
  std::chrono::milliseconds textbox_wait{100};    // how long the text-box thread waits for its worker
  std::chrono::milliseconds selection_wait{600};  // how long the selection thread waits for its worker
  std::chrono::milliseconds pre_copy{20};         // after the sentinel and the modifier release, before Ctrl+C
  std::chrono::milliseconds post_copy{80};        // after Ctrl+C, before reading the clipboard
};
ContextCaptureTimings& context_capture_timings();  // the process-wide values

inline constexpr std::size_t kSelectionWordLimit = 500;
inline constexpr std::size_t kCaretLineLimit = 50;  // characters

// The sources of a selection capture.
inline constexpr std::string_view kSourceSelection = "uia-selection";
inline constexpr std::string_view kSourceTextbox = "uia-textbox";
inline constexpr std::string_view kSourceClipboard = "clipboard-selection";

struct SelectionCapture {
  std::string text;
  std::string source;  // one of the three sources above
  bool operator==(const SelectionCapture&) const = default;
};

// The caret-line text of an element that was read with `before_caret`: the empty text for an empty text box,
// "\n" when the caret is at the start of its line or after only white space, else the last 50 characters in
// front of the caret on its line. None for an element without text, without a caret, or a secret one.
std::optional<std::string> caret_line_of(const FocusedElement& element);

// The caret-line text of the focused element (reads the installed accessibility source).
std::optional<std::string> focused_textbox_text();

// The selected text, else the focused text box's text, else a copy of the selection, each cut to its last
// min(word_limit, 500) words.
std::optional<SelectionCapture> capture_selected_text(std::size_t word_limit);

// True when the focused element takes text (it has a text interface, or is editable and not read-only).
bool is_focused_textbox();

// True when the window class or program names a terminal emulator (Ctrl+C there interrupts a program).
bool is_terminal_app(std::string_view window_class, std::string_view app_name);

// Runs the read on a worker thread and waits for at most `wait`; a late answer is dropped.
std::optional<std::string> wait_for_textbox_context(std::chrono::milliseconds wait);
std::optional<SelectionCapture> wait_for_selection(std::chrono::milliseconds wait, std::size_t word_limit);

// Stores a result into the turn when `generation` is still current and the utterance active; logs the
// "[CTX]" line of a stored result. Returns whether it was stored.
bool store_textbox_context(AudioState& audio, std::uint64_t generation, std::optional<std::string> text);
bool store_selection(AudioState& audio, std::uint64_t generation, std::optional<SelectionCapture> selection);

// The bodies of the one-shot capture threads.
void textbox_context_thread(std::shared_ptr<AudioState> audio, std::uint64_t generation);
void assistant_context_thread(std::shared_ptr<AudioState> audio, std::size_t word_limit, std::uint64_t generation);

// Called by the press handler after it raised the generation and cleared the captured fields: starts the
// text-box thread, and for an assistant press (`route` "assistant", any case) the selection thread with the
// 500-word limit. Returns at once; the threads are never joined.
void start_context_capture(AppHandle& app, std::uint64_t generation, std::string_view route);
void start_context_capture(std::shared_ptr<AudioState> audio, std::uint64_t generation, bool assistant);

// Gives the recording's press its two capture starters (each starts its thread and returns at once).
void install_context_capture();

}  // namespace talvenor
