#pragma once
#include <string>
#include <string_view>

namespace talvenor {

// Removes Unicode white space (the White_Space property) from both ends of UTF-8 text.
std::string_view trim_unicode(std::string_view text);
inline std::string trimmed(std::string_view text) { return std::string(trim_unicode(text)); }
// True when the bytes are well-formed UTF-8.
bool is_valid_utf8(std::string_view bytes);
// Lower-cases ASCII letters only.
std::string ascii_lower(std::string_view text);

}  // namespace talvenor
