/*
 * Checks how line breaks spoken in a raw transcript are carried over to the cleaned text, whose
 * wording may differ. The transfer lines up the words of both texts, puts each spoken break where
 * it was said and flattens the cleaned text's own breaks. The remaining tests cover the pieces
 * around it: finding breaks, splitting into words, flattening, and removing markers at the start.
 */
#include "text/layout_transfer.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "text/line_markers.h"

namespace talvenor {
namespace {

TEST(TransferSpokenLayout, Table) {
  struct Case {
    std::string text, transcript, out;
  };
  // Neighbouring commands add up: "new line" and "new paragraph" between the same two words give
  // {line:3}. The words are compared in a normalised form, so the transcript's "u" matches "you"
  // and the break still lands before "later". A transcript that is nothing but a command puts its
  // break at the end of the text.
  const std::vector<Case> cases = {
      {"Dear John, thanks for the update.", "dear john new paragraph thanks for the update",
       "Dear John,{line:2}thanks for the update."},
      // The cleaned text's own breaks go; the spoken one is put where it was said.
      {"Dear John,\nthanks for the update.{line:1}Bye now", "dear john new paragraph thanks for the update bye now",
       "Dear John,{line:2}thanks for the update. Bye now"},
      // A command the cleaned text still holds is replaced by the spoken break in the same place.
      {"Hello new line world", "hello new paragraph world", "Hello {line:2}world"},
      {"Hello there", "new line hello there", "{line:1}Hello there"},
      {"Thanks for everything.", "thanks for everything new paragraph", "Thanks for everything.{line:2}"},
      {"one two", "one new line new paragraph two", "one{line:3}two"},
      {"Hello world", "new paragraph", "Hello world{line:2}"},
      {"I will call you later", "i will call u new line later", "I will call you{line:1}later"},
      {"Line one\nline two {line:2} end", "line one line two end", "Line one line two end"},
      {"Ça va? Très bien", "ça va new line très bien", "Ça va?{line:1}Très bien"},
      // Words between two of the cleaned text's own breaks are never dropped.
      {"alpha new line beta new line gamma", "new paragraph", "alpha {line:1}beta {line:2}gamma"},
      {"", "new line", "{line:1}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.transcript);
    EXPECT_EQ(transfer_spoken_layout(c.text, c.transcript), c.out);
  }
}

// Builds numbered words, so words(2, "w") is "w0 w1". No word repeats, which leaves the alignment
// a single way to match them.
std::string words(std::size_t count, const std::string& word) {
  std::string s;
  for (std::size_t i = 0; i < count; ++i) s += (i ? " " : "") + word + std::to_string(i);
  return s;
}

TEST(TransferSpokenLayout, AlignsUpToTheSizeLimitAndGivesUpBeyondIt) {
  // 1,000 x 1,000 words is the largest alignment: the spoken break lands after the 500th word.
  const std::string cleaned = words(500, "w") + " new line " + words(500, "v");
  const std::string at_limit = words(500, "w") + " new paragraph " + words(500, "v");
  EXPECT_EQ(transfer_spoken_layout(cleaned, at_limit), words(500, "w") + " {line:2}" + words(500, "v"));
  // One transcript word more and the transfer keeps only the cleaned text's own commands.
  const std::string beyond = at_limit + " extra";
  // The {line:1} stems from the "new line" inside the cleaned text; had the alignment run, the
  // spoken paragraph would have put {line:2} there.
  EXPECT_EQ(transfer_spoken_layout(cleaned, beyond), words(500, "w") + " {line:1}" + words(500, "v"));
}

TEST(FlattenLineLayout, Table) {
  struct Case {
    std::string in, out;
  };
  // Any run of blanks, breaks and markers shrinks to one space, and none is left at either end.
  // No-break and em spaces count as blanks, but a marker without a number is ordinary text.
  const std::vector<Case> cases = {
      {"", ""},
      {"   ", ""},
      {"a{line:2}b", "a b"},
      {"  a\t\tb\r\nc  ", "a b c"},
      {"x { line : 3 } y", "x y"},
      {"a\u00a0\u2003b", "a b"},
      {"{line:} x", "{line:} x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(flatten_line_layout(c.in), c.out);
  }
}

TEST(StripLeadingLineMarkers, Table) {
  struct Case {
    std::string in, out;
  };
  // Only the run of markers at the start goes, with the blanks around it. Real newlines at the
  // start and markers further on are kept.
  const std::vector<Case> cases = {
      {"", ""},
      {"  {line:2} {line:1}\tHello{line:1}x", "Hello{line:1}x"},
      {"\nHello\nthere", "Hello\nthere"},
      {"Hello {line:1}", "Hello {line:1}"},
      {"{line:} x", "{line:} x"},
      {"{line:1}", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(strip_leading_line_markers(c.in), c.out);
  }
}

TEST(LineSpans, Table) {
  // Each span holds a start, an end and a number of breaks, in byte offsets with the end excluded.
  // Two newlines in a row form one span of 2, a carriage return stays outside its span, {line:99}
  // is held to 21, and {line} is no break.
  EXPECT_EQ(line_spans("a\n\nb{line:3}c\r\nd{line:99}{line}"),
            (std::vector<LineBreakSpan>{{1, 3, 2}, {4, 12, 3}, {14, 15, 1}, {16, 25, 21}}));
  EXPECT_TRUE(line_spans("no breaks\r here").empty());
}

TEST(WordTokens, Table) {
  struct Case {
    std::string in;
    std::vector<WordToken> tokens;
  };
  // Offsets point into the original text while the word is lower-cased and spelled out: "ur" at 8
  // to 10 becomes "your". They count bytes, so "Straße" runs from 14 to 21, seven bytes for six
  // letters. An apostrophe inside a word belongs to it, one in front does not, and markers yield
  // no words.
  const std::vector<Case> cases = {
      {"", {}},
      {"It's U, ur bc tho!", {{0, 4, "it's"}, {5, 6, "you"}, {8, 10, "your"}, {11, 13, "because"}, {14, 17, "though"}}},
      {"'tis x{line:2}Straße", {{1, 4, "tis"}, {5, 6, "x"}, {14, 21, "straße"}}},
      {"ĆWIR 42x ½", {{0, 5, "ćwir"}, {6, 9, "42x"}, {10, 12, "½"}}},
      {"{line:1}", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(word_tokens(c.in), c.tokens);
  }
}

}  // namespace
}  // namespace talvenor
