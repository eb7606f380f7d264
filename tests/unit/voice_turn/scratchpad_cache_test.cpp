// The pad the voice turn sends: the pushed cache first, the user's backup behind it, nothing for nobody,
// and never one user's pad for another.
#include "voice_turn/scratchpad_cache.h"

#include "ai_session/turn_context.h"
#include "commands/dispatcher.h"
#include "settings/neighbours.h"
#include "settings/sign_in.h"
#include "voice_turn_fixture.h"

namespace talvenor {
namespace {

// The cache is reached through free functions that take no app, so a pad pushed in one test would
// still be there in the next. It is therefore emptied both before and after the test body.
class ScratchpadCacheTest : public VoiceTurnTest {
 protected:
  void SetUp() override {
    VoiceTurnTest::SetUp();
    forget_scratchpad_voice_cache();
  }
  void TearDown() override {
    forget_scratchpad_voice_cache();
    reset_neighbours();
    VoiceTurnTest::TearDown();
  }
  // Sends the push through the command dispatcher rather than calling the cache directly. The
  // reply lambda writes to a local by reference, so the reply has to arrive before dispatch
  // returns; an empty optional means that none came.
  std::optional<Reply> command(json args) {
    std::optional<Reply> reply;
    CommandCall c{"update_scratchpad_voice_cache", std::move(args), false, &app, "main",
                  [&reply](Reply r) { reply = std::move(r); }};
    EXPECT_TRUE(dispatch_ipc_command(c));
    return reply;
  }
};

TEST_F(ScratchpadCacheTest, CommandReplacesTheCacheAndRepliesNull) {
  auto reply = command({{"text", "<div>Buy milk</div>"}});
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->value, nullptr);
  EXPECT_EQ(read_scratchpad_context_text(app), "Buy milk");
  // Arguments without "text" get an error reply and leave the earlier pad in place. The cache
  // holds the raw markup; the tags go only when the pad is read as context.
  auto bad = command(json::object());
  ASSERT_TRUE(bad);
  EXPECT_NE(bad->error, "");
  EXPECT_EQ(scratchpad_voice_cache(), "<div>Buy milk</div>");
}

TEST_F(ScratchpadCacheTest, BlankCacheReadsTheBackupAndNobodyGivesNone) {
  write_backup(json{{"userId", "user-1"}, {"bucket", {{"scratchpadText", "<div>From backup</div>"}}}});
  // A pad of nothing but white space counts as no pad, so the read falls through to the backup.
  update_scratchpad_voice_cache("  \n ");
  EXPECT_EQ(read_scratchpad_context_text(app), "From backup");
  update_scratchpad_voice_cache("<div>Pushed</div>");
  EXPECT_EQ(read_scratchpad_context_text(app), "Pushed");

  // A pad that is not a string reads as no pad at all, not as "5".
  write_backup(json{{"userId", "user-1"}, {"bucket", {{"scratchpadText", 5}}}});
  forget_scratchpad_voice_cache();
  EXPECT_EQ(read_scratchpad_context_text(app), std::nullopt);

  write_backup(json{{"userId", "user-1"}, {"bucket", {{"scratchpadText", "<div>x</div>"}}}});
  // The backup on disk is readable again here, so the missing user alone causes the empty result.
  set_active("");
  EXPECT_EQ(read_scratchpad_context_text(app), std::nullopt);
}

TEST_F(ScratchpadCacheTest, AChangeOfUserEmptiesTheCacheTheSameUserKeepsIt) {
  install_default_neighbours();
  auto state = app.state<AppState>();
  update_scratchpad_voice_cache("<div>mine</div>");
  // The spaces around the id do not make it another user, so the pad survives.
  update_active_user(app, *state, " user-1 ");
  EXPECT_EQ(scratchpad_voice_cache(), "<div>mine</div>");
  update_active_user(app, *state, "user-2");
  EXPECT_EQ(scratchpad_voice_cache(), "");
  EXPECT_EQ(read_scratchpad_context_text(app), std::nullopt);  // user-2 has no backup
}

TEST_F(ScratchpadCacheTest, TurnContextCarriesThePadOnlyWithIndexingOn) {
  set_scratchpad_context_source([](AppHandle& a) { return read_scratchpad_context_text(a); });
  update_scratchpad_voice_cache("<div>Plan</div>");
  TurnContextInputs in;
  in.app = &app;
  in.route = "assistant";
  // The cache is already filled, so the pad is absent only because indexing is off. The switch
  // travels as the string "false", not as a boolean.
  json off = build_turn_context(in);
  EXPECT_EQ(off["index_scratchpad"], "false");
  EXPECT_FALSE(off.contains("client_scratchpad_context"));
  VoiceTonesPush push;
  push.index_scratchpad = true;
  push_voice_tones(app, push);
  json on = build_turn_context(in);
  EXPECT_EQ(on["index_scratchpad"], "true");
  EXPECT_EQ(on["client_scratchpad_context"], "Plan");
  // The source is set globally and would otherwise stay installed for later tests.
  set_scratchpad_context_source(nullptr);
}

}  // namespace
}  // namespace talvenor
