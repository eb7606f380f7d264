#pragma once
// UTF-8 reading for the typing and clipboard helpers: the same decoder as the dictation text rules
// (malformed bytes read as U+FFFD one byte at a time), under the short names these callers use.
#include <string>

#include "text/unicode_text.h"

namespace talvenor::utf8 {

using text::Decoded;
// The scalar value starting at byte `pos` (pos < s.size()).
using text::decode_at;
// The scalar value ending right before byte `end` (end > 0).
using text::decode_before;

inline void append(std::string& out, char32_t cp) { text::append_utf8(out, cp); }

}  // namespace talvenor::utf8
