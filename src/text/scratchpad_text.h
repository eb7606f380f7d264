#pragma once
// The scratchpad as plain text for the assistant: the current page of the stored pad, its tags and the
// common entities removed, and each drawing as a "[caption]" label placed among the lines by its position.
#include <optional>
#include <string>
#include <string_view>

namespace talvenor::text {

// Where the lines of a page sit, in page pixels.
struct ScratchpadLayout {
  double first_line_y = 18.0;  // y of the first text line
  double line_step = 31.0;     // each further line, blank or not
  double row_reach = 22.0;     // an item joins a row when its y is closer than this to the row's first item
};

// The stored pad (one page of HTML, or the {v:1, i, pages} document) as plain text; none when nothing
// is left.
std::optional<std::string> scratchpad_plain_text(std::string_view stored, const ScratchpadLayout& layout = {});

// Percent-decoding of a drawing's caption ("%" and two hex digits of either case); any other byte stays.
// When the decoded bytes are not valid UTF-8 the input comes back unchanged.
std::string decode_ink_caption(std::string_view text);

}  // namespace talvenor::text
