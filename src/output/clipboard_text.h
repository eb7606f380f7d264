#pragma once
// Clipboard text and the small text helpers of context capture.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace talvenor {

// The longest clipboard text taken, in UTF-16 code units.
inline constexpr std::size_t kClipboardTextLimit = 500001;

// The clipboard's text, or none when it holds no text, cannot be read or no clipboard is installed.
std::optional<std::string> read_clipboard_text();
// True when the text was put on the clipboard.
bool set_clipboard_text(std::string_view text);

// A clipboard text as it is taken: up to the first NUL, at most kClipboardTextLimit UTF-16 units (a pair cut
// in half leaves U+FFFD), malformed UTF-8 replaced by U+FFFD.
std::string limit_clipboard_text(std::string_view text, std::size_t max_units = kClipboardTextLimit);

// The last `n` white-space separated words of the text joined by single spaces; empty when it has none.
std::string last_words(std::string_view text, std::size_t n);

}  // namespace talvenor
