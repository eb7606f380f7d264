#pragma once
// Carries the line breaks the user spoke ("new paragraph") from the raw transcript over to the cleaned-up
// dictation text, by aligning the words of the two texts.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace talvenor {

// Largest transcript-words x cleaned-words product for which the alignment table is built.
inline constexpr std::uint64_t kMaxLayoutAlignmentCells = 1'000'000;

struct WordToken {
  std::size_t start = 0;  // byte offsets in the text
  std::size_t end = 0;
  std::string word;  // lower-cased and normalised ("u" -> "you")
  bool operator==(const WordToken&) const = default;
};

struct LineBreakSpan {
  std::size_t start = 0;  // byte offsets of a marker or of a run of line feeds
  std::size_t end = 0;
  std::uint64_t count = 0;
  bool operator==(const LineBreakSpan&) const = default;
};

// The cleaned text (marker form) flattened, with the transcript's spoken line breaks put back.
std::string transfer_spoken_layout(std::string_view text, std::string_view transcript);

// One line: markers, tabs, carriage returns and line feeds become spaces, white-space runs single spaces, trimmed.
std::string flatten_line_layout(std::string_view text);

// Removes leading white space and leading line markers (with the white space after each).
std::string strip_leading_line_markers(std::string_view text);

std::vector<LineBreakSpan> line_spans(std::string_view text);
std::vector<WordToken> word_tokens(std::string_view text);

}  // namespace talvenor
