/*
 * Converts between UTF-8 bytes and code points, forwards, backwards and for output. Backward
 * reading finds a candidate lead byte and lets the forward decoder judge it, so both directions
 * share one set of validity rules. A malformed sequence costs one byte, so a caller stepping by
 * the returned length keeps moving.
 */
#include "voice_turn/utf8.h"

namespace talvenor::utf8 {

Decoded decode_at(std::string_view s, std::size_t pos) {
  const auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  const unsigned char c = b(pos);
  if (c < 0x80) return {c, 1};
  std::size_t len = 0;
  char32_t cp = 0, min = 0;
  // C0 and C1 are left out because they could only start overlong two-byte forms.
  if (c >= 0xC2 && c <= 0xDF) {
    len = 2, cp = c & 0x1F, min = 0x80;
  } else if (c >= 0xE0 && c <= 0xEF) {
    len = 3, cp = c & 0x0F, min = 0x800;
  } else if (c >= 0xF0 && c <= 0xF4) {
    len = 4, cp = c & 0x07, min = 0x10000;
  } else {
    return {0xFFFD, 1};
  }
  if (pos + len > s.size()) return {0xFFFD, 1};
  for (std::size_t i = 1; i < len; ++i) {
    if ((b(pos + i) & 0xC0) != 0x80) return {0xFFFD, 1};
    cp = (cp << 6) | (b(pos + i) & 0x3F);
  }
  // Rejects overlong forms and surrogates: E0 80 80 decodes to 0, below the minimum 0x800, and ED
  // A0 80 decodes to 0xD800.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return {0xFFFD, 1};
  return {cp, len};
}

Decoded decode_before(std::string_view s, std::size_t end) {
  // Step back over at most three continuation bytes to a lead byte whose sequence ends exactly at `end`.
  for (std::size_t back = 1; back <= 4 && back <= end; ++back) {
    const unsigned char c = static_cast<unsigned char>(s[end - back]);
    if ((c & 0xC0) != 0x80 || back == 4 || back == end) {
      const auto d = decode_at(s, end - back);
      // For C3 A9 the lead is found at back 2 and its length is 2, a match. For 'a' followed by a
      // stray 80, back 2 finds length 1, so only the stray byte is reported as U+FFFD.
      if (d.len == back) return d;
      break;
    }
  }
  return {0xFFFD, 1};
}

// Does not validate cp, so it must be a scalar value; U+20AC becomes E2 82 AC.
void append(std::string& out, char32_t cp) {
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

}  // namespace talvenor::utf8
