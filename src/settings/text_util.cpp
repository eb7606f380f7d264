/*
 * Trims, validates and lower-cases text. One strict UTF-8 decoder serves both trimming and
 * validation: a malformed sequence stops the trimming, which leaves it in the text, and makes the
 * validation fail.
 */
#include "settings/text_util.h"

#include <cstdint>

namespace talvenor {
namespace {

bool is_space_cp(std::uint32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// Decodes the code point starting at `i`; returns its length in bytes (0 when malformed).
std::size_t decode_at(std::string_view s, std::size_t i, std::uint32_t& cp) {
  auto b = static_cast<unsigned char>(s[i]);
  // The lead byte gives the length: 0xC2 shifted right by 5 is 6, so two bytes. A continuation
  // byte such as 0x85 matches no case and gives 0.
  std::size_t n = b < 0x80 ? 1 : (b >> 5) == 6 ? 2 : (b >> 4) == 14 ? 3 : (b >> 3) == 30 ? 4 : 0;
  if (n == 0 || i + n > s.size()) return 0;
  cp = n == 1 ? b : n == 2 ? (b & 0x1F) : n == 3 ? (b & 0x0F) : (b & 0x07);
  for (std::size_t k = 1; k < n; ++k) {
    auto c = static_cast<unsigned char>(s[i + k]);
    if ((c & 0xC0) != 0x80) return 0;
    // Each continuation byte adds six bits: C2 A0 gives 2, then (2 << 6) | 0x20 = 0xA0, the
    // no-break space.
    cp = (cp << 6) | (c & 0x3F);
  }
  // Smallest value allowed per length, which rejects overlong forms: C0 80 decodes to 0, below
  // 0x80.
  static constexpr std::uint32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
  if (cp < kMin[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return n;
}

// Length of the white-space character that ends at `end` (exclusive), 0 when none.
std::size_t space_before(std::string_view s, std::size_t end) {
  std::size_t start = end;
  // Steps back to the lead byte, at most four bytes. `end` must be above 0.
  for (int k = 0; k < 4 && start > 0; ++k) {
    --start;
    if ((static_cast<unsigned char>(s[start]) & 0xC0) != 0x80) break;
  }
  std::uint32_t cp = 0;
  std::size_t n = decode_at(s, start, cp);
  // The character must end exactly at `end`; in "a" followed by a stray 0x80 the decoder finds
  // only "a", one byte short.
  return (n != 0 && start + n == end && is_space_cp(cp)) ? n : 0;
}

}  // namespace

std::string_view trim_unicode(std::string_view s) {
  std::size_t b = 0, e = s.size();
  while (b < e) {
    std::uint32_t cp = 0;
    std::size_t n = decode_at(s, b, cp);
    if (n == 0 || !is_space_cp(cp)) break;
    b += n;
  }
  while (e > b) {
    std::size_t n = space_before(s, e);
    if (n == 0) break;
    e -= n;
  }
  return s.substr(b, e - b);
}

bool is_valid_utf8(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    std::uint32_t cp = 0;
    std::size_t n = decode_at(s, i, cp);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  // Bytes of multi-byte characters are 0x80 or higher, so they pass unchanged.
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

}  // namespace talvenor
