/*
 * Covers the two text helpers, last_words and limit_clipboard_text, then reads and writes through
 * the clipboard set by install_clipboard, both directly and by way of the IPC command. That
 * clipboard is global, so each test that installs one removes it at its end.
 */
#include <gtest/gtest.h>

#include "commands/dispatcher.h"
#include "fakes/fake_app.h"
#include "fakes/fake_keyboard.h"
#include "output/clipboard_text.h"

namespace talvenor {
namespace {

TEST(LastWords, KeepsTheLastWordsJoinedBySingleSpaces) {
  // U+3000 and U+00A0 separate words too: the fifth text splits into three words, of which the
  // last two are kept.
  struct Case {
    const char* text;
    std::size_t n;
    const char* out;
  } cases[] = {
      {"one two  three", 2, "two three"},
      {"one two  three", 5, "one two three"},
      {"   \t\n ", 3, ""},
      {"", 3, ""},
      {"\u3000日本\u00a0語\n end ", 2, "語 end"},
      {"a b c", 0, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(last_words(c.text, c.n), c.out) << c.text << " / " << c.n;
}

TEST(LimitClipboardText, StopsAtNulAndAtTheUnitLimit) {
  // The limit counts UTF-16 units: the emoji takes two, so "ab😀" needs 4. A half pair and an
  // invalid byte each become U+FFFD.
  struct Case {
    std::string text;
    std::size_t limit;
    std::string out;
  } cases[] = {
      {std::string("ab\0cd", 5), 10, "ab"},
      {"ab😀", 4, "ab😀"},
      {"ab😀", 3, "ab\uFFFD"},  // the pair cut in half
      {"abc", 2, "ab"},
      {"a\xff" "b", 10, "a\uFFFDb"},
  };
  for (const auto& c : cases) EXPECT_EQ(limit_clipboard_text(c.text, c.limit), c.out);
}

TEST(ClipboardText, ReadAndWriteThroughTheInstalledClipboard) {
  install_clipboard(nullptr);
  EXPECT_FALSE(read_clipboard_text());
  EXPECT_FALSE(set_clipboard_text("x"));

  auto fake = std::make_shared<testing::FakeClipboard>();
  install_clipboard(fake);
  EXPECT_FALSE(read_clipboard_text());  // e.g. only an image on it
  EXPECT_TRUE(set_clipboard_text("Héllo ✓"));
  EXPECT_EQ(read_clipboard_text(), "Héllo ✓");
  install_clipboard(nullptr);
}

TEST(WriteClipboardTextCommand, RepliesNullOrTheFailureText) {
  auto fake = std::make_shared<testing::FakeClipboard>();
  install_clipboard(fake);
  testing::FakeApp app;
  // The reply is read right after the dispatch, so the command must answer before
  // dispatch_ipc_command returns.
  auto call = [&](json args) {
    std::optional<Reply> reply;
    CommandCall c{"write_clipboard_text", std::move(args), false, &app, "main", [&](Reply r) { reply = std::move(r); }};
    EXPECT_TRUE(dispatch_ipc_command(c));
    return *reply;
  };
  Reply r = call({{"text", "日本 😀"}});
  EXPECT_EQ(r.kind, Reply::Kind::Value);
  EXPECT_TRUE(r.value.is_null());
  EXPECT_EQ(fake->text, "日本 😀");

  // Empty text is a valid write that empties the clipboard; only a missing key is an error.
  r = call({{"text", ""}});
  EXPECT_TRUE(r.value.is_null());
  EXPECT_EQ(fake->text, "");

  r = call(json::object());
  EXPECT_EQ(r.kind, Reply::Kind::Failure);
  EXPECT_EQ(r.error, "invalid args `text` for command `write_clipboard_text`: command write_clipboard_text missing "
                     "required key text");

  fake->fail_writes = true;
  r = call({{"text", "x"}});
  EXPECT_EQ(r.kind, Reply::Kind::Failure);
  EXPECT_EQ(r.error, "clipboard write failed");
  install_clipboard(nullptr);
}

}  // namespace
}  // namespace talvenor
