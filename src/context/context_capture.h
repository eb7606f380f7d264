#pragma once
// What the user is looking at when a voice hotkey is pressed: the text in front of the caret of the focused
// text box and, for the assistant, the selected text. The press's capture threads (capture/press_context.h)
// read them and store them into the turn.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/accessibility.h"

namespace talvenor {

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

}  // namespace talvenor
