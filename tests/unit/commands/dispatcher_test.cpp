/*
 * Sends commands by name through dispatch_ipc_command against a fake app and checks the replies,
 * the emitted events and the changed state. A call goes from a name and JSON arguments to a typed
 * reading of those arguments and then to the command's effect; a bad argument ends it with a
 * failure text. The states are registered anew for each fixture, but the values in flags are
 * global to the process, so tests that change them put them back. The last tests cover the
 * registration order of the states and the form of the instance id.
 */
#include <gtest/gtest.h>

#include "commands/dispatcher.h"
#include "core/core_state.h"
#include "fakes/fake_app.h"
#include "app/run.h"
#include "settings/app_state.h"

namespace talvenor {
namespace {

using testing::FakeApp;

// Keeps apart two results: known tells whether the name matched a command, and reply stays empty
// when the callback was not called.
struct Outcome {
  bool known = false;
  std::optional<Reply> reply;
};

// Dispatches a sync command against a fake app with every managed state registered.
class DispatchTest : public ::testing::Test {
 protected:
  void SetUp() override { register_managed_states(app.registry, shared, "inst-42"); }
  // The callback writes to the local o by reference, so this helper suits just those commands that
  // reply before dispatch_ipc_command returns. A later reply would write to an object that is
  // gone.
  Outcome call(std::string name, json args = json::object(), bool bytes = false) {
    Outcome o;
    CommandCall c{std::move(name), std::move(args), bytes, &app, "main", [&o](Reply r) { o.reply = std::move(r); }};
    o.known = dispatch_ipc_command(c);
    return o;
  }
  FakeApp app;
  SharedStates shared;
};

TEST_F(DispatchTest, MatchesExactNamesOnly) {
  EXPECT_TRUE(call("get_app_version").known);
  // The names miss by case, by a space, by one character, or by length. The last has 24
  // characters, a length inside the allowed range that no command uses.
  for (const char* name : {"GET_APP_VERSION", " get_app_version", "get_app_version ", "get_app_versio",
                           "get_app_versionx", "", "abc", "a_name_that_is_far_too_long_for_it", "x23456789012345678901234"}) {
    Outcome o = call(name);
    EXPECT_FALSE(o.known) << name;
    // For an unknown name the callback must stay uncalled, so the return value alone reports the
    // miss.
    EXPECT_FALSE(o.reply) << name;
  }
}

TEST_F(DispatchTest, CommandNamesAreUniqueAndWithinLengthBounds) {
  std::set<std::string_view> names;
  for (const auto& e : command_table()) {
    // insert reports false in second when the name is already in the set, which is how a duplicate
    // shows up.
    EXPECT_TRUE(names.insert(e.name).second) << e.name;
    EXPECT_GE(e.name.size(), 9u);
    EXPECT_LE(e.name.size(), 29u);
    // Adding a command of 24 characters, or one outside 9 to 29, fails here; the name cases of the
    // test above rest on these lengths.
    EXPECT_NE(e.name.size(), 24u) << e.name;
  }
}

// The texts are compared whole. They name the argument, then the command, then the cause: a
// missing key, a wrong JSON type with the value found, or a bytes payload where named arguments
// were expected.
TEST_F(DispatchTest, ArgumentFailuresUseTheExactTexts) {
  struct Case {
    const char* cmd;
    json args;
    bool bytes;
    std::string error;
  } cases[] = {
      {"set_minimize_to_tray", json::object(), false,
       "invalid args `enabled` for command `set_minimize_to_tray`: command set_minimize_to_tray missing required key "
       "enabled"},
      {"set_minimize_to_tray", {{"enabled", 1}}, false,
       "invalid args `enabled` for command `set_minimize_to_tray`: invalid type: integer `1`, expected a boolean"},
      {"set_minimize_to_tray", {{"enabled", "true"}}, false,
       "invalid args `enabled` for command `set_minimize_to_tray`: invalid type: string \"true\", expected a boolean"},
      {"set_minimize_to_tray", {{"enabled", nullptr}}, false,
       "invalid args `enabled` for command `set_minimize_to_tray`: invalid type: null, expected a boolean"},
      {"log_error", json::object(), true,
       "invalid args `message` for command `log_error`: command log_error expected a value for key message but the "
       "IPC call used a bytes payload"},
      {"resize_overlay", {{"width", "1"}, {"height", 2}}, false,
       "invalid args `width` for command `resize_overlay`: invalid type: string \"1\", expected f64"},
      {"set_scratchpad_typing_capture", json::object(), false,
       "invalid args `on` for command `set_scratchpad_typing_capture`: command set_scratchpad_typing_capture missing "
       "required key on"},
  };
  for (const auto& c : cases) {
    Outcome o = call(c.cmd, c.args, c.bytes);
    // ASSERT ends the test here, because the next lines dereference the reply.
    ASSERT_TRUE(o.known && o.reply) << c.cmd;
    EXPECT_EQ(o.reply->kind, Reply::Kind::Failure);
    EXPECT_EQ(o.reply->error, c.error);
  }
  // Of the cases above, four tried to set this flag; none may have changed it, since the argument
  // is read before the state is touched.
  EXPECT_FALSE(app.state<TraySettings>()->minimize_to_tray.load());
}

TEST_F(DispatchTest, ConversionRulesOfEachArgumentKind) {
  // u64: 0 and large integers pass, negatives and fractions fail; f64 takes integers; optionals take null.
  auto read = [&](json args, auto reader) {
    // Builds the Invocation directly, without the command table. The reply callback is null, so
    // the returned bool and the output variable are what show how a reading went.
    Invocation in(CommandCall{"some_command", std::move(args), false, &app, "main", nullptr});
    return reader(in);
  };
  EXPECT_TRUE(read({{"n", 0}}, [](Invocation& in) { std::uint64_t v; return in.u64("n", v); }));
  // This is 2^64 - 1, the largest u64. It would not fit a signed 64-bit integer, so a reader going
  // through one would fail this line.
  EXPECT_TRUE(read({{"n", 18446744073709551615ull}}, [](Invocation& in) { std::uint64_t v; return in.u64("n", v) && v == 18446744073709551615ull; }));
  EXPECT_FALSE(read({{"n", -1}}, [](Invocation& in) { std::uint64_t v; return in.u64("n", v); }));
  EXPECT_FALSE(read({{"n", 2.5}}, [](Invocation& in) { std::uint64_t v; return in.u64("n", v); }));
  EXPECT_TRUE(read({{"w", 100}}, [](Invocation& in) { double v; return in.f64("w", v) && v == 100.0; }));
  EXPECT_TRUE(read({{"w", -2.5}}, [](Invocation& in) { double v; return in.f64("w", v) && v == -2.5; }));
  // The variable starts out filled to show that a null argument actively empties it and does not
  // just leave it alone. The next line shows the same for a missing key.
  EXPECT_TRUE(read({{"s", nullptr}}, [](Invocation& in) { std::optional<std::string> v = "x"; return in.opt_text("s", v) && !v; }));
  EXPECT_TRUE(read(json::object(), [](Invocation& in) { std::optional<bool> v = true; return in.opt_boolean("b", v) && !v; }));
  EXPECT_FALSE(read({{"b", "yes"}}, [](Invocation& in) { std::optional<bool> v; return in.opt_boolean("b", v); }));
  // For a raw JSON value null is a valid argument, while a missing key is still a failure, unlike
  // with the optional readers.
  EXPECT_TRUE(read({{"j", nullptr}}, [](Invocation& in) { json v = 1; return in.value("j", v) && v.is_null(); }));
  EXPECT_FALSE(read(json::object(), [](Invocation& in) { json v; return in.value("j", v); }));
}

TEST_F(DispatchTest, TutorialMaskAndLock) {
  ASSERT_TRUE(call("init_tutorial_hotkey_slots", {{"dictation", true}, {"assistant", false}, {"repaste", true}}).reply);
  // The slots are packed as bits: dictation and repaste give 1 + 4 = 5, and the assistant slot is
  // off, so the bit of value 2 stays clear.
  EXPECT_EQ(flags::tutorial_hotkey_slots.load(), 5);
  call("set_tutorial_hotkeys_locked", {{"locked", false}});
  // Unlocking leaves the mask as it was, whereas locking below sets it to 0.
  EXPECT_EQ(flags::tutorial_hotkey_slots.load(), 5);
  EXPECT_FALSE(flags::tutorial_hotkeys_locked.load());
  call("set_tutorial_hotkeys_locked", {{"locked", true}});
  EXPECT_EQ(flags::tutorial_hotkey_slots.load(), 0);
  EXPECT_TRUE(flags::tutorial_hotkeys_locked.load());
  // These flags outlive the fixture, so they are put back by hand for the tests that follow in the
  // same process.
  flags::tutorial_hotkeys_locked = false;
  flags::tutorial_hotkey_slots = 7;
}

TEST_F(DispatchTest, ServerDownAbortsARunningRecordingOnlyWhenSet) {
  auto audio = app.state<AudioState>();
  audio->utterance_active = true;
  call("set_server_down_flag", {{"down", false}});
  // Clearing the flag must neither stop the recording nor emit an event.
  EXPECT_TRUE(audio->utterance_active);
  EXPECT_TRUE(app.events().empty());
  call("set_server_down_flag", {{"down", true}});
  EXPECT_TRUE(flags::server_down.load());
  EXPECT_FALSE(audio->utterance_active);
  // The order matters here: the abort is announced before the end of processing.
  EXPECT_EQ(app.event_names(), (std::vector<std::string>{"recording-aborted", "processing-end"}));
  flags::server_down = false;
}

// The lock is released in a call made after the update flow has ended; a call during the flow
// leaves it in place.
TEST_F(DispatchTest, EndUpdateUiLockResumesOnce) {
  flags::update_ui_locked = true;
  flags::update_flow_active = true;
  call("end_update_ui_lock");
  EXPECT_TRUE(flags::update_ui_locked.load());
  flags::update_flow_active = false;
  call("end_update_ui_lock");
  call("end_update_ui_lock");
  EXPECT_FALSE(flags::update_ui_locked.load());
  // Three calls give one event: the first is held back by the running flow, the second releases
  // the lock, and the third finds it already released.
  ASSERT_EQ(app.events().size(), 1u);
  EXPECT_EQ(app.events()[0].name, "update-flow-active");
  EXPECT_EQ(app.events()[0].payload, json({{"active", false}}));
}

TEST_F(DispatchTest, ApplicationInformation) {
  EXPECT_EQ(call("get_app_version").reply->value, "1.0.0");
  EXPECT_EQ(call("get_app_version_info").reply->value,
            json({{"clientVersion", "1.0.0"}, {"packageVersion", "1.0.0"}, {"overrideActive", false}}));
  // The id is the one that SetUp handed to register_managed_states, so this also shows that the
  // command reads the registered state.
  EXPECT_EQ(call("get_app_instance_id").reply->value, "inst-42");
  EXPECT_EQ(call("get_instance_mode").reply->value, json({{"instanceId", "inst-42"}}));
  // Width comes as an integer and height as a fraction, and both are taken as f64. The command has
  // nothing to return, so its value is null.
  EXPECT_EQ(call("resize_overlay", {{"width", 100}, {"height", 50.5}}).reply->value, nullptr);
}

TEST_F(DispatchTest, LogErrorWritesOneRedLine) {
  ::testing::internal::CaptureStderr();
  call("log_error", {{"message", "x"}});
  // The line is the red colour code, the message, the reset code and one newline.
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "\x1b[31mx\x1b[0m\n");
}

TEST_F(DispatchTest, LogErrorLetsNoEscapeSequenceOfThePageThrough) {
  // A page could otherwise retitle the terminal, rewrite earlier lines or hide text.
  ::testing::internal::CaptureStderr();
  // Escape, bell, carriage return, delete and the one-character control U+009B are dropped; tab,
  // newline and é stay. The printable rest of a sequence remains, such as ]0;owned. The literal is
  // split after \x07 because a hex escape would otherwise take the following b as another digit.
  call("log_error", {{"message", "a\x1b]0;owned\x07" "b\r\x1b[2Jc\td\ne\u009b31mf\x7f é"}});
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "\x1b[31ma]0;ownedb[2Jc\td\ne31mf é\x1b[0m\n");
}

TEST_F(DispatchTest, UnregisteredStateIsRefused) {
  // This app has no registered states, so the name is found and the argument is valid, but the
  // command cannot get its TraySettings and must reply with a failure.
  FakeApp bare;
  Outcome o;
  CommandCall c{"set_minimize_to_tray", {{"enabled", true}}, false, &bare, "main", [&o](Reply r) { o.reply = r; }};
  ASSERT_TRUE(dispatch_ipc_command(c));
  ASSERT_TRUE(o.reply);
  EXPECT_EQ(o.reply->kind, Reply::Kind::Failure);
  EXPECT_NE(o.reply->error.find("must be registered"), std::string::npos);
}

TEST(ManagedStates, RegisteredInTheirFixedOrderWithStartValues) {
  StateRegistry r;
  SharedStates s;
  register_managed_states(r, s, make_instance_id(std::chrono::system_clock::now()));
  // A state added, removed or moved in register_managed_states needs the same change in this list.
  EXPECT_EQ(r.order(), (std::vector<std::string>{
                           "AudioState", "HotkeyState", "MicSelection", "MicStreamState", "AppHandleSlot",
                           "MicDeviceChannel", "AssistantHotkeyState", "DictationHotkeyState", "RepasteHotkeyState",
                           "HotkeyCaptureState", "OverlayHitRegions", "OverlayPollNative", "AppState", "TraySettings",
                           "StartupUpdateState", "PreUpdateFlushState", "AppInstanceRuntime"}));
  EXPECT_EQ(r.try_get<AudioState>()->stream_rate, 32000u);
  EXPECT_EQ(r.try_get<OverlayPollNative>()->scale, 1.0);
  EXPECT_FALSE(r.try_get<AppState>()->is_authenticated.load());
  // The slot exists from the start but holds no app until one is set, so its users must expect
  // null.
  EXPECT_EQ(r.try_get<AppHandleSlot>()->get(), nullptr);
}

TEST(InstanceId, PrefixAndDigits) {
  using namespace std::chrono;
  // A clock set before the epoch gives 0 instead of a negative number.
  EXPECT_EQ(make_instance_id(system_clock::time_point(system_clock::duration(-5))), "inst-0");
  auto id = make_instance_id(system_clock::now());
  // The digits are nanoseconds since the epoch, which have 19 digits from 2001 until 2286.
  ASSERT_EQ(id.size(), 5u + 19u);
  EXPECT_EQ(id.substr(0, 5), "inst-");
  EXPECT_EQ(id.find_first_not_of("0123456789", 5), std::string::npos);
}

}  // namespace
}  // namespace talvenor
