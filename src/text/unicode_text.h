#pragma once
// Small UTF-8 helpers shared by the dictation text rules. Text is UTF-8 in std::string; malformed bytes are
// read as U+FFFD one byte at a time, so every byte of the input is always accounted for.
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace talvenor::text {

struct Decoded {
  char32_t cp;
  std::size_t len;  // bytes taken from the input (1 to 4)
};

// The scalar value starting at byte `pos` (pos < s.size()).
Decoded decode_at(std::string_view s, std::size_t pos);
// The scalar value ending right before byte `end` (end > 0).
Decoded decode_before(std::string_view s, std::size_t end);
void append_utf8(std::string& out, char32_t cp);

// A text split into scalar values, with the byte offset of each (offsets has one extra entry: the length).
struct Chars {
  std::u32string cps;
  std::vector<std::size_t> offsets;
};
Chars split_chars(std::string_view s);

std::size_t count_chars(std::string_view s);
// The last `n` scalar values of s (the whole text when it has fewer).
std::string_view last_chars(std::string_view s, std::size_t n);
// The first `n` scalar values of s.
std::string_view first_chars(std::string_view s, std::size_t n);

bool is_ascii_alnum(char32_t c);
bool is_ascii_letter(char32_t c);
// The Unicode White_Space property.
bool is_white_space(char32_t c);
// Unicode Alphabetic property.
bool is_alphabetic(char32_t c);
// Alphabetic, or a number of any Unicode kind (decimal digit, letter number, other number).
bool is_alphanumeric(char32_t c);

std::string ascii_lower(std::string_view s);
// Full Unicode lower-casing (context-sensitive where Unicode says so, e.g. the final sigma).
std::string unicode_lower(std::string_view s);

// Removal of Unicode White_Space at one or both ends.
std::string_view trim(std::string_view s);
std::string_view trim_start(std::string_view s);
std::string_view trim_end(std::string_view s);

}  // namespace talvenor::text
