/*
 * Decodes UTF-8 forward and backward one character at a time, and builds counting, slicing and
 * trimming on those two steps. A malformed byte always yields a length of 1, so each loop moves on
 * and ends. Character properties beyond ASCII, and lower-casing of text that is not pure ASCII,
 * come from ICU. There is no shared state, and the functions that return a view point into the
 * caller's text, which must outlive it.
 */
#include "text/unicode_text.h"

#include <unicode/uchar.h>
#include <unicode/locid.h>
#include <unicode/unistr.h>

namespace talvenor::text {

namespace {
constexpr char32_t kReplacement = 0xFFFD;

bool is_cont(unsigned char b) { return (b & 0xC0) == 0x80; }
}  // namespace

Decoded decode_at(std::string_view s, std::size_t pos) {
  const auto b0 = static_cast<unsigned char>(s[pos]);
  if (b0 < 0x80) return {b0, 1};
  std::size_t need;
  char32_t cp;
  // The smallest value that needs this many bytes. It catches overlong forms: C0 80 decodes to 0,
  // which is below 0x80, and is rejected.
  char32_t min;
  if ((b0 & 0xE0) == 0xC0) {
    need = 1, cp = b0 & 0x1F, min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    need = 2, cp = b0 & 0x0F, min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    need = 3, cp = b0 & 0x07, min = 0x10000;
  } else {
    return {kReplacement, 1};
  }
  // pos + need is the index of the last byte of the sequence. When it lies outside the text, only
  // the lead byte is consumed and the bytes after it are read on their own.
  if (pos + need >= s.size()) {
    return {kReplacement, 1};
  }
  for (std::size_t k = 1; k <= need; ++k) {
    const auto b = static_cast<unsigned char>(s[pos + k]);
    if (!is_cont(b)) return {kReplacement, 1};
    // Each continuation byte adds six bits: C3 A9 starts with 0x03 and becomes (0x03 << 6) | 0x29
    // = 0xE9.
    cp = (cp << 6) | (b & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return {kReplacement, 1};
  return {cp, need + 1};
}

Decoded decode_before(std::string_view s, std::size_t end) {
  // Walk back over at most three continuation bytes to a lead byte, and accept it only when it decodes to
  // exactly the bytes up to `end`.
  std::size_t start = end - 1;
  for (int k = 0; k < 3 && start > 0 && is_cont(static_cast<unsigned char>(s[start])); ++k) --start;
  if (start != end - 1) {
    const Decoded d = decode_at(s, start);
    // For C3 A9 A9 with `end` 3 the walk reaches C3, which decodes to two bytes and stops at 2, so
    // the last A9 is read alone as U+FFFD. This keeps backward steps from swallowing stray bytes.
    if (start + d.len == end) return d;
  }
  const auto b = static_cast<unsigned char>(s[end - 1]);
  return {b < 0x80 ? char32_t{b} : kReplacement, 1};
}

// The value is not checked for surrogates or the upper limit, so callers must pass a scalar value.
// U+20AC takes the three-byte branch and gives E2 82 AC.
void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

Chars split_chars(std::string_view s) {
  Chars c;
  c.cps.reserve(s.size());
  c.offsets.reserve(s.size() + 1);
  for (std::size_t pos = 0; pos < s.size();) {
    const Decoded d = decode_at(s, pos);
    c.cps.push_back(d.cp);
    c.offsets.push_back(pos);
    pos += d.len;
  }
  // With this closing entry, character i spans offsets[i] to offsets[i + 1] for the last one too;
  // an empty text gives the single offset 0.
  c.offsets.push_back(s.size());
  return c;
}

std::size_t count_chars(std::string_view s) {
  std::size_t n = 0;
  for (std::size_t pos = 0; pos < s.size(); pos += decode_at(s, pos).len) ++n;
  return n;
}

// Stepping from the end makes the cost depend on `n`, not on the length of the text.
std::string_view last_chars(std::string_view s, std::size_t n) {
  std::size_t start = s.size();
  for (std::size_t k = 0; k < n && start > 0; ++k) start -= decode_before(s, start).len;
  return s.substr(start);
}

std::string_view first_chars(std::string_view s, std::size_t n) {
  std::size_t end = 0;
  for (std::size_t k = 0; k < n && end < s.size(); ++k) end += decode_at(s, end).len;
  return s.substr(0, end);
}

bool is_ascii_alnum(char32_t c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

bool is_ascii_letter(char32_t c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

bool is_white_space(char32_t c) {
  switch (c) {
    case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D: case 0x20: case 0x85: case 0xA0:
    case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

bool is_alphabetic(char32_t c) {
  if (c < 0x80) return is_ascii_letter(c);
  return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_ALPHABETIC);
}

bool is_alphanumeric(char32_t c) {
  if (c < 0x80) return is_ascii_alnum(c);
  if (u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_ALPHABETIC)) return true;
  const auto type = u_charType(static_cast<UChar32>(c));
  return type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER || type == U_OTHER_NUMBER;
}

// Bytes of multibyte characters stay as they are and the length never changes, so offsets into the
// result also hold for `s`.
std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& ch : out) {
    if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
  }
  return out;
}

std::string unicode_lower(std::string_view s) {
  bool ascii = true;
  for (char ch : s) {
    if (static_cast<unsigned char>(ch) >= 0x80) {
      ascii = false;
      break;
    }
  }
  // From here on the byte length may change: U+0130 takes two bytes and its lower-case form three,
  // so offsets must not be carried over to the input. The root locale keeps the result independent
  // of the machine's language, and malformed bytes come out as U+FFFD.
  if (ascii) return ascii_lower(s);
  std::string out;
  icu::UnicodeString::fromUTF8(icu::StringPiece(s.data(), static_cast<int32_t>(s.size())))
      .toLower(icu::Locale::getRoot())
      .toUTF8String(out);
  return out;
}

std::string_view trim_start(std::string_view s) {
  std::size_t pos = 0;
  while (pos < s.size()) {
    const Decoded d = decode_at(s, pos);
    if (!is_white_space(d.cp)) break;
    pos += d.len;
  }
  return s.substr(pos);
}

std::string_view trim_end(std::string_view s) {
  std::size_t end = s.size();
  while (end > 0) {
    // White space may be several bytes long, such as U+3000 with three, so the end has to move by
    // whole characters.
    const Decoded d = decode_before(s, end);
    if (!is_white_space(d.cp)) break;
    end -= d.len;
  }
  return s.substr(0, end);
}

std::string_view trim(std::string_view s) { return trim_end(trim_start(s)); }

}  // namespace talvenor::text
