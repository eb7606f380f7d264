/*
 * Checks how text around the user's focus is read and then stored for a voice turn. The fixture
 * swaps the accessibility, clipboard, foreground and keyboard services for fakes; a test scripts
 * the focused element, calls a capture function and compares the result. Selected text comes from
 * the accessibility selection, else from the whole box, else from the PRIMARY selection or a
 * simulated Ctrl+C. Results reach AudioState only while the generation matches and the utterance
 * is active. The services are shared by the whole process, so whatever a test installs it has to
 * remove, and tests with worker threads poll or sleep before they check.
 */
#include "context/context_capture.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <thread>

#include <fmt/format.h>

#include "capture/capture_state.h"
#include "capture/recording.h"
#include "capture/voice_turn_port.h"
#include "fakes/fake_accessibility.h"
#include "fakes/fake_app.h"
#include "fakes/fake_keyboard.h"
#include "text/utf8.h"

namespace talvenor {
namespace {

using namespace std::chrono_literals;
using testing::FakeAccessibility;
using testing::FakeClipboard;
using testing::FakeForeground;
using testing::FakeKeyboard;
using testing::ScriptedElement;

// Scripted carets and selection ranges count code points, not bytes, so 60 two-byte letters put
// the end of the text at 60. The loop steps by the decoded byte length to stay on character
// boundaries.
std::u32string u32(std::string_view s) {
  std::u32string out;
  for (std::size_t pos = 0; pos < s.size();) {
    const auto d = utf8::decode_at(s, pos);
    out.push_back(d.cp);
    pos += d.len;
  }
  return out;
}
std::string repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}
// The upper bound is excluded: words(300, 800) holds 500 words, w300 to w799.
std::string words(int from, int to) {  // "w<from> ... w<to-1>"
  std::string out;
  for (int i = from; i < to; ++i) out += (out.empty() ? "" : " ") + fmt::format("w{}", i);
  return out;
}

// A keyboard whose Ctrl+C puts `copies` (when set) on the clipboard, as a focused application would.
class CopyingKeyboard : public FakeKeyboard {
 public:
  // Keeps a pointer to the optional rather than its value, so a test can change what the next copy
  // yields after the keyboard exists. The optional must outlive the keyboard.
  CopyingKeyboard(std::shared_ptr<FakeClipboard> c, std::optional<std::string>* copies) : clip_(c), copies_(copies) {}
  void send_keys(std::span<const KeyEvent> events) override {
    FakeKeyboard::send_keys(events);
    for (const auto& e : events) {
      if (e.key != Key::C || !e.down) continue;
      // Has to be read before set_text, which would overwrite the marker that the capture left on
      // the clipboard. With copies empty the clipboard stays as it was, like Ctrl+C with nothing
      // selected.
      seen = clip_->read_text();
      if (*copies_) clip_->set_text(**copies_);
    }
  }
  std::optional<std::string> seen;  // what the clipboard held when C went down

 private:
  std::shared_ptr<FakeClipboard> clip_;
  std::optional<std::string>* copies_;
};

// Holds the fakes by shared_ptr, so a test can go on changing them after SetUp has handed them to
// the installed services.
class ContextCaptureTest : public ::testing::Test {
 protected:
  void SetUp() override {
    install_accessibility_source(ax);
    install_clipboard(clip);
    install_foreground_source(fg);
    // The number 4242 ties this window to the PRIMARY selection: tests that set primary_owner to
    // the same number make the selection belong to the foreground application, and 777 makes it
    // foreign.
    fg->window = ForegroundWindow{"Notes", "gedit", "/usr/bin/gedit", 4242, false, "Gedit"};
    // The caller owns the new keyboard, and the fixture keeps only a raw pointer, taken before the
    // move. Reading the log or seen through it requires that the receiver still holds the object.
    install_keyboard_factory([this]() -> Result<std::unique_ptr<KeyboardSynth>> {
      auto k = std::make_unique<CopyingKeyboard>(clip, &copies);
      keyboard = k.get();
      return std::unique_ptr<KeyboardSynth>(std::move(k));
    });
    // A reference to the shared timings, not a copy: the zero waits apply to the code under test,
    // and TearDown must write the defaults back.
    auto& t = context_capture_timings();
    t.pre_copy = 0ms;
    t.post_copy = 0ms;
    flags::recording_in_progress = false;
  }
  // The keyboard factory captures this, so it has to be removed before the fixture is destroyed.
  // The recording flag is cleared too, since some tests end with it set.
  void TearDown() override {
    install_accessibility_source(nullptr);
    install_clipboard(nullptr);
    install_foreground_source(nullptr);
    install_keyboard_factory(nullptr);
    context_capture_timings() = ContextCaptureTimings{};
    flags::recording_in_progress = false;
  }
  // The keyboard is created on demand, so a null pointer means that nobody asked for one and
  // counts as no keystrokes.
  std::vector<std::string> keys() { return keyboard ? keyboard->log : std::vector<std::string>{}; }

  std::shared_ptr<FakeAccessibility> ax = std::make_shared<FakeAccessibility>();
  std::shared_ptr<FakeClipboard> clip = std::make_shared<FakeClipboard>();
  std::shared_ptr<FakeForeground> fg = std::make_shared<FakeForeground>();
  std::optional<std::string> copies;
  CopyingKeyboard* keyboard = nullptr;
};

TEST_F(ContextCaptureTest, CaretLineRules) {
  const std::string eighty = repeat("abcdefghij", 8);
  // The element's values are role, text interface, editable, password, text, caret and selections.
  // The result is the caret's line up to the caret, cut to its last 50 characters. In the
  // 80-character row the caret is 2 + 80 = 82, and substr(30) leaves 50. A line that is blank
  // before the caret gives a newline, an empty editable box gives an empty string, and an
  // unreadable element gives nullopt.
  struct Case {
    const char* name;
    std::optional<ScriptedElement> element;
    std::optional<std::string> expected;
  } cases[] = {
      {"empty box", ScriptedElement{"text", true, true, false, U"", 0, {}}, ""},
      {"start of the document", ScriptedElement{"text", true, true, false, U"hello", 0, {}}, "\n"},
      {"start of a line", ScriptedElement{"text", true, true, false, U"one\ntwo", 4, {}}, "\n"},
      {"after spaces only", ScriptedElement{"text", true, true, false, U"one\n   \t", 8, {}}, "\n"},
      {"read-only empty text", ScriptedElement{"label", true, false, false, U"", 0, {}}, "\n"},
      {"only its own line", ScriptedElement{"text", true, true, false, U"first line\nsecond", 17, {}}, "second"},
      {"carriage returns", ScriptedElement{"text", true, true, false, U"a\r\nbc", 5, {}}, "bc"},
      {"caret inside the line", ScriptedElement{"text", true, true, false, U"hello world", 5, {}}, "hello"},
      {"80 characters", ScriptedElement{"text", true, true, false, u32("x\n" + eighty), 82, {}},
       eighty.substr(30)},
      {"50 characters of two bytes", ScriptedElement{"text", true, true, false, u32(repeat("é", 60)), 60, {}},
       repeat("é", 50)},
      {"a line longer than the read window",
       ScriptedElement{"text", true, true, false, u32(repeat("y", 5000)), 5000, {}}, repeat("y", 50)},
      {"no text interface", ScriptedElement{"push button", false, false, false, U"", -1, {}}, std::nullopt},
      {"no caret", ScriptedElement{"text", true, false, false, U"abc", -1, {}}, std::nullopt},
      {"password field", ScriptedElement{"password text", true, true, true, U"hunter2", 7, {}}, std::nullopt},
      {"nothing focused", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    ax->set(c.element);
    EXPECT_EQ(focused_textbox_text(), c.expected) << c.name;
  }
  // Having no accessibility source at all is a normal state and gives the same answer as nothing
  // focused.
  install_accessibility_source(nullptr);
  EXPECT_EQ(focused_textbox_text(), std::nullopt);
}

TEST_F(ContextCaptureTest, SelectionOrderAndSources) {
  const std::string many = words(0, 800);
  // Ranges exclude their end: 4 to 16 in the first row covers "hello  world", whose double space
  // is then collapsed. The limit counts words and keeps the last ones, so 2 of "one two three"
  // gives "two three", and a request for 2000 still yields 500. The source label tells whether the
  // selection or the whole box was used.
  struct Case {
    const char* name;
    std::optional<ScriptedElement> element;
    std::size_t limit;
    std::optional<SelectionCapture> expected;
  } cases[] = {
      {"the selection", ScriptedElement{"text", true, true, false, U"say hello  world now", 0, {{4, 16}}}, 500,
       SelectionCapture{"hello world", "uia-selection"}},
      {"nothing selected: the whole box", ScriptedElement{"text", true, true, false, U"alpha\nbeta gamma", 3, {}},
       500, SelectionCapture{"alpha beta gamma", "uia-textbox"}},
      {"a blank selection: the whole box", ScriptedElement{"text", true, true, false, U"a   b", 0, {{1, 4}}}, 500,
       SelectionCapture{"a b", "uia-textbox"}},
      {"800 selected words keep the last 500", ScriptedElement{"text", true, true, false, u32(many), 0, {{0, (int)many.size()}}},
       500, SelectionCapture{words(300, 800), "uia-selection"}},
      {"the limit is capped at 500", ScriptedElement{"text", true, true, false, u32(many), 0, {}}, 2000,
       SelectionCapture{words(300, 800), "uia-textbox"}},
      {"a smaller limit", ScriptedElement{"text", true, true, false, U"one two three", 0, {{0, 13}}}, 2,
       SelectionCapture{"two three", "uia-selection"}},
  };
  for (const auto& c : cases) {
    ax->set(c.element);
    EXPECT_EQ(capture_selected_text(c.limit), c.expected) << c.name;
  }
  EXPECT_TRUE(keys().empty());  // no copy was needed
}

TEST_F(ContextCaptureTest, ALongTextIsTakenFromItsTailWithoutAPartWord) {
  // A text longer than the read window: its first (cut) word is not taken.
  std::string text = repeat("z", kWholeTextWindow) + " tail words";
  // The text is 11 characters longer than the window, so a read of the tail starts inside the run
  // of z. Three words are far below the limit of 500, so it is not the word limit that removes the
  // first one.
  ax->set(ScriptedElement{"text", true, true, false, u32(text), 0, {}});
  auto got = capture_selected_text(500);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->text, "tail words");
}

TEST_F(ContextCaptureTest, ClipboardRoundTrip) {
  // The process id is part of the marker. Putting the marker on the clipboard before the copy lets
  // the capture tell a copy that did nothing from one that delivered text.
  const std::string sentinel = fmt::format("__talvenor_sel_{}__", getpid());
  ax->set(std::nullopt);  // an application the accessibility service cannot read
  clip->text = "previous";
  copies = "copied  text\nhere";
  EXPECT_EQ(capture_selected_text(500), (SelectionCapture{"copied text here", "clipboard-selection"}));
  // The user's own clipboard text has to be back after the capture, with neither the marker nor
  // the copied text left behind.
  EXPECT_EQ(clip->text, "previous");
  EXPECT_EQ(keys(), (std::vector<std::string>{"keys Ctrl+ C+ C- Ctrl-"}));
  EXPECT_EQ(keyboard->seen, sentinel);

  // Every row here yields no selection, including a copy that equals the earlier text. The
  // clipboard must still be restored; if it held no text before, it ends as an empty string, so
  // the marker does not stay.
  struct Case {
    const char* name;
    std::optional<std::string> before, copied, after;
  } nothing[] = {
      {"the copy changed nothing", "previous", std::nullopt, "previous"},
      {"the same text as before", "same", "same", "same"},
      {"a blank copy", "previous", "  \n", "previous"},
      {"no text before: left empty", std::nullopt, std::nullopt, ""},
  };
  for (const auto& c : nothing) {
    clip->text = c.before;
    copies = c.copied;
    EXPECT_EQ(capture_selected_text(500), std::nullopt) << c.name;
    EXPECT_EQ(clip->text, c.after) << c.name;
  }
}

// In a terminal Ctrl+C interrupts the running program instead of copying, and an image could not
// be put back as text once the marker had replaced it. The unchanged "kept" and the empty key log
// show that the capture stops before it touches either.
TEST_F(ContextCaptureTest, NoKeystrokesWhenTheCopyIsNotSafe) {
  ax->set(std::nullopt);
  copies = "would be copied";
  struct Case {
    const char* name;
    bool recording;
    const char* window_class;
    bool non_text;
  } cases[] = {
      {"while recording", true, "Gedit", false},
      {"into a terminal", false, "Gnome-terminal", false},
      {"into xterm", false, "XTerm", false},
      {"an image on the clipboard", false, "Gedit", true},
  };
  for (const auto& c : cases) {
    flags::recording_in_progress = c.recording;
    // Dereferencing the optional window relies on SetUp having filled it.
    fg->window->window_class = c.window_class;
    clip->text = "kept";
    clip->non_text = c.non_text;
    EXPECT_EQ(capture_selected_text(500), std::nullopt) << c.name;
    EXPECT_EQ(clip->text, "kept") << c.name;
    EXPECT_TRUE(keys().empty()) << c.name;
  }
}

TEST_F(ContextCaptureTest, PrimarySelectionOfTheForegroundApplication) {
  ax->set(std::nullopt);
  // The flag also rules out the Ctrl+C route, so the foreign selection further down has nothing to
  // fall back on and must give nullopt.
  flags::recording_in_progress = true;  // the PRIMARY read sends no keystrokes: allowed while recording
  clip->primary = "  picked  words ";
  clip->primary_owner = 4242;
  EXPECT_EQ(capture_selected_text(500), (SelectionCapture{"picked words", "clipboard-selection"}));
  clip->primary_owner = 777;  // selected in another program: not what the user looks at
  EXPECT_EQ(capture_selected_text(500), std::nullopt);
  EXPECT_TRUE(keys().empty());
}

TEST_F(ContextCaptureTest, PasswordFieldsAreNeverRead) {
  // Each route is loaded with the password: the accessibility range, the PRIMARY selection with a
  // matching owner, and the simulated copy. A check missing on any one of them would return
  // "hunter2" instead of nullopt.
  ax->set(ScriptedElement{"password text", true, true, true, U"hunter2", 7, {{0, 7}}});
  clip->text = "kept";
  clip->primary = "hunter2";
  clip->primary_owner = 4242;
  copies = "hunter2";
  EXPECT_EQ(capture_selected_text(500), std::nullopt);
  EXPECT_EQ(focused_textbox_text(), std::nullopt);
  EXPECT_EQ(clip->text, "kept");
  EXPECT_TRUE(keys().empty());
}

TEST_F(ContextCaptureTest, IsFocusedTextbox) {
  // Either a text interface or being editable is enough: the label has only the first and the
  // combo box only the second. The push button has neither.
  struct Case {
    std::optional<ScriptedElement> e;
    bool expected;
  } cases[] = {
      {ScriptedElement{"text", true, true, false, U"", 0, {}}, true},
      {ScriptedElement{"label", true, false, false, U"x", 0, {}}, true},
      {ScriptedElement{"combo box", false, true, false, U"", -1, {}}, true},
      {ScriptedElement{"push button", false, false, false, U"", -1, {}}, false},
      {std::nullopt, false},
  };
  for (const auto& c : cases) {
    ax->set(c.e);
    EXPECT_EQ(is_focused_textbox(), c.expected) << (c.e ? c.e->role : "none");
  }
}

TEST_F(ContextCaptureTest, BoundedWaitsDropLateAnswers) {
  ax->set(ScriptedElement{"text", true, true, false, U"abc", 3, {{0, 3}}});
  EXPECT_EQ(wait_for_textbox_context(2s), "abc");
  EXPECT_EQ(wait_for_selection(2s, 500), (SelectionCapture{"abc", "uia-selection"}));
  // The answer now takes 300ms against a bound of 20ms, so both waits must give up and return
  // nullopt, although the same element was read correctly just before.
  ax->delay = 300ms;
  EXPECT_EQ(wait_for_textbox_context(20ms), std::nullopt);
  EXPECT_EQ(wait_for_selection(20ms, 500), std::nullopt);
  // Longer than the 300ms delay, so the workers are done with the fakes before TearDown removes
  // them.
  std::this_thread::sleep_for(400ms);  // the late workers finish into closed channels
}

TEST_F(ContextCaptureTest, StoresOnlyUnderTheTurnsGeneration) {
  AudioState audio;
  audio.generation = 7;
  audio.utterance_active = true;
  // Storing needs both conditions: the audio state is at generation 7, so 6 is a stale turn, and 7
  // without an active utterance is refused as well. The return value reports whether the field was
  // written.
  struct Case {
    std::uint64_t generation;
    bool active;
    bool stored;
  } cases[] = {{7, true, true}, {6, true, false}, {7, false, false}};
  for (const auto& c : cases) {
    audio.dictation_context.reset();
    audio.selected_text.reset();
    audio.utterance_active = c.active;
    EXPECT_EQ(store_textbox_context(audio, c.generation, std::string("ctx")), c.stored);
    EXPECT_EQ(store_selection(audio, c.generation, SelectionCapture{"sel", "uia-selection"}), c.stored);
    EXPECT_EQ(audio.dictation_context.has_value(), c.stored);
    EXPECT_EQ(audio.selected_text.has_value(), c.stored);
  }
  // An absent selection leaves the field alone; an absent text-box context is stored as none.
  audio.utterance_active = true;
  audio.selected_text = "kept";
  audio.dictation_context = "old";
  EXPECT_FALSE(store_selection(audio, 7, std::nullopt));
  EXPECT_EQ(audio.selected_text, "kept");
  EXPECT_TRUE(store_textbox_context(audio, 7, std::nullopt));
  EXPECT_EQ(audio.dictation_context, std::nullopt);
}

TEST_F(ContextCaptureTest, StartedThreadsStoreIntoTheCurrentTurn) {
  testing::FakeApp app;
  auto audio = std::make_shared<AudioState>();
  // start_context_capture receives only the app, so the audio state must be registered there for
  // the workers to reach it.
  app.registry.manage(audio, "AudioState");
  // The first line and its newline take 11 characters, so the caret at 24 leaves the 13 characters
  // of "Dear Sam, the", and the range 16 to 20 is "Sam,". The log lines checked below report these
  // two lengths.
  ax->set(ScriptedElement{"text", true, true, false, U"draft line\nDear Sam, the", 24, {{16, 20}}});
  {
    std::lock_guard lock(audio->mu);
    audio->generation = 3;
    audio->utterance_active = true;
  }
  ::testing::internal::CaptureStdout();
  start_context_capture(app, 3, "Assistant");
  // Polls for at least 2 seconds in all and stops as soon as both fields are set. Sleeping before
  // the lock is taken leaves the mutex free for the workers between checks.
  for (int i = 0; i < 200; ++i) {
    std::this_thread::sleep_for(10ms);
    std::lock_guard lock(audio->mu);
    if (audio->dictation_context && audio->selected_text) break;
  }
  const std::string out = ::testing::internal::GetCapturedStdout();
  {
    std::lock_guard lock(audio->mu);
    EXPECT_EQ(audio->dictation_context, "Dear Sam, the");
    EXPECT_EQ(audio->selected_text, "Sam,");
  }
  EXPECT_NE(out.find("[CTX] Textbox context captured (13 chars)"), std::string::npos) << out;
  EXPECT_NE(out.find("[CTX] Assistant context via uia-selection (4 chars)"), std::string::npos) << out;

  // A dictation press reads no selection; a newer press makes the older answer harmless.
  {
    std::lock_guard lock(audio->mu);
    audio->generation = 4;
    audio->dictation_context.reset();
    audio->selected_text.reset();
  }
  // The delay holds the worker's answer back long enough for the generation to move from 4 to 5
  // first, so the answer arrives for a turn that is over.
  ax->delay = 50ms;
  start_context_capture(app, 4, "dictation");
  {
    std::lock_guard lock(audio->mu);
    audio->generation = 5;  // the next press came first
  }
  // A result that must not appear cannot be polled for, so this waits a fixed time well beyond the
  // 50ms delay.
  std::this_thread::sleep_for(300ms);
  std::lock_guard lock(audio->mu);
  EXPECT_EQ(audio->dictation_context, std::nullopt);
  EXPECT_EQ(audio->selected_text, std::nullopt);
}

// A match in either argument is enough and the other may be empty. Capitals as in "XTerm" do not
// prevent it.
TEST(TerminalApps, Names) {
  EXPECT_TRUE(is_terminal_app("XTerm", "xterm"));
  EXPECT_TRUE(is_terminal_app("Gnome-terminal", ""));
  EXPECT_TRUE(is_terminal_app("", "konsole"));
  EXPECT_TRUE(is_terminal_app("kitty", ""));
  EXPECT_FALSE(is_terminal_app("Gedit", "gedit"));
  EXPECT_FALSE(is_terminal_app("firefox-esr", "firefox-esr"));
}

}  // namespace
}  // namespace talvenor

namespace talvenor {
namespace {

// Runs without the fixture, so it installs its own accessibility source and saves the current port
// to put both back at the end. The audio state is passed straight to the port functions, with no
// app registry involved.
TEST(ContextCapturePort, ThePressStartsTheCapturesThroughThePort) {
  auto ax = std::make_shared<testing::FakeAccessibility>();
  ax->set(testing::ScriptedElement{"text", true, true, false, U"Hi there", 8, {{3, 8}}});
  install_accessibility_source(ax);
  const auto saved = turn_context_port();
  install_context_capture();
  auto audio = std::make_shared<AudioState>();
  audio->generation = 9;
  audio->utterance_active = true;
  const auto port = turn_context_port();
  // Both entries must be filled before they are called, so the test stops here if
  // install_context_capture left one empty.
  ASSERT_TRUE(port.textbox_context_thread && port.assistant_context_thread);
  // The last argument has to equal the generation set above, 9, or the result would be dropped as
  // stale and the loop below would run out.
  port.textbox_context_thread(audio, 500, 9);
  port.assistant_context_thread(audio, 500, 9);
  for (int i = 0; i < 200; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::lock_guard lock(audio->mu);
    if (audio->dictation_context && audio->selected_text) break;
  }
  {
    std::lock_guard lock(audio->mu);
    EXPECT_EQ(audio->dictation_context, "Hi there");
    EXPECT_EQ(audio->selected_text, "there");
  }
  set_turn_context_port(saved);
  install_accessibility_source(nullptr);
}

}  // namespace
}  // namespace talvenor
