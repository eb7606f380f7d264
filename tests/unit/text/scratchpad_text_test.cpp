// The scratchpad as plain text: pages, drawing labels placed among the lines, tags and entities.
#include "text/scratchpad_text.h"

#include <gtest/gtest.h>

namespace talvenor::text {
namespace {

std::string ink(double x, double y, const std::string& caption) {
  return "<div class=\"sp-ink-slot\" data-sp-ink=\"2|d1|900|" + std::to_string(x) + "|" + std::to_string(y) +
         "|120|80|" + caption + "|s\"></div>";
}

TEST(ScratchpadPlainText, CasesOfTheTable) {
  struct Case {
    std::string stored;
    std::optional<std::string> expected;
  } cases[] = {
      {"<div>Buy milk</div><div><br></div><div>Call Ann</div>", "Buy milk\nCall Ann"},
      {"a &lt; b &amp; c", "a < b & c"},
      // Each entity is read once: the user's own "&lt;" and "&nbsp;" stay as typed.
      {"a &amp;lt; b &amp;nbsp; &amp;amp;", "a &lt; b &nbsp; &amp;"},
      {"Einkauf: &lt;b&gt;Brot&lt;/b&gt; &amp; Äpfel, 3 &lt; 5<div>&lt;</div><div>\"so\" 'oder'</div>",
       "Einkauf: <b>Brot</b> & Äpfel, 3 < 5\n<\n\"so\" 'oder'"},
      {"x&nbsp;y &gt; &quot;z&quot; &#39;", "x y > \"z\" &#39;"},
      {"<div>Plan</div>" + ink(100, 20, "arrow"), "Plan [arrow]"},
      {"<div>Plan</div>" + ink(0, 18, "arrow"), "[arrow] Plan"},
      {"<div>Plan</div>" + ink(0, 60, "arrow"), "Plan\n[arrow]"},
      {"<div>Plan</div>" + ink(0, 20, ""), "Plan [untitled]"},
      {"<div>Plan</div>" + ink(0, 20, "caf%C3%A9%20au%20lait"), "Plan [café au lait]"},
      {"<div>Plan</div><div data-sp-ink=\"2|d1|900|bad|20|1|1|x|s\"></div>", "Plan"},
      {"<div>Plan</div><div data-sp-ink=\"2|d1|900|3\"></div>", "Plan"},
      // The older JSON record, attribute-escaped by percent-encoding.
      {"<div>Plan</div><div data-sp-ink=\"%7B%22x%22%3A5%2C%22y%22%3A18%2C%22caption%22%3A%22box%22%7D\"></div>",
       "Plan [box]"},
      {"<div>Plan</div><div data-sp-ink=\"%7B%22x%22%3A5%2C%22y%22%3A18%7D\"></div>", "Plan [untitled]"},
      // A marker without its closing quote ends the scan; the rest stays as text.
      {"<div>a</div><div data-sp-ink=\"2|x", "a"},
      {R"({"v":1,"i":5,"pages":[{"html":"<div>one</div>"},{"html":"<div>two</div>"},{"html":"<div>three</div>"}]})",
       "three"},
      {R"({"v":1,"i":1,"pages":[{"html":"<div>one</div>"},{"html":"<div>two</div>"}]})", "two"},
      {R"({"v":1,"i":-1,"pages":[{"html":"<div>one</div>"},{"html":"<div>two</div>"}]})", "one"},
      {R"({"v":2,"i":0,"pages":[{"html":"x"}]})", R"({"v":2,"i":0,"pages":[{"html":"x"}]})"},
      {R"({"v":1,"i":0,"pages":[]})", R"({"v":1,"i":0,"pages":[]})"},
      {"one<br>two<BR >three</P>four</li>five</Div>six<span>seven</span>", "one\ntwo\nthree\nfour\nfive\nsixseven"},
      // A first line of bare text keeps its own line before the blocks after it; nested blocks add none.
      {"Plan <b>it</b><div>Buy</div><DIV><div>Call</div></DIV>x<ul><li>a</li></ul>y<hr>z<p>w</p>",
       "Plan it\nBuy\nCall\nx\na\ny\nz\nw"},
      {"<div>\xC2\xA0 spaced \xC2\xA0</div>", "spaced"},
      {"line1\r\nline2", "line1\nline2"},
      {"   ", std::nullopt},
      {"<div><br></div><div></div>", std::nullopt},
      {R"({"v":1,"i":0,"pages":[{"html":""}]})", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(scratchpad_plain_text(c.stored), c.expected) << c.stored;
}

TEST(ScratchpadPlainText, RowsGroupItemsCloserThanTheReach) {
  // Line 0 at 18, line 1 at 49; a drawing at 39 is within 22 of line 0's row start, one at 41 is not.
  EXPECT_EQ(scratchpad_plain_text("<div>a</div><div>b</div>" + ink(50, 39, "near")), "a [near]\nb");
  EXPECT_EQ(scratchpad_plain_text("<div>a</div><div>b</div>" + ink(50, 41, "far")), "a\nb [far]");
}

TEST(DecodeInkCaption, PercentEscapes) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"50%", "50%"},   {"caf%C3%A9", "café"}, {"%ZZ", "%ZZ"},   {"%4a%4B", "JK"},
      {"%C3", "%C3"},   {"%FF%FE", "%FF%FE"},  {"a%2", "a%2"},   {"", ""},
      {"%ED%A0%80", "%ED%A0%80"},  // an encoded surrogate is not valid UTF-8
  };
  for (const auto& c : cases) EXPECT_EQ(decode_ink_caption(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace talvenor::text
