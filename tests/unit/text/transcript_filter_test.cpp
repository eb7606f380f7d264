/*
 * Checks the filters between speech recognition or a model's output and the text that is used.
 * Transcription events are folded one by one into a transcript and a done flag owned by the
 * caller, with noise thrown away and usage figures handed to an optional sink. Two further
 * functions drop remarks about looking at the screen and read a string member out of JSON that is
 * still arriving.
 */
#include "text/transcript_filter.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace talvenor {
namespace {

using nlohmann::json;

TEST(IsSttGarbage, Table) {
  struct Case {
    std::string text;
    bool garbage;
  };
  // Blank text and stock phrases such as thanks for watching are garbage whatever their case. The
  // limits are narrow: "um" alone is garbage and "um hello" is not. Length is measured in
  // characters, not bytes: a single "é" is garbage although it takes two bytes, and "éé" passes.
  const std::vector<Case> cases = {
      {"", true},
      {" \n\t", true},
      {"  Thank you for watching!  ", true},
      {"Thanks for watching. Bye", true},
      {"Bye. See you", true},
      {"um! hello", true},
      {"um hello", false},
      {"um", true},
      {"UM", true},
      {"Um, so", false},
      {"ok", false},
      {"a!!", true},
      {"a!!!", false},
      {"123", true},
      {"Insert space here please", true},
      {"insert a longer sentence here about the project and its many parts", false},
      {"understood, I will proceed", true},
      {"\u2026", true},
      {"...", true},
      {"Hello, world!", true},
      {"Hello world, how are you", false},
      {"CONTEXT: the user", false},
      {"context: ", true},
      {"\u00c7a", false},
      {"\u00e9", true},
      {"\u00aa", true},
      {"\u00e9\u00e9", false},
      {"\u4f60\u597d", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(is_stt_garbage(c.text), c.garbage);
  }
}

// The event type is passed beside the event, so the JSON in the tables has no type member.
constexpr const char* kDelta = "conversation.item.input_audio_transcription.delta";
constexpr const char* kCompleted = "conversation.item.input_audio_transcription.completed";

TEST(HandleTranscriptionEvent, Table) {
  struct Case {
    std::string name;
    std::vector<std::pair<const char*, json>> events;
    std::string transcript;
    bool done;
    std::string log;  // expected part of the last log line, if any
  };
  // A delta that begins with the text so far replaces it ("Go", then "Good"), one that the text
  // already begins with is ignored, and others are appended without a space. An accepted
  // completion is trimmed, sets done and shuts out later deltas; only a longer completion replaces
  // it. A completion with no usable text leaves done false and keeps what the deltas gathered. A
  // transcript member that is null still counts as present, so the delta beside it is not used.
  const std::vector<Case> cases = {
      {"deltas that repeat grow", {{kDelta, {{"delta", "Go"}}}, {kDelta, {{"delta", "Good"}}}}, "Good", false, ""},
      {"deltas append", {{kDelta, {{"delta", "Good"}}}, {kDelta, {{"delta", "morning"}}}}, "Goodmorning", false, ""},
      {"a shorter delta is kept out", {{kDelta, {{"delta", "Good morning"}}}, {kDelta, {{"delta", "Good"}}}},
       "Good morning", false, ""},
      {"completion replaces deltas",
       {{kDelta, {{"delta", "Good"}}}, {kDelta, {{"delta", "morning"}}}, {kCompleted, {{"transcript", " Good morning. "}}}},
       "Good morning.", true, "[openai_rt] transcript ready (13c): Good morning."},
      {"a shorter completion leaves the accepted one",
       {{kCompleted, {{"transcript", "Good morning"}}}, {kCompleted, {{"transcript", "Good"}}}}, "Good morning", true,
       "transcript ready"},
      {"a longer completion replaces it",
       {{kCompleted, {{"transcript", "Good morning"}}}, {kCompleted, {{"transcript", "Good morning again"}}}},
       "Good morning again", true, "transcript ready (18c)"},
      {"late deltas are ignored", {{kCompleted, {{"transcript", "Hello there"}}}, {kDelta, {{"delta", "xyz"}}}},
       "Hello there", true, "transcript ready (11c): Hello there"},
      {"garbage completion is discarded", {{kCompleted, {{"transcript", "Thank you for watching."}}}}, "", false,
       "[openai_rt] transcription.completed discarded (silence/garbage)"},
      {"completion without text", {{kCompleted, json::object()}}, "", false, "discarded (silence/garbage)"},
      {"completion without text keeps the deltas", {{kDelta, {{"delta", "Good"}}}, {kCompleted, {{"item_id", "x"}}}},
       "Good", false, "transcript ready (4c): Good"},
      {"garbage deltas are skipped", {{kDelta, {{"delta", "um"}}}, {kDelta, {{"delta", "Hi there"}}}}, "Hi there",
       false, ""},
      {"text from the item",
       {{kCompleted, {{"item", {{"content", json::array({{{"transcript", "From the item"}}})}}}}}}, "From the item",
       true, "transcript ready"},
      {"the first member present decides",
       {{kCompleted, {{"transcript", nullptr}, {"delta", "ignored words"}}}}, "", false, "discarded"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string transcript;
    bool done = false;
    testing::internal::CaptureStderr();
    // Transcript and done carry the state from one event to the next, so they start fresh for each
    // row and not for each event.
    for (const auto& [type, event] : c.events) handle_transcription_event(event, type, transcript, done);
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(transcript, c.transcript);
    EXPECT_EQ(done, c.done);
    // An empty expectation is strict: deltas must write nothing to the log.
    if (c.log.empty()) {
      EXPECT_EQ(log, "");
    } else {
      EXPECT_NE(log.find(c.log), std::string::npos) << log;
    }
  }
}

// Five events lead to three reports: usage on a delta is not handed on, and neither is a
// completion without usage. The id is built from item_id, else from event_id, else from generated
// digits.
TEST(HandleTranscriptionEvent, HandsUsageOnWithAStableId) {
  std::vector<std::string> ids;
  const TranscriptionUsageSink sink = [&](const json& usage, const std::string& id) {
    EXPECT_EQ(usage.value("total_tokens", 0), 7);
    ids.push_back(id);
  };
  const json usage = {{"total_tokens", 7}};
  std::string transcript;
  bool done = false;
  testing::internal::CaptureStderr();
  // None of these completions carries any text, and the usage is reported all the same.
  handle_transcription_event({{"item_id", "item_1"}, {"event_id", "ev_1"}, {"usage", usage}}, kCompleted, transcript,
                             done, sink);
  handle_transcription_event({{"event_id", "ev_2"}, {"usage", usage}}, kCompleted, transcript, done, sink);
  handle_transcription_event({{"usage", usage}}, kCompleted, transcript, done, sink);
  handle_transcription_event({{"usage", usage}, {"delta", "x"}}, kDelta, transcript, done, sink);
  handle_transcription_event({{"item_id", "item_2"}}, kCompleted, transcript, done, sink);
  testing::internal::GetCapturedStderr();
  // Stops the test here if the count is wrong, since the lines below index into the list.
  ASSERT_EQ(ids.size(), 3u);
  EXPECT_EQ(ids[0], "transcription:item_1");
  EXPECT_EQ(ids[1], "transcription:ev_2");
  EXPECT_TRUE(ids[2].starts_with("transcription:"));
  // The prefix "transcription:" is 14 characters long, so the search starts right after it and
  // finds nothing but digits.
  EXPECT_EQ(ids[2].find_first_not_of("0123456789", 14), std::string::npos) << ids[2];
}

TEST(ScreenNarrationFilter, Table) {
  struct Case {
    std::string text, out;
  };
  // A remark about viewing the screen empties the whole text, in any case of letters. The verb
  // alone is not enough: "Looking at the weather" passes. Text that passes is trimmed.
  const std::vector<Case> cases = {
      {"", ""},
      {"   ", ""},
      {"  Let me capture your screen first. ", ""},
      {"Taking a SCREENSHOT now", ""},
      {"I'll inspect the screen", ""},
      {"I'm looking at your screen", ""},
      {"Looking at the weather", "Looking at the weather"},
      {"  Done, the timer is set. ", "Done, the timer is set."},
      {"Inspecting the logs", "Inspecting the logs"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(screen_narration_filter(c.text), c.out);
  }
}

TEST(ReadPartialStringMember, Table) {
  struct Case {
    std::string json_text;
    std::optional<std::string> value;
  };
  // The closing parenthesis ends the raw literal and is not part of the JSON, so the first row
  // really stops after "Hel". A string cut short gives what has arrived, and an empty string is
  // distinct from no value, which means that the opening quote is missing or the member is not a
  // string. Quote, backslash, tab and newline escapes are decoded, other escapes just lose their
  // backslash, and a lone backslash at the end is dropped.
  const std::vector<Case> cases = {
      {R"({"message": "Hel)", "Hel"},
      {R"({"message":"a\"b\nc"})", "a\"b\nc"},
      {R"({"message":"tab\tslash\\ other\q"})", "tab\tslash\\ otherq"},
      {R"({"message": "")", ""},
      {R"({"message": "ends\)", "ends"},
      {R"({"message":)", std::nullopt},
      {R"({"message": 5})", std::nullopt},
      {R"({"message")", std::nullopt},
      {R"({"other": "x"})", std::nullopt},
      {R"({"message": "caf\u00e9 ok")", "cafu00e9 ok"},
      {"{\"message\": \"na\xc3\xafve\"}", "na\xc3\xafve"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json_text);
    EXPECT_EQ(read_partial_string_member(c.json_text, "message"), c.value);
  }
}

}  // namespace
}  // namespace talvenor
