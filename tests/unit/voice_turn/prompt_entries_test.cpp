/*
 * Checks how prompt entries are built, filtered for recent use, reduced to a display text and
 * recorded. The plain cases call the builders on JSON values with no app behind them. The fixture
 * cases go through record_prompt_entry, which has separate outputs: the stored backup, an event to
 * listeners and, with the switch on, a turn_history call to the transport. The stored entry and
 * the event may differ for the same reply, so both are read back.
 */
#include "voice_turn/prompt_entries.h"

#include <set>

#include "voice_turn_fixture.h"

namespace talvenor {
namespace {

class PromptEntriesTest : public VoiceTurnTest {};

TEST(PromptEntries, IdsAreUniqueWithinOneMillisecond) {
  std::set<std::string> ids;
  // Calls this close together can share a createdAt value, so the rest of the id has to tell them
  // apart. The set drops duplicates, and one collision would leave 199.
  for (int i = 0; i < 200; ++i) ids.insert(build_client_prompt_entry("x", "dictation", std::nullopt, 0)["id"]);
  EXPECT_EQ(ids.size(), 200u);
}

TEST(PromptEntries, ClientEntryFields) {
  auto e = build_client_prompt_entry("  what   is\tthis ", "assistant", std::string(" An answer "), 2.0f);
  EXPECT_EQ(e["text"], "what is this");
  EXPECT_EQ(e["aiOutput"], "An answer");
  EXPECT_EQ(e["audioDurationSecs"], 2.0);
  EXPECT_FALSE(e.contains("source"));
  // The id carries the entry's own createdAt, so both must hold the same millisecond. Two separate
  // clock readings could differ and break this.
  EXPECT_TRUE(e["id"].get<std::string>().starts_with("prompt-" + std::to_string(e["createdAt"].get<std::uint64_t>()) + "-"));
  EXPECT_EQ(build_client_prompt_entry("   ", "dictation", std::nullopt, 0)["text"], "(voice)");
  // In assistant mode a text equal to the answer, ignoring case, gives way to "(voice)". In
  // dictation mode the two are expected to match, so the text stays.
  auto same = build_client_prompt_entry("Hello There", "assistant", std::string("hello there"), 0);
  EXPECT_EQ(same["text"], "(voice)");
  EXPECT_EQ(same["aiOutput"], "hello there");
  EXPECT_FALSE(same.contains("audioDurationSecs"));
  EXPECT_EQ(build_client_prompt_entry("Hello There", "dictation", std::string("hello there"), 0)["text"], "Hello There");
}

TEST(PromptEntries, PickRecentAssistantEntries) {
  json list = json::array();
  // All five entries qualify, so the result shows the cap: three are taken from the front, ids 0
  // to 2.
  for (int i = 0; i < 5; ++i) list.push_back({{"id", std::to_string(i)}, {"text", "t"}, {"mode", "assistant"}});
  auto picks = pick_recent_assistant_entries(list);
  ASSERT_EQ(picks.size(), 3u);
  EXPECT_EQ(picks[0]["id"], "0");
  EXPECT_EQ(picks[2]["id"], "2");
  // Entry "a" drops out by its mode despite the capital letter, and "b" by its blank text. A
  // missing mode ("c") or one that is not a string ("d") counts as assistant.
  json mixed = {{{"id", "a"}, {"text", "t"}, {"mode", "Dictation"}},
                {{"id", "b"}, {"text", "  "}},
                {{"id", "c"}, {"text", "t"}},
                {{"id", "d"}, {"text", "t"}, {"mode", 3}}};
  picks = pick_recent_assistant_entries(mixed);
  ASSERT_EQ(picks.size(), 2u);
  EXPECT_EQ(picks[0]["id"], "c");
  EXPECT_EQ(picks[1]["id"], "d");
}

TEST(PromptEntries, DisplayMessage) {
  json answer = {{"type", "answer"}};
  // The sentence that echoes the timer action is cut out, and the text around it is joined with
  // one space.
  EXPECT_EQ(resolve_display_message(answer, " It is 5.\nStarted 5 minute timer. Enjoy! "), "It is 5. Enjoy!");
  json fn = {{"type", "function"}, {"transcript", "timer please"}};
  EXPECT_EQ(resolve_display_message(fn, "Here you go."), "");
  fn["spoken_reply_expected"] = true;
  EXPECT_EQ(resolve_display_message(fn, "Here you go."), "Here you go.");
  EXPECT_EQ(resolve_display_message(answer, "   "), "");
}

TEST_F(PromptEntriesTest, BackendEntryIsKeptAndStoredOnce) {
  json reply = {{"type", "answer"}, {"message", "Hi."}, {"transcript", "hello"},
                {"prompt_entry", {{"id", "srv-1"}, {"text", "hello"}, {"source", "server"}, {"createdAt", 77},
                                  {"audioDurationSecs", 9.0}, {"extra", true}}}};
  record_prompt_entry(app, reply, "assistant", 0.0f);
  // The id srv-1 is already stored, so the second call adds no entry and the stored duration stays
  // 9.0. The event still goes out again, with the new duration 1.5.
  record_prompt_entry(app, reply, "assistant", 1.5f);
  auto b = backup();
  ASSERT_EQ(b["bucket"]["todayPrompts"].size(), 1u);
  EXPECT_EQ(b["bucket"]["todayPrompts"][0]["audioDurationSecs"], 9.0);
  // The backup's time is the entry's createdAt, not the time of the call.
  EXPECT_EQ(b["updatedAt"], 77);
  auto events = app.events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[1].payload["audioDurationSecs"], 1.5);
  EXPECT_EQ(events[1].payload["extra"], true);
  // A foreign source is ignored: a client entry is built.
  reply["prompt_entry"]["source"] = "elsewhere";
  record_prompt_entry(app, reply, "assistant", 0.0f);
  EXPECT_TRUE(app.events().back().payload["id"].get<std::string>().starts_with("prompt-"));
}

TEST_F(PromptEntriesTest, RecentPromptsAndTurnHistoryFollowTheSwitch) {
  json list = json::array({{{"id", "1"}, {"text", "a"}, {"mode", "assistant"}}, {{"id", "2"}, {"text", "b"}, {"mode", "dictation"}}});
  write_backup({{"bucket", {{"todayPrompts", list}}}});
  EXPECT_EQ(recent_assistant_prompts(app), std::nullopt);
  voice_settings_cache().index_recent_interactions.set(true);
  EXPECT_EQ(recent_assistant_prompts(app), json::array({list[0]}).dump());
  voice_settings_cache().index_recent_interactions.set(false);
  record_prompt_entry(app, {{"type", "answer"}, {"message", "Hi."}, {"transcript", "hey"}}, "assistant", 0);
  EXPECT_TRUE(transport->calls.empty());
  voice_settings_cache().index_recent_interactions.set(true);
  record_prompt_entry(app, {{"type", "answer"}, {"message", "Hi."}, {"transcript", "hey"}}, "assistant", 0);
  // The turn recorded while the switch was off is not sent later: one call for two recorded turns.
  EXPECT_EQ(transport->calls, (std::vector<std::string>{"turn_history hey | Hi."}));
  set_active("");
  EXPECT_EQ(recent_assistant_prompts(app), std::nullopt);
}

}  // namespace
}  // namespace talvenor
