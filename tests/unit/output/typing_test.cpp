#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "fakes/fake_app.h"
#include "fakes/fake_keyboard.h"
#include "output/typing.h"

namespace talvenor {
namespace {

using testing::FakeApp;
using testing::FakeKeyboard;
using Lines = std::vector<std::string>;
using namespace std::chrono_literals;

const std::string kBreak = "keys Shift+ Return+ Return- Shift-";

TEST(TypeDictationText, EventOrderAndPauses) {
  struct Case {
    std::string text;
    Lines log;
  } cases[] = {
      {"Hi  there\n",
       {"text Hi ", "pause 18", "keys Space+ Space-", "pause 12", "pause 18", "text there", "pause 18", kBreak,
        "pause 12", "pause 18", "restore"}},
      {"a\rb", {"text a", "pause 18", kBreak, "pause 12", "pause 18", "text b", "pause 18", "restore"}},
      {"a\r\nb", {"text a", "pause 18", kBreak, "pause 12", "pause 18", "text b", "pause 18", "restore"}},
      {"one{line:2}two",
       {"text one", "pause 18", kBreak, "pause 12", "pause 18", kBreak, "pause 12", "pause 18", "text two",
        "pause 18", "restore"}},
      // Any white space ends a piece and travels with it; only a lone U+0020 is a space key.
      {"日本\u3000語\ttab ", {"text 日本\u3000", "pause 18", "text 語\t", "pause 18", "text tab ", "pause 18", "restore"}},
      {"\t", {"text \t", "pause 18", "restore"}},
      {"", {"restore"}},
  };
  for (const auto& c : cases) {
    FakeKeyboard kb;
    type_dictation_text(kb, c.text, kb.timing());
    EXPECT_EQ(kb.log, c.log) << c.text;
  }
}

TEST(TypeDictationText, NeverABareReturnAndAFailedPieceIsSkipped) {
  FakeKeyboard kb;
  kb.fail_text = "wörld ";
  type_dictation_text(kb, "Héllo wörld — ✓\nsecond line", kb.timing());
  EXPECT_EQ(kb.typed, "Héllo — ✓\nsecond line");
  EXPECT_EQ(std::count(kb.log.begin(), kb.log.end(), "text —"), 0);
  EXPECT_EQ(std::count(kb.log.begin(), kb.log.end(), "text — "), 1);
}

TEST(TypeUnicodeText, EventOrderAndPauses) {
  struct Case {
    std::string text;
    Lines log;
  } cases[] = {
      {"a\r\nb", {"char a", "pause 4", kBreak, "pause 12", "char b", "pause 4", "restore"}},
      {"a\rb", {"char a", "pause 4", "char b", "pause 4", "restore"}},
      {"\r", {"restore"}},
      {"😀", {"char 😀", "pause 4", "restore"}},
      {"x y\u00a0z", {"char x", "pause 4", "char  ", "pause 3", "char y", "pause 4", "char \u00a0", "pause 3",
                      "char z", "pause 4", "restore"}},
  };
  for (const auto& c : cases) {
    FakeKeyboard kb;
    type_unicode_text(kb, c.text, kb.timing());
    EXPECT_EQ(kb.log, c.log) << c.text;
  }
}

TEST(TypeUnicodeText, HeldCtrlIsLiftedBeforeEveryCharacterButNotBeforeALineBreak) {
  FakeKeyboard kb;
  kb.held = {Key::LControl};
  TypingTiming t;
  int pauses = 0;
  t.pause = [&](std::chrono::milliseconds d) {
    kb.log.push_back("pause " + std::to_string(d.count()));
    if (++pauses == 1) kb.held.insert(Key::LControl);  // the user presses Ctrl again after the first character
  };
  type_unicode_text(kb, "a\nb", t);
  EXPECT_EQ(kb.log, (Lines{"keys Ctrl-", "char a", "pause 4", kBreak, "pause 12", "keys Ctrl-", "char b", "pause 4",
                           "restore"}));
}

TEST(ReleaseHeldModifiers, KeyUpOnlyForKeysThatAreDown) {
  struct Case {
    std::set<Key> held;
    Lines log;
  } cases[] = {
      {{}, {}},
      {{Key::RControl, Key::LShift}, {"keys Ctrl-", "keys Shift-"}},
      {{Key::RAlt, Key::LSuper, Key::RSuper}, {"keys Alt-", "keys LSuper-", "keys RSuper-"}},
  };
  for (const auto& c : cases) {
    FakeKeyboard kb;
    kb.held = c.held;
    release_held_modifiers(kb);
    EXPECT_EQ(kb.log, c.log);
    EXPECT_TRUE(kb.held.empty());
  }
}

// Lifts the user's keys after `after`, from another thread, as a person lets go of a chord.
std::thread let_go_later(FakeKeyboard& kb, std::chrono::milliseconds after) {
  return std::thread([&kb, after] {
    std::this_thread::sleep_for(after);
    std::lock_guard lock(kb.mu);
    kb.pressed.clear();
  });
}

TEST(QueueTyping, EveryRunWaitsUntilTheUserLetsGoOfTheModifiers) {
  // A Ctrl (or Alt, Super, Shift) that the user's keyboard holds cannot be lifted by a key-up of ours, and
  // keys typed under it are shortcuts: each engine, and a paste of keys, waits for it to come up.
  const std::function<void(KeyboardSynth&)> runs[] = {
      [](KeyboardSynth& s) { type_dictation_text(s, "One two three", {}); },
      [](KeyboardSynth& s) { type_unicode_text(s, "One two three", {}); },
  };
  for (Key key : {Key::LControl, Key::RAlt, Key::LSuper, Key::LShift}) {
    for (const auto& run : runs) {
      auto kb = std::make_shared<FakeKeyboard>();
      kb->pressed = {key};
      auto released = let_go_later(*kb, 80ms);
      queue_typing(kb, run).wait();
      released.join();
      EXPECT_EQ(kb->typed, "One two three") << testing::key_name(key);
      EXPECT_EQ(std::count(kb->log.begin(), kb->log.end(), "shortcut"), 0);
    }
  }
}

TEST(QueueTyping, AKeyPressedDuringARunPausesItAndItGoesOnWhereItStopped) {
  // The user presses Ctrl (or any key) between two keystrokes and holds it a while: nothing is sent meanwhile
  // (it would be a shortcut in the target), and the rest follows once the key is up, once and in order.
  struct Case {
    std::function<void(KeyboardSynth&, const std::string&)> engine;
    std::string text;
  } cases[] = {
      {[](KeyboardSynth& s, const std::string& t) { type_dictation_text(s, t, {}); }, "One two three four five"},
      {[](KeyboardSynth& s, const std::string& t) { type_unicode_text(s, t, {}); }, "One two"},
  };
  for (Key key : {Key::LControl, Key::Space}) {
    for (const auto& c : cases) {
      auto kb = std::make_shared<FakeKeyboard>();
      int keystrokes = 0;
      std::thread released;
      kb->before_typing = [&] {
        if (++keystrokes != 3) return;
        {
          std::lock_guard lock(kb->mu);
          kb->pressed = {key};
        }
        released = let_go_later(*kb, 80ms);
      };
      const auto start = std::chrono::steady_clock::now();
      queue_typing(kb, [&](KeyboardSynth& s) { c.engine(s, c.text); }).wait();
      released.join();
      EXPECT_GE(std::chrono::steady_clock::now() - start, 80ms);
      EXPECT_EQ(kb->typed, c.text) << testing::key_name(key);
      EXPECT_EQ(std::count(kb->log.begin(), kb->log.end(), "shortcut"), 0);
    }
  }
}

TEST(QueueTyping, AKeyDownPastTheLimitStopsTheRunAndTheUserIsTold) {
  set_keys_up_wait({.limit = 60ms, .poll = 5ms});
  int notices = 0;
  set_typing_stopped_notice([&] { ++notices; });
  auto kb = std::make_shared<FakeKeyboard>();
  int keystrokes = 0;
  kb->before_typing = [&] {
    if (++keystrokes == 2) kb->held = {Key::LControl};  // a key that stays down (even one we could lift)
  };
  queue_typing(kb, [](KeyboardSynth& s) { type_dictation_text(s, "Nothing typed blind after this", {}); }).wait();
  EXPECT_EQ(kb->typed, "Nothing ");
  EXPECT_EQ(kb->log, (Lines{"text Nothing ", "stopped", "restore"}));
  EXPECT_EQ(notices, 1);
  // The key comes up: the next run types whole.
  kb->before_typing = nullptr;
  kb->held.clear();
  kb->typed.clear();
  queue_typing(kb, [](KeyboardSynth& s) { type_dictation_text(s, "Next run", {}); }).wait();
  EXPECT_EQ(kb->typed, "Next run");
  EXPECT_EQ(notices, 1);
  set_typing_stopped_notice({});
  set_keys_up_wait({});
}

TEST(QueueTyping, WhenIdleRunsAfterEveryRunQueuedBefore) {
  auto kb = std::make_shared<FakeKeyboard>();
  std::promise<void> gate;
  std::shared_future<void> opened = gate.get_future().share();
  queue_typing(kb, [opened](KeyboardSynth& s) {
    opened.wait();
    type_unicode_text(s, "slow", {});
  });
  std::promise<std::string> seen;
  when_typing_idle([&] { seen.set_value(kb->typed); });
  auto result = seen.get_future();
  EXPECT_EQ(result.wait_for(50ms), std::future_status::timeout);
  gate.set_value();
  EXPECT_EQ(result.get(), "slow");
}

TEST(QueueTyping, RunsGoOneAtATimeInOrderAndTheCallerGoesOnAtOnce) {
  auto kb = std::make_shared<FakeKeyboard>();
  std::promise<void> gate;
  std::shared_future<void> opened = gate.get_future().share();
  auto first = queue_typing(kb, [opened](KeyboardSynth& s) {
    opened.wait();
    type_unicode_text(s, "first ", {});
  });
  // Callers on other threads queue while the first run is held up: none of them blocks.
  // Each caller queues once the one before it has queued, so the order is fixed however the threads run.
  std::vector<std::thread> callers;
  std::vector<std::shared_future<void>> done(3);
  std::vector<std::promise<void>> queued(3);
  for (int i = 0; i < 3; ++i) {
    callers.emplace_back([&, i] {
      if (i > 0) queued[i - 1].get_future().wait();
      done[i] = queue_typing(kb, [i](KeyboardSynth& s) { type_unicode_text(s, "run" + std::to_string(i) + " ", {}); });
      queued[i].set_value();
    });
  }
  for (auto& t : callers) t.join();
  EXPECT_EQ(first.wait_for(0ms), std::future_status::timeout);
  EXPECT_EQ(kb->typed, "");
  gate.set_value();
  for (auto& f : done) f.wait();
  EXPECT_EQ(kb->typed, "first run0 run1 run2 ");
}

TEST(ShouldTypeText, WindowCountsFromTheFirstAcceptance) {
  using Clock = std::chrono::steady_clock;
  const Clock::time_point t0{};
  struct Step {
    const char* text;
    std::chrono::milliseconds at;
    bool accepted;
  };
  const std::vector<std::vector<Step>> runs = {
      {{"  hello ", 0ms, true}, {"hello", 2000ms, false}, {"hello", 3000ms, true}},
      {{"hello", 0ms, true}, {"hello", 2499ms, false}, {"hello", 2500ms, true}},
      {{"hello", 0ms, true}, {"Hello", 1000ms, true}, {"hello", 1500ms, true}},
      {{"a  b", 0ms, true}, {"a b", 100ms, true}},
      // Blank text is refused and leaves the record as it was.
      {{"x", 0ms, true}, {" \t\u3000", 1000ms, false}, {"x", 2000ms, false}},
      {{"", 0ms, false}, {"x", 1ms, true}},
  };
  for (const auto& run : runs) {
    TypeTextDedup dedup;
    for (const auto& s : run) EXPECT_EQ(dedup.accept(s.text, t0 + s.at), s.accepted) << s.text << " at " << s.at.count();
  }
}

TEST(CleanActionMarkup, TagsThenEntitiesInOrder) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"<p>Fish &amp; chips</p>", "Fish & chips"},
      {"Fish &amp; chips", "Fish &amp; chips"},  // no markup: entities stay
      {"<b></b>", ""},
      {"<div>&amp;lt;</div>", "<"},               // &amp; first, then &lt;
      {"<SPAN>a&nbsp;b &quot;q&quot; &gt;</SPAN>", "a b \"q\" >"},
      {"x > y <i>z</i>", "x  y z"},               // a stray > is dropped too
      {"<p class=\"x\">a</p>", "<p class=\"x\">a</p>"},  // "<p " is not one of the markers
      {"<s>a<b", "a"},                            // an unclosed tag runs to the end
  };
  for (const auto& c : cases) EXPECT_EQ(clean_action_markup(c.in), c.out) << c.in;
}

class TypeActionTextTest : public ::testing::Test {
 protected:
  TypeActionDeps deps() {
    TypeActionDeps d;
    d.dedup = &dedup;
    d.synth = [this] { return kb; };
    d.timing = kb->timing();
    d.now = [this] { return now; };
    return d;
  }
  FakeApp app;
  TypeTextDedup dedup;
  std::shared_ptr<FakeKeyboard> kb = std::make_shared<FakeKeyboard>();
  std::chrono::steady_clock::time_point now{};
};

TEST_F(TypeActionTextTest, EmitsTheTrimmedTextThenTypesTheCleanedOne) {
  type_action_text(app, "  <p>Fish &amp; chips</p>\n", deps()).wait();
  ASSERT_EQ(app.events().size(), 1u);
  EXPECT_EQ(app.events()[0].name, "action-type-text");
  EXPECT_EQ(app.events()[0].payload, (json{{"text", "<p>Fish &amp; chips</p>"}}));
  EXPECT_EQ(kb->typed, "Fish & chips");
}

TEST_F(TypeActionTextTest, EmptyMarkupTypesNothingAndDuplicatesAreSkipped) {
  type_action_text(app, "<b></b>", deps()).wait();
  EXPECT_EQ(app.event_names(), (Lines{"action-type-text"}));
  EXPECT_TRUE(kb->log.empty());

  type_action_text(app, "   ", deps());
  now += std::chrono::seconds(1);
  type_action_text(app, "<b></b>", deps());  // same text within 2.5 s
  EXPECT_EQ(app.event_names(), (Lines{"action-type-text"}));

  type_action_text(app, "Line one\r\nline two", deps()).wait();
  EXPECT_EQ(kb->typed, "Line one\nline two");
}

TEST_F(TypeActionTextTest, TheCallerIsNotHeldWhileTheTextIsTyped) {
  // A tool call is handled inside the AI session's read loop: typing a long text there would stall it.
  std::promise<void> gate;
  std::shared_future<void> opened = gate.get_future().share();
  kb->before_typing = [opened] { opened.wait(); };
  const auto start = std::chrono::steady_clock::now();
  auto typed = type_action_text(app, "a long text", deps());
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
  EXPECT_EQ(app.event_names(), (Lines{"action-type-text"}));
  gate.set_value();
  typed.wait();
  EXPECT_EQ(kb->typed, "a long text");
}

TEST_F(TypeActionTextTest, NoSynthesizerIsReportedToTheUser) {
  auto d = deps();
  d.synth = [] { return std::shared_ptr<KeyboardSynth>(); };
  type_action_text(app, "hello", d);
  EXPECT_EQ(app.event_names(), (Lines{"action-type-text", "action-error"}));
  EXPECT_EQ(app.events()[1].payload, (json{{"text", kTypingUnavailableMessage}}));
}

TEST(KeyboardForTyping, AFailedFactoryIsReportedThroughActionError) {
  FakeApp app;
  install_keyboard_factory([]() -> Result<std::unique_ptr<KeyboardSynth>> { return fail("no display"); });
  EXPECT_EQ(keyboard_for_typing(app), nullptr);
  EXPECT_EQ(shared_keyboard_synth(), nullptr);
  EXPECT_EQ(app.event_names(), (Lines{"action-error"}));

  install_keyboard_factory([] { return Result<std::unique_ptr<KeyboardSynth>>(std::make_unique<FakeKeyboard>()); });
  EXPECT_NE(keyboard_for_typing(app), nullptr);
  EXPECT_EQ(shared_keyboard_synth(), shared_keyboard_synth());
  install_keyboard_factory(nullptr);
}

}  // namespace
}  // namespace talvenor
