/*
 * Checks the guess whether an utterance asks for something, which goes by words and phrases and
 * needs no question mark.
 */
#include "text/question.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace talvenor {
namespace {

TEST(IsQuestion, Table) {
  struct Case {
    std::string text;
    bool question;
  };
  // Matches may lie inside longer words, as in "somewhat". A lone "which" is not enough, and
  // "what's" counts only with the straight apostrophe.
  const std::vector<Case> cases = {
      {"", false},
      {"   \n", false},
      {"What time is it", true},
      {"She said \"really?\" and left", true},
      {"Remind me at noon", false},
      {"I feel somewhat tired", true},
      {"whatsoever", true},
      {"Set a timer and show me how it works", true},
      {"  WHICH one  ", true},
      {"which", false},
      {"Give me the time", true},
      {"tell me a joke", true},
      {"What's up", true},
      {"what\u2019s up", false},
      {"time is it", true},
      {"Set a timer for ten minutes", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(is_question(c.text), c.question);
  }
}

}  // namespace
}  // namespace talvenor
