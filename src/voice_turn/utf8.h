#pragma once
// UTF-8 reading for the typing and clipboard helpers: malformed bytes read as U+FFFD one byte at a time.
#include <cstddef>
#include <string>
#include <string_view>

namespace talvenor::utf8 {

struct Decoded {
  char32_t cp;
  std::size_t len;  // bytes taken (1 to 4)
};

// The scalar value starting at byte `pos` (pos < s.size()).
Decoded decode_at(std::string_view s, std::size_t pos);
// The scalar value ending right before byte `end` (end > 0).
Decoded decode_before(std::string_view s, std::size_t end);
void append(std::string& out, char32_t cp);

}  // namespace talvenor::utf8
