/*
 * Checks the {line:n} markers that stand for n line breaks inside a text. Spoken phrases such as
 * "new line" are first written as markers, the parser reads a single marker at the start of a
 * string, and rendering turns markers into real newlines, converting spoken phrases on the way.
 */
#include "text/line_markers.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace talvenor {
namespace {

TEST(ApplySpokenLayoutCommands, Table) {
  struct Case {
    std::string in, out;
  };
  // A request for n lines gives n + 1 breaks, up to 21: two blank lines make {line:3}, while both
  // twenty and 25 make {line:21}. A number too long to read leaves the phrase as it was. Repeating
  // the same command has no further effect, but different ones stand side by side. A full stop,
  // colon or semicolon after a command is swallowed with it; an exclamation mark is not.
  const std::vector<Case> cases = {
      {"", ""},
      {"Hello new line world", "Hello {line:1}world"},
      {"new paragraph new paragraph", "{line:2}"},
      {"a new line new paragraph b", "a {line:1}{line:2}b"},
      {"a{line:1} new line b", "a{line:1}b"},
      {"x{line:2}new line y", "x{line:2}{line:1}y"},
      {"Hello new line. World", "Hello {line:1} World"},
      {"Hello new line! World", "Hello {line:1}! World"},
      {"Next paragraph: next line; done", "{line:2} {line:1} done"},
      {"renewline newlines newline", "renewline newlines {line:1}"},
      {"New Line and NEW LINE", "{line:1}and {line:1}"},
      {"leave a line", "{line:2}"},
      {"Please leave a line. Thanks", "Please {line:2} Thanks"},
      {"insert one blank line", "{line:2}"},
      {"insert three blank lines", "{line:4}"},
      {"insert 2 blank lines", "{line:3}"},
      {"skip twenty lines", "{line:21}"},
      {"insert 25 lines", "{line:21}"},
      {"insert 0 lines", "{line:1}"},
      {"leave seventeen lines", "{line:18}"},
      {"insert 123456789012345678901 lines", "insert 123456789012345678901 lines"},
      {"insert two", "insert two"},
      {"insert 2lines", "insert 2lines"},
      {"unleave a line", "unleave a line"},
      {"x { line : 50 } y", "x { line : 50 } y"},
      {"Café new line über", "Café {line:1}über"},
      {"a\u00a0new\u3000line\u00a0b", "a\u00a0{line:1}b"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(apply_spoken_layout_commands(c.in), c.out);
  }
}

TEST(ParseLineMarker, Table) {
  struct Case {
    std::string in;
    // The number of breaks, then the bytes the marker takes up.
    std::optional<std::pair<std::uint64_t, std::size_t>> marker;
  };
  // The count is held between 1 and 21, so 0 reads as 1. The largest 64-bit value still parses,
  // and one more is no marker at all. The no-break space takes two bytes, which makes that marker
  // 10 long.
  const std::vector<Case> cases = {
      {"{line:2}", {{2, 8}}},
      {"{line:3}abc", {{3, 8}}},
      {"{ line : 50 }", {{21, 13}}},
      {"{line:0}", {{1, 8}}},
      {"{line:18446744073709551615}", {{21, 27}}},
      {"{\u00a0line:3}", {{3, 10}}},
      {"{line:18446744073709551616}", std::nullopt},
      {"{line:}", std::nullopt},
      {"{LINE:2}", std::nullopt},
      {"{line:2", std::nullopt},
      {"{line 2}", std::nullopt},
      {"line:2}", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    const auto got = parse_line_marker(c.in);
    // An ASSERT, because the comparisons below read c.marker and may do so only when both sides
    // hold a value.
    ASSERT_EQ(got.has_value(), c.marker.has_value());
    if (got) {
      EXPECT_EQ(got->count, c.marker->first);
      EXPECT_EQ(got->length, c.marker->second);
    }
  }
}

TEST(RenderLineMarkers, Table) {
  struct Case {
    std::string in, out;
  };
  // Blanks after a break are dropped and those before it stay, for markers and real newlines
  // alike. A line ending that follows a marker is not absorbed: it remains as a further break.
  const std::vector<Case> cases = {
      {"", ""},
      {"Hello new line world", "Hello \nworld"},
      {"a{line:2}   b", "a\n\nb"},
      {"{line:1}start", "\nstart"},
      {"end{line:1}", "end\n"},
      {"{ line : 50 }", std::string(21, '\n')},
      {"{line:}x {LINE:1}", "{line:}x {LINE:1}"},
      {"a \n \u00a0b", "a \nb"},
      {"a{line:1}\r\nb", "a\n\r\nb"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(render_line_markers(c.in), c.out);
  }
}

}  // namespace
}  // namespace talvenor
