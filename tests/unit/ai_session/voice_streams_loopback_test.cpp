// Live voice streams, their end and replay, whole-clip voice requests and streamed answers against the
// real stand-in backend on loopback.
#include <gtest/gtest.h>

#include <cstring>
#include <future>

#include <boost/asio/co_spawn.hpp>

#include "fakes/prerequisite.h"
#include "output/typing.h"
#include "ai_session/live_stream.h"
#include "app/voice_hooks.h"
#include "capture/voice_turn_port.h"
#include "lib/runtime.h"
#include "ai_session/streamed_answer.h"
#include "ai_session/voice_request.h"
#include "settings/app_state.h"
#include "settings/backend_config.h"
#include "unit/ai_session/ai_ws_fixture.h"
#include "unit/ai_session/standin_process.h"
#include "unit/ai_session/standin_sign_in.h"
#include "unit/ai_session/voice_fixture.h"

namespace talvenor {
namespace {

using testing::run_sync;

using testing::decode_f32le;
using testing::eventually;
using testing::StandinProcess;
using namespace std::chrono_literals;

std::vector<float> ramp(std::size_t from, std::size_t n) {
  std::vector<float> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<float>(from + i);
  return v;
}

class VoiceStreams : public testing::WithStandin<testing::AiWsTest> {
 protected:
  void SetUp() override {
    if (!standin->running()) SKIP_WITHOUT_PREREQUISITE(standin->error());
    AiWsTest::SetUp();
    testing::reset_voice_state();
    install_voice_stream_hooks();
    keyboard = testing::install_shared_keyboard();
    auto d = voice_stream_durations();
    d.dictation_pause = 1ms;
    set_voice_stream_durations(d);
    standin->control("POST", "/reset");
    app_state = testing::sign_in_to_standin(*standin, app);
    inputs.app = &app;
    inputs.route = "dictation";
    inputs.app_context = "Editor | notes";
    inputs.local_time = "2024-03-04T10:15:00+01:00";
    inputs.audio_duration = 2.0f;
    inputs.selected_text = "";
  }
  void TearDown() override {
    if (!standin || !standin->running()) return;
    AiWsTest::TearDown();
    testing::reset_voice_state();
    install_keyboard_factory(nullptr);
  }
  json voice() { return standin->control("GET", "/ai_ws/voice"); }
  void reply(json body) { standin->control("POST", "/ai_ws/reply", body); }
  bool start(std::uint32_t rate, std::string route = "dictation") {
    return run_sync(start_live_voice_stream(route, &app, rate));
  }
  std::shared_ptr<AppState> app_state;
  std::shared_ptr<testing::FakeKeyboard> keyboard;
  TurnContextInputs inputs;
};

TEST_F(VoiceStreams, HoldStreamsEachFeedOnceAndTheEndCarriesTheTurnContext) {
  reply({{"on", "voice_stream_end"},
         {"tokens", {"Hello", " world"}},
         {"channel", "dictation"},
         {"complete", {{"type", "dictation"}, {"text", "Hello world"}}}});
  testing::Captured out(false);
  ASSERT_TRUE(start(32000));
  EXPECT_TRUE(start(32000)) << "a second start in the same turn sends nothing";
  // The live feed: the first push carries the pre-roll (0.8 s), then 200 ms per push.
  std::size_t sent = 0;
  std::vector<std::size_t> blocks = {25600, 6400, 6400, 6400, 6400, 6400};
  for (auto n : blocks) {
    push_live_pcm(ramp(sent, n));
    sent += n;
  }
  push_live_pcm({});  // nothing
  // The release: the whole recording; only the 100 samples the feed has not sent go out.
  forward_pcm_block(ramp(0, sent + 100));
  forward_pcm_block(ramp(0, sent + 100));
  mark_hotkey_release_time();
  EXPECT_GT(live_stream_state().hotkey_released_ms.load(), 0u);
  auto r = run_sync(finish_live_voice_stream(inputs));
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r.value(), (json{{"type", "dictation"}, {"text", "Hello world"}}));
  EXPECT_EQ(keyboard->typed, "") << "a streamed dictation types nothing on its own";
  EXPECT_TRUE(dictation_stream_active());
  finish_dictation_stream(app, r.value()["text"]);
  wait_typing_idle();
  EXPECT_EQ(keyboard->typed, "Hello world");
  EXPECT_TRUE(app.event_names().empty()) << "nothing of a dictation is shown";

  json v = voice();
  ASSERT_EQ(v["streams"].size(), 1u);
  auto& s = v["streams"][0];
  EXPECT_EQ(s["sampleRate"], 32000);
  EXPECT_EQ(s["route"], "dictation");
  ASSERT_EQ(s["frames"].size(), blocks.size() + 1);
  std::vector<float> all;
  for (auto& f : s["frames"]) {
    auto part = decode_f32le(f["base64"]);
    all.insert(all.end(), part.begin(), part.end());
  }
  EXPECT_EQ(all, ramp(0, sent + 100)) << "every sample once, in order";
  EXPECT_EQ(s["frames"][0]["bytes"], 25600 * 4);
  auto& end = s["end"];
  EXPECT_EQ(end["type"], "voice_stream_end");
  EXPECT_EQ(end["stream"], true);
  EXPECT_EQ(end["trail_ms"], 0);
  EXPECT_EQ(end["fields"]["route"], "dictation");
  EXPECT_EQ(end["fields"]["app_context"], "Editor | notes");
  EXPECT_EQ(end["fields"]["audio_duration_secs"], "2");
  EXPECT_EQ(end["fields"]["sample_rate"], "32000");
  EXPECT_EQ(end["fields"]["pcm_format"], "f32le");
  EXPECT_EQ(end["fields"]["selected_text"], "");
  EXPECT_TRUE(end["fields"].contains("dictionary_spelling_hint"));
  EXPECT_FALSE(live_stream_exists());
  std::string log = out.take();
  EXPECT_NE(log.find("[ai_ws] live voice stream started ("), std::string::npos);
  EXPECT_NE(log.find("Hz)"), std::string::npos);
  EXPECT_NE(log.find("[ai_ws] live voice stream end \xE2\x80\x94 awaiting Edge pipeline"), std::string::npos);
}

TEST_F(VoiceStreams, AssistantTokensReachTheWindowsAsAnswerEvents) {
  reply({{"on", "voice_stream_end"},
         {"tokens", {"It is", " noon."}},
         {"complete", {{"type", "answer"}, {"message", "It is noon."}, {"processing_mode", "assistant"}}}});
  inputs.route = "assistant";
  ASSERT_TRUE(start(16000, "assistant"));
  push_live_pcm(ramp(0, 3200));
  auto r = run_sync(finish_live_voice_stream(inputs));
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r.value()["message"], "It is noon.");
  EXPECT_EQ(app.event_names(), (std::vector<std::string>{"voice-turn-ready", "processing-end", "ai-answer-start",
                                                         "ai-answer-delta", "ai-answer-delta"}));
  EXPECT_EQ(app.events().back().payload["fullSoFar"], "It is noon.");
  // The stand-in records the stream's start as it reads it: wait for it rather than race it.
  EXPECT_TRUE(eventually([&] {
    json s = voice()["streams"];
    return !s.empty() && s[0]["sampleRate"] == 16000;
  }));
}

TEST_F(VoiceStreams, AStreamBrokenMidHoldIsReplayedInQuarterSecondFrames) {
  struct Case {
    std::uint32_t rate;
    std::size_t chunk;
  } cases[] = {{48000, 12000}, {6404, 1601}, {6400, 1600}};
  for (auto& c : cases) {
    SCOPED_TRACE(c.rate);
    // No stand-in reset between the cases: it would drop the replay session of the case before, and a
    // stream started before the client has seen that drop would never reach the stand-in.
    reply({{"on", "voice_stream_end"}, {"complete", {{"type", "dictation"}, {"text", "ok"}}}});
    ASSERT_TRUE(start(c.rate));
    std::size_t total = c.chunk * 2 + c.chunk / 2;
    push_live_pcm(ramp(0, c.chunk));
    // The server drops the socket mid-hold: the stream is marked broken, later audio is only buffered.
    voice_flags::turn_started_ms.store(unix_now_ms());
    // The stand-in must have the stream open before it drops the connection.
    ASSERT_TRUE(eventually([&] {
      json s = voice()["streams"];
      return !s.empty() && s.back()["streamId"].is_string() && s.back()["ended"] == false;
    }));
    standin->control("POST", "/ai_ws/push", json{{"steps", json::array({json{{"reset", true}}})}});
    ASSERT_TRUE(eventually([] { return voice_flags::live_stream_broken.load(); }, 10000));
    push_live_pcm(ramp(c.chunk, total - c.chunk));
    testing::Captured out(false);
    auto r = run_sync(finish_live_voice_stream(inputs));
    std::string log = out.take();  // before any assertion, so that a failure is not swallowed by the capture
    ASSERT_TRUE(r.ok()) << r.error() << "\n" << log;
    EXPECT_NE(log.find("[ai_ws] live stream broken/offline \xE2\x80\x94 reconnecting and replaying PCM"),
              std::string::npos);
    // The last stream is the replay (the broken one may or may not have reached the stand-in before the drop).
    json streams;
    ASSERT_TRUE(eventually([&] {
      streams = voice()["streams"];
      return !streams.empty() && streams.back()["ended"] == true;
    }));
    auto& replay = streams[streams.size() - 1];
    EXPECT_EQ(replay["streamId"].get<std::string>().rfind("replay-", 0), 0u);
    EXPECT_EQ(replay["sampleRate"], c.rate);
    std::vector<std::size_t> sizes;
    std::vector<float> all;
    for (auto& f : replay["frames"]) {
      sizes.push_back(f["bytes"].get<std::size_t>() / 4);
      auto part = decode_f32le(f["base64"]);
      all.insert(all.end(), part.begin(), part.end());
    }
    EXPECT_EQ(sizes, (std::vector<std::size_t>{c.chunk, c.chunk, c.chunk / 2}));
    EXPECT_EQ(all, ramp(0, total));
    EXPECT_TRUE(replay["ended"]);
  }
}

TEST_F(VoiceStreams, ACompletionThatNeverComesIsSalvagedOrFails) {
  auto d = voice_stream_durations();
  d.response_wait = 400ms;
  set_voice_stream_durations(d);
  // An assistant turn whose answer streamed: the text shown so far becomes the reply.
  reply({{"on", "voice_stream_end"}, {"tokens", {" Partial", " answer "}}});
  inputs.route = "assistant";
  ASSERT_TRUE(start(16000, "assistant"));
  push_live_pcm(ramp(0, 1600));
  testing::Captured out(false);
  auto r = run_sync(finish_live_voice_stream(inputs));
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r.value(), (json{{"type", "answer"}, {"message", "Partial answer"}, {"processing_mode", "assistant"}}));
  EXPECT_NE(out.take().find("[ai_ws] complete frame missing \xE2\x80\x94 salvaged streamed reply"), std::string::npos);
  EXPECT_FALSE(ai_ws_ready()) << "the session is torn down";
  EXPECT_FALSE(voice_request_pending());
  ASSERT_TRUE(eventually([&] { return standin->control("GET", "/ai_ws/sessions")["sessions"][0]["closed"] == true; }));

  // A dictation turn: nothing is salvaged. A completion after the time-out is dropped.
  reset_dictation_stream();
  inputs.route = "dictation";
  reply({{"on", "voice_stream_end"}, {"tokens", {"typed"}}, {"channel", "dictation"}, {"silent", false}});
  ASSERT_TRUE(start(16000));
  push_live_pcm(ramp(0, 1600));
  r = run_sync(finish_live_voice_stream(inputs));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "Voice request timed out");
  complete_voice_request(Result<json>(json{{"type", "dictation"}}));  // late: nobody waits, nothing breaks
  EXPECT_FALSE(voice_request_pending());
}

TEST_F(VoiceStreams, WholeClipVoiceRequests) {
  VoiceRequest req;
  req.wav = {'R', 'I', 'F', 'F', 1, 2, 3};
  req.inputs = inputs;
  req.inputs.route = " Dictation";
  req.inputs.audio_duration = 3.0f;
  req.inputs.dictation_context = " \n ";
  struct Case {
    json reply;
    std::optional<std::string> error;
  } cases[] = {
      {{{"on", "voice"}, {"complete", {{"type", "dictation"}, {"text", "hi"}}}}, std::nullopt},
      {{{"on", "voice"}, {"error", {{"code", "BAD_AUDIO"}, {"message", "Audio unreadable"}}}},
       std::string("Audio unreadable")},
      {{{"on", "voice"}, {"serverDown", true}}, std::string("We're unable to process your request at this time.")},
  };
  for (auto& c : cases) {
    reply(c.reply);
    auto r = run_sync(send_voice_request(req));
    if (c.error) {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error(), *c.error);
    } else {
      ASSERT_TRUE(r.ok()) << r.error();
      EXPECT_EQ(r.value()["text"], "hi");
    }
    EXPECT_FALSE(voice_request_pending()) << "the slot is free for the next turn";
  }
  auto names = app.event_names();
  EXPECT_NE(std::find(names.begin(), names.end(), "server-down-changed"), names.end());
  json v = voice()["voices"];
  ASSERT_EQ(v.size(), 3u);
  auto& m = v[0]["message"];
  EXPECT_EQ(m["type"], "voice");
  EXPECT_EQ(m["route"], " Dictation");
  EXPECT_EQ(m["stream"], true);
  EXPECT_EQ(m["fields"]["audio_duration_secs"], "3");
  EXPECT_FALSE(m["fields"].contains("dictation_context"));
  EXPECT_FALSE(m["fields"].contains("sample_rate"));
  EXPECT_EQ(v[0]["audioBytes"], 7);
  EXPECT_EQ(recent_typed_text().snapshot(), " \n ");
}

// A start made for a press whose recording is given up while the start still waits for the session (a
// tap, a clip too short, a newer press) opens no stream, so the next press does not inherit one with the
// old audio in it; a start for the current generation opens one.
TEST_F(VoiceStreams, AStartForAGivenUpRecordingOpensNoStream) {
  // The session stays unready long enough for the test to see it and give the recording up first, even on a
  // busy machine.
  standin->control("POST", "/ai_ws/faults", json{{"readyDelayMs", 3000}});
  const std::uint64_t generation = live_stream_generation();
  auto started = std::async(std::launch::async, [&] {
    return run_sync(start_live_voice_stream("dictation", &app, 16000, generation));
  });
  ASSERT_TRUE(eventually([&] { return !standin->control("GET", "/ai_ws/sessions")["sessions"].empty(); }));
  cancel_live_voice();  // the recording is given up while the session is not ready yet
  EXPECT_FALSE(started.get());
  EXPECT_FALSE(live_stream_exists());
  EXPECT_TRUE(voice()["streams"].empty()) << "no stream was announced";
  EXPECT_TRUE(run_sync(start_live_voice_stream("dictation", &app, 16000, live_stream_generation())));
  EXPECT_TRUE(live_stream_exists());
  EXPECT_EQ(voice()["streams"].size(), 1u);
}

// The press's start never holds a thread while it waits for the session: eight presses while the backend
// does not answer return at once and leave the blocking pool free (the clip evaluation, the device list).
TEST_F(VoiceStreams, APressStartWaitsForTheSessionWithoutHoldingAThread) {
  standin->control("POST", "/ai_ws/faults", json{{"neverUpgrade", true}});
  auto d = ai_ws_durations();
  d.connect_deadline = 1000ms;
  d.ready_wait = 300ms;
  set_ai_ws_durations(d);
  auto start = live_voice_port().start_live_voice_stream;
  ASSERT_TRUE(start);
  auto finished = std::make_shared<std::atomic<int>>(0), opened = std::make_shared<std::atomic<int>>(0);
  const auto t0 = std::chrono::steady_clock::now();
  for (int i = 0; i < 8; ++i)
    start(app, "dictation", 16000, live_stream_generation(), [finished, opened](bool ok) {
      *opened += ok;
      ++*finished;
    });
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 500ms) << "the presses waited for their starts";
  auto ran = std::make_shared<std::promise<void>>();
  spawn_blocking([ran] { ran->set_value(); });
  EXPECT_EQ(ran->get_future().wait_for(2s), std::future_status::ready) << "the blocking pool is taken";
  ASSERT_TRUE(eventually([&] { return finished->load() == 8; }, 20000));
  EXPECT_EQ(opened->load(), 0);
}

TEST_F(VoiceStreams, StartRefusalCancelAndAbort) {
  // A pending voice request refuses a new stream before anything changes.
  ASSERT_TRUE(claim_voice_request().ok());
  {
    std::lock_guard l(live_stream_state().buffer_mu);
    live_stream_state().live_pcm_buffer = {1, 2};
  }
  testing::Captured err(true);
  EXPECT_FALSE(start(16000));
  EXPECT_NE(err.take().find("[ai_ws] refusing live stream \xE2\x80\x94 prior voice turn still in flight"),
            std::string::npos);
  EXPECT_EQ(live_stream_state().live_pcm_buffer.size(), 2u);
  EXPECT_EQ(claim_voice_request().error(), "Voice request already in flight");

  // abort_voice_turn fails the turn with its message and restarts the session.
  auto response = take_voice_response();
  ASSERT_TRUE(response.ok());
  abort_voice_turn("Voice processing timed out. Please try again.");
  auto r = run_sync(await_taken_response(response.value()));
  EXPECT_EQ(r.error(), "Voice processing timed out. Please try again.");
  EXPECT_EQ(run_sync(await_voice_response()).error(), "No voice request in flight");

  // With nothing in flight an abort does nothing; a cancel ends the stream and tells the server.
  ASSERT_TRUE(start(0));
  EXPECT_EQ(live_stream_state().live_sample_rate.load(), 1u);
  EXPECT_TRUE(eventually([&] {
    json s = voice()["streams"];
    return !s.empty() && s.back()["sampleRate"] == 1;
  }));
  std::uint64_t gen = rt_flags::hold_session_generation.load();
  abort_voice_turn("x");
  EXPECT_TRUE(voice_flags::live_stream_active.load());
  push_live_pcm(ramp(0, 10));
  cancel_live_voice();
  EXPECT_FALSE(live_stream_exists());
  EXPECT_EQ(rt_flags::hold_session_generation.load(), gen + 1);
  EXPECT_EQ(live_stream_state().live_sample_rate.load(), 1u) << "kept";
  push_live_pcm(ramp(0, 10));
  EXPECT_TRUE(live_stream_state().live_pcm_buffer.empty()) << "no stream: nothing buffered";
  ASSERT_TRUE(eventually([&] {
    json s = voice()["streams"];
    return !s.empty() && s.back()["cancelled"] == true;
  }));
  EXPECT_EQ(voice()["streams"].back()["samples"], 10);
  EXPECT_EQ(run_sync(finish_live_voice_stream(inputs)).error(), "No live voice stream");
}

}  // namespace
}  // namespace talvenor
