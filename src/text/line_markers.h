#pragma once
// Spoken layout commands ("new line", "new paragraph", "leave a line", "insert three blank lines", ...) and the
// line marker "{line:N}" that carries N line breaks through the dictation formatting until it is rendered.
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace talvenor {

// Largest number of line breaks one marker stands for when read.
inline constexpr std::uint64_t kMaxLineMarkerCount = 21;

// A marker read from text: its line-break count (1 to 21) and its length in bytes, "{" through "}".
struct LayoutMarker {
  std::uint64_t count = 0;
  std::size_t length = 0;
};

// Reads the marker at the start of `text` ("{", "line", ":", digits, "}" with optional Unicode white space
// between the parts). None when the text does not start with a valid marker.
std::optional<LayoutMarker> parse_line_marker(std::string_view text);

// Replaces spoken layout commands by line markers; markers already in the text are copied unchanged and the
// case of everything else is kept.
std::string apply_spoken_layout_commands(std::string_view text);

// Turns a text in marker form into the text with line feeds that is typed or shown.
std::string render_line_markers(std::string_view text);

// The marker text for `count` line breaks, "{line:<count>}".
std::string line_marker(std::uint64_t count);

// Helpers of the command scan over scalar values; `lower` is the ASCII-lower-cased copy of the text.
bool words_match_at(std::u32string_view lower, std::size_t i, std::span<const std::string_view> words);
inline bool words_match_at(std::u32string_view lower, std::size_t i, std::initializer_list<std::string_view> words) {
  return words_match_at(lower, i, std::span<const std::string_view>(words.begin(), words.size()));
}
std::size_t skip_words(std::u32string_view chars, std::size_t i, std::size_t count);
std::optional<std::uint64_t> parse_count(std::string_view digits);

}  // namespace talvenor
