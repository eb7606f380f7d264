/*
 * Feeds assistant actions, given by name and JSON arguments, to the app and checks what comes out:
 * emitted events, typed text, history lines and the last interaction. The fixture runs one action
 * at a time and waits for typing to end, while history and the last interaction carry over between
 * actions within a test, so later checks build on earlier calls. Two further groups test the
 * one-line summaries of actions and the test that tells such a summary, echoed by the assistant,
 * from ordinary speech.
 */
#include "output/typing.h"
#include "voice_turn/assistant_actions.h"

#include "voice_turn_fixture.h"

namespace talvenor {
namespace {

using Names = std::vector<std::string>;

class ActionsTest : public VoiceTurnTest {
 protected:
  // Returns the events of this one action, as older ones are cleared first. The wait comes before
  // the return so that text typed by the action can be checked at once.
  std::vector<testing::EmittedEvent> run_action(const std::string& name, const json& args) {
    app.clear_events();
    execute_assistant_action(app, name, args);
    wait_typing_idle();
    return app.events();
  }
};

TEST_F(ActionsTest, SetTimerValues) {
  // Fractions are cut off before the range is checked: 90.9 becomes 90, and 0.5 becomes 0 and is
  // refused. The accepted range is 1 to 86400, one day. A number in a string is refused, and so is
  // one far too large for an integer.
  struct Case {
    json seconds;
    std::optional<std::uint64_t> emitted;
  } cases[] = {{90, 90}, {90.9, 90}, {0.5, std::nullopt}, {0, std::nullopt}, {-5, std::nullopt},
               {86400, 86400}, {86401, std::nullopt}, {"90", std::nullopt}, {1e30, std::nullopt}};
  std::size_t lines = 0;
  for (const auto& c : cases) {
    auto ev = run_action("set_timer", {{"seconds", c.seconds}});
    if (c.emitted) {
      ASSERT_EQ(ev.size(), 1u) << c.seconds;
      EXPECT_EQ(ev[0].name, "action-set-timer");
      EXPECT_EQ(ev[0].payload, (json{{"seconds", *c.emitted}}));
      ++lines;
      EXPECT_EQ(history().back(),
                fmt::format(R"({{"type":"action","name":"set_timer","seconds":{}}})", *c.emitted));
    } else {
      EXPECT_TRUE(ev.empty()) << c.seconds;
    }
  }
  // Refused values leave no history line, so the total equals the number of accepted ones.
  EXPECT_EQ(history().size(), lines);
  EXPECT_TRUE(run_action("set_timer", json()).empty());
}

TEST_F(ActionsTest, Reminders) {
  // Hours and minutes are summed and wrapped into one day, so 9:75 gives 10:15 and 9:-15 gives
  // 08:45. 2147483647 hours leave 7 after whole days, and 60 minutes more make 08:00; the sum in
  // minutes needs more than 32 bits. Each part must itself fit a signed 32-bit integer, hence the
  // refusal of 2147483648. The text is trimmed and its first letter raised by Unicode rules, so
  // "ß" becomes "SS".
  struct Case {
    std::string text, time;
    std::optional<std::pair<std::string, std::string>> emitted;
  } cases[] = {
      {"call mom", "9:75", {{"Call mom", "10:15"}}},
      {" ärger ", "9:-15", {{"Ärger", "08:45"}}},
      {"ß test", "24:00", {{"SS test", "00:00"}}},
      {"x", "-1:30", {{"X", "23:30"}}},
      {"x", "7:5", {{"X", "07:05"}}},
      {"x", "2147483647:60", {{"X", "08:00"}}},
      {"x", "+1:-2147483648", {{"X", "22:52"}}},
      {"New Reminder", "10:00", std::nullopt},
      {"new REMINDER", "10:00", std::nullopt},
      {"x", "10:00:00", std::nullopt},
      {"x", "10.00", std::nullopt},
      {"x", "10: 00", std::nullopt},
      {"x", "2147483648:00", std::nullopt},
      {"  ", "10:00", std::nullopt},
  };
  for (const auto& c : cases) {
    auto ev = run_action("set_reminder", {{"text", c.text}, {"time_24h", c.time}});
    // A refused reminder still emits exactly one event, the error, unlike a refused timer, which
    // is silent.
    ASSERT_EQ(ev.size(), 1u) << c.text << " " << c.time;
    if (c.emitted) {
      EXPECT_EQ(ev[0].name, "action-set-reminder");
      EXPECT_EQ(ev[0].payload, (json{{"text", c.emitted->first}, {"time_24h", c.emitted->second}})) << c.time;
    } else {
      EXPECT_EQ(ev[0].name, "action-error") << c.time;
      EXPECT_EQ(ev[0].payload["text"], std::string(kReminderMessage));
    }
  }
  auto ev = run_action("set_reminder", {{"text", "x"}});
  EXPECT_EQ(ev[0].name, "action-error");
}

TEST_F(ActionsTest, TypeTextTypesRecordsAndGatesRepeats) {
  auto ev = run_action("type_text", {{"text", "  typed once  "}});
  EXPECT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0].payload, (json{{"text", "typed once"}}));
  EXPECT_EQ(kb.typed, "typed once");
  EXPECT_EQ(history().back(), R"({"type":"action","name":"type_text","chars":10})");
  // The repeat is not typed, but still logged and recorded.
  store_last_interaction(LastInteractionKind::none, "");
  // The repeat is recognised by its text although it arrives under another action name.
  EXPECT_TRUE(run_action("replace_selected_text", {{"text", "typed once"}}).empty());
  EXPECT_EQ(kb.typed, "typed once");
  EXPECT_EQ(history().size(), 2u);
  EXPECT_EQ(last_interaction().kind, LastInteractionKind::dictation);
  // ...and the scratchpad addition of the same text is dropped.
  EXPECT_TRUE(run_action("add_scratchpad", {{"text", "typed once"}}).empty());
  // Blank text: nothing at all.
  EXPECT_TRUE(run_action("type_text", {{"text", "   "}}).empty());
  // Still two lines: neither the dropped scratchpad addition nor the blank text wrote to history.
  EXPECT_EQ(history().size(), 2u);
}

TEST_F(ActionsTest, OtherActions) {
  auto ev = run_action("add_scratchpad", {{"text", " note\nline "}});
  EXPECT_EQ(ev[0].payload, (json{{"text", "note\nline"}}));
  // The payload keeps the inner line break, while history writes it as a backslash and "n", so an
  // entry stays on one line.
  EXPECT_EQ(history().back(), "ACTION: Added to scratchpad: note\\nline");
  ev = run_action("add_scratchpad", json());
  EXPECT_EQ(ev[0].payload["text"], std::string(kScratchpadMessage));
  ev = run_action("add_dictionary", {{"word", "Talvenor"}});
  EXPECT_EQ(ev[0].payload, (json{{"word", "Talvenor"}, {"definition", ""}, {"source", "ai"}}));
  EXPECT_TRUE(run_action("add_dictionary", {{"word", ""}}).empty());
  ev = run_action("start_stopwatch", json());
  EXPECT_EQ(ev[0].name, "action-start-stopwatch");
  EXPECT_EQ(ev[0].payload, json::object());
  // Seeded with a dictation so that the change to none made by inspect_screen can be seen.
  store_last_interaction(LastInteractionKind::dictation, "x");
  EXPECT_TRUE(run_action("inspect_screen", json()).empty());
  EXPECT_EQ(last_interaction().kind, LastInteractionKind::none);
  EXPECT_TRUE(run_action("Set_Timer", {{"seconds", 5}}).empty());
  // Still the stopwatch line: inspect_screen wrote nothing, and "Set_Timer" was not run because
  // action names are case-sensitive here.
  EXPECT_EQ(history().back(), R"({"type":"action","name":"start_stopwatch"})");
}

TEST(ActionSummaries, Texts) {
  EXPECT_EQ(action_summary_text("set_timer", {{"seconds", 90}}), "Started 90 second timer");
  EXPECT_EQ(action_summary_text("set_timer", {{"seconds", 90.0}}), "Started timer");
  // The summary does not apply the timer's range: 100000 seconds would be refused as an action but
  // is described all the same. The 90.0 above is not an integer, so its number is left out.
  EXPECT_EQ(action_summary_text("set_timer", {{"seconds", 100000}}), "Started 100000 second timer");
  EXPECT_EQ(action_summary_text("type_text", {{"text", "  "}}), "");
  // One character over the limit: 2000 are kept and an ellipsis marks the cut.
  EXPECT_EQ(action_summary_text("type_text", {{"text", std::string(2001, 'a')}}),
            "Typed:\n" + std::string(2000, 'a') + "…");
  EXPECT_EQ(action_summary_text("set_reminder", {{"time_24h", "10:00"}}), "Set reminder \"Reminder\" at 10:00");
  EXPECT_EQ(action_summary_text("set_reminder", {{"text", "x "}}), "Set reminder: x ");
  EXPECT_EQ(action_summary_text("add_dictionary", {{"word", "a"}}), "Learned dictionary entry: a → ");
  EXPECT_EQ(action_summary_text("dictate", json()), "");
  EXPECT_EQ(action_summary_text("fly", json()), "Action: fly");
  // Only the stopwatch yields a line. Screen inspection is skipped whatever its case, as are a
  // name that is not a string and a plain reply.
  EXPECT_EQ(action_summaries(json{{{"name", "INSPECT_SCREEN"}}, {{"name", 3}}, {{"name", "reply"}},
                                  {{"name", "start_stopwatch"}}}),
            (std::vector<std::string>{"Reset and started stopwatch"}));
}

TEST(ActionSummaries, Echoes) {
  for (std::string_view l : {"Set reminder: dentist at 10:00", "Started 5 minute timer.", "RESET AND STARTED STOPWATCH",
                             "Reminder 'x'", "I set a reminder", "reminder call at 5", "Action: x"})
    EXPECT_TRUE(is_action_echo(l)) << l;
  // Sharing a word with a summary is not enough: "Reminder me" is ordinary speech, while "Reminder
  // 'x'" above counts as an echo.
  for (std::string_view l : {"The timer is set for five minutes", "", "   ", "Reminder me"})
    EXPECT_FALSE(is_action_echo(l)) << l;
}

}  // namespace
}  // namespace talvenor
