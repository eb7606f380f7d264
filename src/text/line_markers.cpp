/*
 * Turns spoken layout phrases into "{line:N}" markers and later turns markers into line feeds.
 * render_line_markers first runs apply_spoken_layout_commands, which scans left to right and at
 * each position tries an existing marker, then a fixed phrase, then a counted phrase, and
 * otherwise copies the character. Matching uses a lower-cased array of scalar values while output
 * is cut from the original bytes, so index and byte offset must stay in step. The matchers only
 * test; skip_words moves past a matched command.
 */
#include "text/line_markers.h"

#include <array>
#include <utility>

#include "text/unicode_text.h"

namespace talvenor {

namespace {

using text::is_ascii_alnum;
using text::is_white_space;

bool is_ascii_digit(char32_t c) { return c >= '0' && c <= '9'; }

std::size_t skip_white_space(std::u32string_view chars, std::size_t i) {
  while (i < chars.size() && is_white_space(chars[i])) ++i;
  return i;
}

// Commands 1 to 5: fixed phrases and the marker they stand for.
struct FixedCommand {
  std::array<std::string_view, 2> words;
  // Also limits phrase(): without it the unused second slot of a one-word entry would demand white
  // space after "newline".
  std::size_t consumed;  // words of the phrase
  std::string_view marker;
  std::span<const std::string_view> phrase() const { return {words.data(), consumed}; }
};
constexpr std::array<FixedCommand, 5> kFixedCommands{{
    {{"new", "paragraph"}, 2, "{line:2}"},
    {{"next", "paragraph"}, 2, "{line:2}"},
    {{"new", "line"}, 2, "{line:1}"},
    {{"next", "line"}, 2, "{line:1}"},
    {{"newline", ""}, 1, "{line:1}"},
}};

// Twenty blank lines need 21 breaks, which is exactly kMaxLineMarkerCount.
constexpr std::array<std::pair<std::string_view, std::uint64_t>, 20> kNumberWords{{
    {"one", 1},       {"two", 2},        {"three", 3},     {"four", 4},       {"five", 5},
    {"six", 6},       {"seven", 7},      {"eight", 8},     {"nine", 9},       {"ten", 10},
    {"eleven", 11},   {"twelve", 12},    {"thirteen", 13}, {"fourteen", 14},  {"fifteen", 15},
    {"sixteen", 16},  {"seventeen", 17}, {"eighteen", 18}, {"nineteen", 19},  {"twenty", 20},
}};

struct CountCommand {
  // One less than the breaks in the marker: three blank lines become "{line:4}".
  std::uint64_t blank_lines;
  std::size_t consumed;  // words, the verb included
};

// The unit after a count: "blank lines"/"blank line" (4 words with the verb) or "lines"/"line" (3).
std::optional<std::size_t> match_unit(std::u32string_view lower, std::size_t k) {
  if (words_match_at(lower, k, {"blank", "lines"}) || words_match_at(lower, k, {"blank", "line"})) return 4;
  if (words_match_at(lower, k, {"lines"}) || words_match_at(lower, k, {"line"})) return 3;
  return std::nullopt;
}

// Command 6: "leave" / "insert" / "skip" followed by a count phrase.
std::optional<CountCommand> match_count_command(std::u32string_view lower, std::size_t i) {
  if (i > 0 && is_ascii_alnum(lower[i - 1])) return std::nullopt;
  if (!words_match_at(lower, i, {"leave"}) && !words_match_at(lower, i, {"insert"}) &&
      !words_match_at(lower, i, {"skip"})) {
    return std::nullopt;
  }
  const std::size_t j = skip_white_space(lower, skip_words(lower, i, 1));
  if (words_match_at(lower, j, {"a", "line"}) || words_match_at(lower, j, {"one", "line"})) return CountCommand{1, 3};
  if (words_match_at(lower, j, {"a", "blank", "line"}) || words_match_at(lower, j, {"one", "blank", "line"})) {
    return CountCommand{1, 4};
  }
  if (j < lower.size() && is_ascii_digit(lower[j])) {
    std::size_t k = j;
    std::string digits;
    while (k < lower.size() && is_ascii_digit(lower[k])) digits.push_back(static_cast<char>(lower[k++]));
    // A number too large for 64 bits is no command, so the phrase stays in the text as spoken.
    const auto count = parse_count(digits);
    if (!count) return std::nullopt;
    const auto consumed = match_unit(lower, skip_white_space(lower, k));
    if (!consumed) return std::nullopt;
    return CountCommand{*count, *consumed};
  }
  for (const auto& [word, value] : kNumberWords) {
    // Whole-word matching keeps "six" from matching inside "sixteen", so the table order does not
    // matter.
    if (!words_match_at(lower, j, {word})) continue;
    const auto consumed = match_unit(lower, skip_white_space(lower, skip_words(lower, j, 1)));
    if (!consumed) return std::nullopt;
    return CountCommand{value, *consumed};
  }
  return std::nullopt;
}

}  // namespace

std::string line_marker(std::uint64_t count) { return "{line:" + std::to_string(count) + "}"; }

// Works on bytes but decodes white space as UTF-8, and "line" must be lower case. "{ line : 03 }"
// gives count 3 and length 13.
std::optional<LayoutMarker> parse_line_marker(std::string_view s) {
  if (s.empty() || s[0] != '{') return std::nullopt;
  std::size_t pos = 1;
  auto skip_ws = [&] {
    while (pos < s.size()) {
      const auto d = text::decode_at(s, pos);
      if (!is_white_space(d.cp)) break;
      pos += d.len;
    }
  };
  skip_ws();
  if (s.substr(pos, 4) != "line") return std::nullopt;
  pos += 4;
  skip_ws();
  if (pos >= s.size() || s[pos] != ':') return std::nullopt;
  ++pos;
  skip_ws();
  const std::size_t digits_start = pos;
  while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') ++pos;
  if (pos == digits_start) return std::nullopt;
  const auto number = parse_count(s.substr(digits_start, pos - digits_start));
  if (!number) return std::nullopt;
  skip_ws();
  if (pos >= s.size() || s[pos] != '}') return std::nullopt;
  // Zero is read as one break and large counts are capped, so 0 gives 1 and 50 gives 21.
  const std::uint64_t count = *number == 0 ? 1 : (*number > kMaxLineMarkerCount ? kMaxLineMarkerCount : *number);
  return LayoutMarker{count, pos + 1};
}

std::optional<std::uint64_t> parse_count(std::string_view digits) {
  if (digits.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char ch : digits) {
    if (ch < '0' || ch > '9') return std::nullopt;
    const auto d = static_cast<std::uint64_t>(ch - '0');
    // Tests before multiplying, because unsigned overflow would wrap silently. With value
    // 1844674407370955161, a next digit of 5 still fits and 6 is refused.
    if (value > (UINT64_MAX - d) / 10) return std::nullopt;
    value = value * 10 + d;
  }
  return value;
}

// Matches whole words separated by white space of any length. An ASCII letter or digit directly
// before or after the phrase rejects it, so "new line" is not found in "renew line" or "new
// lines".
bool words_match_at(std::u32string_view lower, std::size_t i, std::span<const std::string_view> words) {
  if (i > 0 && i <= lower.size() && is_ascii_alnum(lower[i - 1])) return false;
  std::size_t pos = i;
  std::size_t index = 0;
  for (std::string_view word : words) {
    // The position is checked first, since the unsigned subtraction would wrap if pos were past
    // the end.
    if (pos > lower.size() || lower.size() - pos < word.size()) return false;
    for (std::size_t k = 0; k < word.size(); ++k) {
      if (lower[pos + k] != static_cast<unsigned char>(word[k])) return false;
    }
    pos += word.size();
    if (++index < words.size()) {
      if (pos >= lower.size() || !is_white_space(lower[pos])) return false;
      pos = skip_white_space(lower, pos);
    }
  }
  return pos >= lower.size() || !is_ascii_alnum(lower[pos]);
}

std::size_t skip_words(std::u32string_view chars, std::size_t i, std::size_t count) {
  for (std::size_t w = 0; w < count && i < chars.size(); ++w) {
    i = skip_white_space(chars, i);
    while (i < chars.size() && is_ascii_alnum(chars[i])) ++i;
  }
  if (i < chars.size()) {
    const char32_t c = chars[i];
    // Takes one separator at most. "new line, then" resumes at " then", and render_line_markers
    // later drops that space because it follows a line feed.
    if (is_white_space(c) || c == ',' || c == '.' || c == ':' || c == ';') ++i;
  }
  return i;
}

std::string apply_spoken_layout_commands(std::string_view input) {
  const text::Chars chars = text::split_chars(input);
  // Lower-casing touches ASCII letters alone and replaces each in place, so one index serves
  // lower, chars.cps and the offsets.
  std::u32string lower = chars.cps;
  for (char32_t& c : lower) {
    if (c >= 'A' && c <= 'Z') c = c - 'A' + 'a';
  }
  const std::size_t n = lower.size();
  const auto& off = chars.offsets;

  std::string out;
  out.reserve(input.size() + 16);
  std::size_t i = 0;
  while (i < n) {
    // Markers are copied whole before any phrase is tried; a loop is used because several may
    // stand side by side. A brace that starts no marker falls through and is copied as text.
    while (i < n && lower[i] == '{') {
      const auto marker = parse_line_marker(input.substr(off[i]));
      if (!marker) break;
      out.append(input.substr(off[i], marker->length));
      // The marker length is in bytes but i counts scalar values, so i advances until its offset
      // reaches the marker's end.
      const std::size_t end = off[i] + marker->length;
      while (i < n && off[i] < end) ++i;
    }
    if (i >= n) break;

    bool matched = false;
    for (const auto& command : kFixedCommands) {
      if (!words_match_at(lower, i, command.phrase())) continue;
      const std::string_view trimmed = text::trim_end(out);
      // A repeated command collapses: "new line, new line" leaves one "{line:1}", and the white
      // space between is cut. Different markers add up, so "new paragraph new line" gives three
      // breaks.
      if (trimmed.ends_with(command.marker)) {
        out.resize(trimmed.size());
      } else {
        out.append(command.marker);
      }
      i = skip_words(lower, i, command.consumed);
      matched = true;
      break;
    }
    if (matched) continue;

    if (const auto command = match_count_command(lower, i)) {
      // N blank lines take N + 1 breaks. The largest value is left as it is, since adding one
      // would wrap to 0; the cap then applies.
      const std::uint64_t lines =
          command->blank_lines == UINT64_MAX ? UINT64_MAX : command->blank_lines + 1;
      out.append(line_marker(lines < kMaxLineMarkerCount ? lines : kMaxLineMarkerCount));
      i = skip_words(lower, i, command->consumed);
      continue;
    }

    // Reads the offset after the current character, so the offsets need an end entry for the last
    // one.
    out.append(input.substr(off[i], off[i + 1] - off[i]));
    ++i;
  }
  return out;
}

std::string render_line_markers(std::string_view input) {
  if (input.empty()) return {};
  const std::string s = apply_spoken_layout_commands(input);
  std::string out;
  out.reserve(s.size());
  for (std::size_t pos = 0; pos < s.size();) {
    if (s[pos] == '{') {
      if (const auto marker = parse_line_marker(std::string_view(s).substr(pos))) {
        const std::uint64_t count =
            marker->count < 1 ? 1 : (marker->count > kMaxLineMarkerCount ? kMaxLineMarkerCount : marker->count);
        out.append(count, '\n');
        pos += marker->length;
        continue;
      }
    }
    const auto d = text::decode_at(s, pos);
    // Drops spaces and tabs at the start of a line, so "a{line:2}  b" becomes "a", two line feeds
    // and "b". Line feeds and carriage returns are kept, so breaks already in the text survive.
    const bool drop = !out.empty() && out.back() == '\n' && is_white_space(d.cp) && d.cp != '\n' && d.cp != '\r';
    if (!drop) out.append(s, pos, d.len);
    pos += d.len;
  }
  return out;
}

}  // namespace talvenor
