/*
 * Checks the handling of closings such as "best regards" in dictated messages. One function
 * rewrites a closing and the name after it onto two lines in a formal or informal style, one
 * capitalises the letter after a line marker, and one splits a text into its body and a closing at
 * the very end.
 */
#include "text/sign_off.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "text/line_markers.h"

namespace talvenor {
namespace {

TEST(FormatSignOff, Table) {
  struct Case {
    std::string in;
    bool formal;
    std::string out;
  };
  // The formal style capitalises the closing and the name; the informal one lower-cases the entire
  // text, accented letters included. Whatever follows the closing is taken as the name, so "thank
  // you for your help" is split too. With no name, or just a single letter, the text is left as it
  // is.
  const std::vector<Case> cases = {
      {"", true, ""},
      {"best regards john", true, "Best regards,{line:1}John"},
      {"Thanks. Best regards john", false, "thanks. best regards,{line:1}john"},
      {"ÉCOLE best regards JOHN", false, "école best regards,{line:1}john"},
      {"BEST REGARDS, MARY-ANNE", true, "Best regards,{line:1}Mary-anne"},
      {"yours sincerely, jane doe", true, "Yours sincerely,{line:1}Jane doe"},
      {"Hi\tthank you\tbob", true, "Hi\tThank you,{line:1}Bob"},
      {"thank you for your help", true, "Thank you,{line:1}For your help"},
      // Whole words only: no name is cut out of a longer word.
      {"thank yourself", true, "thank yourself"},
      {"xbest regards john", true, "xbest regards john"},
      {"see you, best regards", true, "see you, best regards"},
      {"best regards ,  ", true, "best regards ,  "},
      {"thank you J", true, "thank you J"},
      {"best regards,\nJohn", true, "best regards,\nJohn"},
      {"Best regards,{line:1}John", true, "Best regards,{line:1}John"},
      {"a{line:1} hello", true, "a{line:1} Hello"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    const std::string once = format_sign_off(c.in, c.formal);
    EXPECT_EQ(once, c.out);
    // The result holds the closing, a comma and a marker, and must not be taken for an unformatted
    // closing on a second pass.
    EXPECT_EQ(format_sign_off(once, c.formal), once) << "formatting twice changes nothing more";
  }
  EXPECT_EQ(render_line_markers(format_sign_off("best regards john", true)), "Best regards,\nJohn");
}

TEST(CapitalizeAfterLineMarker, Table) {
  struct Case {
    std::string in, out;
  };
  // Blanks, newlines and further markers are skipped to reach the first character, and only an
  // unaccented letter there is changed: "élan" stays, and a digit ends the search, so "1 apple"
  // keeps its small a.
  const std::vector<Case> cases = {
      {"", ""},
      {"a{line:1}b", "a{line:1}B"},
      {"{line:2}  hello world", "{line:2}  Hello world"},
      {"{line:1}\n x", "{line:1}\n X"},
      {"{line:1}{line:1}a", "{line:1}{line:1}A"},
      {"{line:1}1 apple", "{line:1}1 apple"},
      {"{line:1}élan", "{line:1}élan"},
      {"{line}x {LINE:1}y", "{line}x {LINE:1}y"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(capitalize_after_line_marker(c.in), c.out);
  }
}

TEST(FindSignOff, Table) {
  struct Case {
    std::string in, body, tail;
  };
  // Body and tail joined give the input back, and an empty tail means no closing was found. The
  // closing must reach the end of the text with at most one plain word as the name, so a second
  // name, a final full stop or a 24-letter word rules it out. Two closings in a row belong to one
  // tail that starts at the first.
  const std::vector<Case> cases = {
      {"", "", ""},
      {"Thanks again. Best regards, John", "Thanks again. ", "Best regards, John"},
      {"Thanks again. Best regards, John Smith", "Thanks again. Best regards, John Smith", ""},
      {"Thanks again. Best regards, John.", "Thanks again. Best regards, John.", ""},
      {"That was great thank you so much", "That was great thank you so much", ""},
      {"That was great thank you", "That was great ", "thank you"},
      {"See you. Best regards", "See you. ", "Best regards"},
      {"Ok best regards, - thank you", "Ok ", "best regards, - thank you"},
      {"Please thank yourself", "Please thank yourself", ""},
      {"Kind regards, Abcdefghijklmnopqrstuvwx", "Kind regards, Abcdefghijklmnopqrstuvwx", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    const auto [body, tail] = find_sign_off(c.in);
    EXPECT_EQ(body, c.body);
    EXPECT_EQ(tail, c.tail);
  }
}

}  // namespace
}  // namespace talvenor
