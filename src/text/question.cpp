/*
 * Decides by plain substring search whether a transcript asks something. The text is trimmed and
 * lower-cased once, then a question mark, a time phrase or an opener found anywhere settles it;
 * empty text is no question.
 */
#include "text/question.h"

#include <array>
#include <string>

#include "text/unicode_text.h"

namespace talvenor {

namespace {

constexpr std::array<std::string_view, 10> kTimePhrases{
    "current time", "current date", "current date and time", "what time",        "what date",
    "what's the time", "what is the time", "time is it",       "give me the time", "tell me the time",
};

// Entries must be lower case to match. A trailing space requires something after the word: since
// the input is trimmed, "why" alone does not match.
constexpr std::array<std::string_view, 20> kQuestionOpeners{
    "what ",         "when ",         "where ",       "who ",     "why ",
    "how ",          "which ",        "tell me",      "give me ", "give me the time",
    "give me the current time", "current time", "current date", "current date and time", "what's",
    "whats",         "what is",       "what time",    "what date", "what day",
};

}  // namespace

bool is_question(std::string_view input) {
  const std::string lower = text::unicode_lower(text::trim(input));
  if (lower.empty()) return false;
  if (lower.find('?') != std::string::npos) return true;
  auto contains = [&](std::string_view p) { return lower.find(p) != std::string::npos; };
  for (std::string_view p : kTimePhrases) {
    if (contains(p)) return true;
  }
  for (std::string_view p : kQuestionOpeners) {
    if (contains(p)) return true;
  }
  return false;
}

}  // namespace talvenor
