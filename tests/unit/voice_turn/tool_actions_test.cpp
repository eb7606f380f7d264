/*
 * Runs tool calls by name against the fake app and checks the events they emit, and the typed text
 * where there is any. Unknown names and unusable arguments must yield no event, not an error. A
 * second part checks how a list of calls is turned into JSON.
 */
#include "output/typing.h"
#include "voice_turn/tool_actions.h"

#include "voice_turn_fixture.h"

namespace talvenor {
namespace {

class ToolActionsTest : public VoiceTurnTest {
 protected:
  // Earlier events are cleared first, so index 0 is the first event of this call. The wait lets
  // typing finish before kb.typed is read.
  std::vector<testing::EmittedEvent> tool(const std::string& name, const json& args) {
    app.clear_events();
    run_tool_action(app, name, args);
    wait_typing_idle();
    return app.events();
  }
};

TEST_F(ToolActionsTest, EventsPerTool) {
  // Fractions are cut, not rounded: 90.9 gives 90.
  EXPECT_EQ(tool("set_timer", {{"seconds", 90.9}})[0].payload, (json{{"seconds", 90}}));
  EXPECT_TRUE(tool("set_timer", {{"seconds", 86401}}).empty());
  EXPECT_TRUE(tool("set_timer", {{"seconds", "60"}}).empty());
  EXPECT_EQ(tool("set_reminder", json())[0].payload, (json{{"text", "New Reminder"}, {"time_24h", ""}}));
  EXPECT_EQ(tool("add_scratchpad", {{"text", " tool note "}})[0].payload, (json{{"text", " tool note "}}));
  // Equal to the previous note once trimmed, so it is dropped as a repeat.
  EXPECT_TRUE(tool("add_scratchpad", {{"text", "tool note"}}).empty());
  EXPECT_TRUE(tool("add_scratchpad", json()).empty());
  // Of four entries, the bare 7 and the empty word are skipped, which leaves "a" and "b".
  auto ev = tool("learn_personal_entities",
                 {{"entries", {{{"word", "a"}}, 7, {{"word", ""}}, {{"word", "b"}, {"definition", "bee"}}}}});
  ASSERT_EQ(ev.size(), 2u);
  EXPECT_EQ(ev[1].payload, (json{{"word", "b"}, {"definition", "bee"}, {"source", "ai"}}));
  EXPECT_EQ(tool("type_text", {{"text", " tool typed "}})[0].name, "action-type-text");
  EXPECT_EQ(kb.typed, "tool typed");
  EXPECT_TRUE(tool("inspect_screen", json()).empty());
  EXPECT_TRUE(tool("Set_Timer", {{"seconds", 5}}).empty());
  // Realtime "dictate" only sets the text elsewhere: nothing happens here.
  EXPECT_TRUE(tool("dictate", {{"text", "x"}}).empty());
}

TEST(ToolCallsToJson, KeepsOrder) {
  EXPECT_TRUE(tool_calls_to_json({}).empty());
  auto out = tool_calls_to_json({{"set_timer", {{"seconds", 5}}}, {"start_stopwatch", json()}});
  EXPECT_EQ(out, (std::vector<json>{{{"name", "set_timer"}, {"args", {{"seconds", 5}}}},
                                    {{"name", "start_stopwatch"}, {"args", nullptr}}}));
}

}  // namespace
}  // namespace talvenor
