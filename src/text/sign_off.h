#pragma once
// Sign-off layout: "best regards john" becomes "Best regards,{line:1}John" (closing phrase and name on two
// lines), with the case set by the target application's tone.
#include <string>
#include <string_view>
#include <utility>

namespace talvenor {

// Lays out every closing phrase followed by a name of two or more letters. `formal`: capital initials and a
// capital after every line marker; otherwise the whole text is lower-cased.
std::string format_sign_off(std::string_view text, bool formal);

// Upper-cases the first ASCII lower-case letter after every line marker (white space in between allowed).
std::string capitalize_after_line_marker(std::string_view text);

// Splits a text that is still arriving before the earliest closing phrase that may still become a sign-off.
// Returns (body, tail); body + tail == text, tail empty when there is none.
std::pair<std::string, std::string> find_sign_off(std::string_view text);

}  // namespace talvenor
