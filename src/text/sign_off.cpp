/*
 * Finds closing phrases in a text and either rewrites them with the name on its own line or splits
 * the text before one. Both searches run on an ASCII lower-cased copy of the same length as the
 * input, so a byte position found in the copy is used directly on the input. format_sign_off walks
 * forward, replaces each phrase and name it meets, and sets the case of the whole result at the
 * end. find_sign_off looks backward for each phrase and keeps the earliest position whose
 * remaining text could still be a name.
 */
#include "text/sign_off.h"

#include <array>
#include <optional>

#include "text/line_markers.h"
#include "text/unicode_text.h"

namespace talvenor {

namespace {

constexpr std::array<std::string_view, 7> kClosingPhrases{
    "yours sincerely", "yours truly", "best regards", "kind regards", "warm regards", "with pleasure", "thank you",
};

bool is_separator(char c) { return c == ' ' || c == '\t' || c == ','; }
// Hyphen and apostrophe belong to a name, so "mary-ann" and "o'neil" are each taken whole.
bool is_name_char(char c) { return text::is_ascii_letter(static_cast<unsigned char>(c)) || c == '-' || c == '\''; }
bool is_word_char(char c) { return text::is_ascii_alnum(static_cast<unsigned char>(c)); }
char ascii_upper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }
char ascii_lower_char(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// A closing phrase counts only as whole words: no letter or digit right before or right after it
// ("thank yourself" is no sign-off).
bool whole_words_at(std::string_view lower, std::size_t pos, std::size_t len) {
  if (pos > 0 && is_word_char(lower[pos - 1])) return false;
  return pos + len >= lower.size() || !is_word_char(lower[pos + len]);
}

std::size_t skip_separators(std::string_view s, std::size_t pos) {
  while (pos < s.size() && is_separator(s[pos])) ++pos;
  return pos;
}

std::size_t name_length(std::string_view s, std::size_t pos) {
  std::size_t end = pos;
  while (end < s.size() && is_name_char(s[end])) ++end;
  return end - pos;
}

// The sign-off at `pos` (phrase, separators, name): the name's byte range, when the phrase passes.
struct SignOffMatch {
  std::string_view phrase;
  std::size_t name_start;
  std::size_t name_len;
};

// `lower` must already be lower-cased, since the phrases are compared byte for byte. In "best
// regards, john" at 0 the phrase takes 12 bytes, the separators lead to name_start 14, and the
// name length is 4.
std::optional<SignOffMatch> match_sign_off(std::string_view lower, std::size_t pos) {
  for (std::string_view phrase : kClosingPhrases) {
    if (lower.substr(pos, phrase.size()) != phrase || !whole_words_at(lower, pos, phrase.size())) continue;
    const std::size_t after = pos + phrase.size();
    const std::size_t name_start = skip_separators(lower, after);
    if (name_start >= lower.size()) continue;
    const std::size_t len = name_length(lower, name_start);
    if (len < 2) continue;
    return SignOffMatch{phrase, name_start, len};
  }
  return std::nullopt;
}

}  // namespace

std::string format_sign_off(std::string_view input, bool formal) {
  if (input.empty()) return {};
  const std::string lower = text::ascii_lower(input);
  std::string out;
  out.reserve(input.size() + 16);
  std::size_t p = 0;
  while (p < input.size()) {
    if (const auto m = match_sign_off(lower, p)) {
      const std::size_t phrase_at = out.size();
      // The phrase is written from the table, not from the input, so "Best Regards" comes out as
      // "Best regards" in formal mode.
      out.append(m->phrase);
      if (formal) out[phrase_at] = ascii_upper(out[phrase_at]);
      out.append(",");
      out.append(line_marker(1));
      for (std::size_t k = 0; k < m->name_len; ++k) {
        const char c = ascii_lower_char(input[m->name_start + k]);
        out.push_back(formal && k == 0 ? ascii_upper(c) : c);
      }
      p = m->name_start + m->name_len;
      continue;
    }
    // Copying a whole character keeps `p` off the middle of a multibyte sequence.
    const auto d = text::decode_at(input, p);
    out.append(input.substr(p, d.len));
    p += d.len;
  }
  return formal ? capitalize_after_line_marker(out) : text::unicode_lower(out);
}

std::string capitalize_after_line_marker(std::string_view input) {
  std::string out;
  out.reserve(input.size());
  // Set by a marker, kept through white space and cleared by the first other character: "{line:1}
  // john" gets its capital, "{line:1}- john" does not.
  bool after_marker = false;
  for (std::size_t pos = 0; pos < input.size();) {
    if (input[pos] == '{') {
      if (const auto marker = parse_line_marker(input.substr(pos))) {
        out.append(input.substr(pos, marker->length));
        pos += marker->length;
        after_marker = true;
        continue;
      }
    }
    const auto d = text::decode_at(input, pos);
    if (after_marker && d.len == 1 && input[pos] >= 'a' && input[pos] <= 'z') {
      out.push_back(ascii_upper(input[pos]));
      after_marker = false;
    } else {
      out.append(input.substr(pos, d.len));
      if (!text::is_white_space(d.cp)) after_marker = false;
    }
    pos += d.len;
  }
  return out;
}

std::pair<std::string, std::string> find_sign_off(std::string_view input) {
  const std::string lower = text::ascii_lower(input);
  std::optional<std::size_t> best;
  for (std::string_view phrase : kClosingPhrases) {
    // The last whole-word occurrence of the phrase.
    std::optional<std::size_t> at;
    for (std::size_t from = std::string::npos;;) {
      const std::size_t found = lower.rfind(phrase, from);
      if (found == std::string::npos) break;
      if (whole_words_at(lower, found, phrase.size())) {
        at = found;
        break;
      }
      // The next try starts one byte lower. At 0 the subtraction would wrap round to npos and the
      // search would start over without end.
      if (found == 0) break;
      from = found - 1;
    }
    if (!at) continue;
    const std::string_view rest = input.substr(*at + phrase.size());
    if (!rest.empty()) {
      const std::size_t name_start = skip_separators(rest, 0);
      if (name_start < rest.size()) {
        const std::size_t len = name_length(rest, name_start);
        if (len >= 2 && name_start + len < rest.size()) continue;  // more follows the name: no sign-off
      }
    }
    const std::string_view trimmed = text::trim(rest);
    std::size_t letters = 0;
    bool ok = true;
    // Besides ASCII letters, only spaces, apostrophes, commas and hyphens may follow the phrase,
    // with at most 23 letters in all. A digit or a full stop rules the phrase out.
    for (char c : trimmed) {
      if (text::is_ascii_letter(static_cast<unsigned char>(c))) {
        ++letters;
      } else if (c != ' ' && c != '\'' && c != ',' && c != '-') {
        ok = false;
        break;
      }
    }
    if (!ok || letters > 23) continue;
    if (!best || *at < *best) best = *at;
  }
  if (!best) return {std::string(input), std::string()};
  // Cut from the input rather than from the lower-cased copy, so both halves keep their capitals.
  return {std::string(input.substr(0, *best)), std::string(input.substr(*best))};
}

}  // namespace talvenor
