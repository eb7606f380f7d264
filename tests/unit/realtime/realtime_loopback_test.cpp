// Realtime sessions against the real speech stand-in on loopback: the per-turn session's phases and
// faults, the hold session (PCM streamed mid-hold, supersession, ready time-out, closing), hold turns
// (early response, dictation filter, pruning) and a whole ephemeral turn finalised over the AI socket.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ssl.hpp>

#include "fakes/prerequisite.h"
#include "ai_session/hold_rt_slot.h"
#include "ai_session/live_stream.h"
#include "app/voice_hooks.h"
#include "ai_session/realtime_keys.h"
#include "ai_session/streamed_answer.h"
#include "ai_session/voice_request.h"
#include "platform/screen.h"
#include "realtime/rt_protocol.h"
#include "realtime/rt_sessions.h"
#include "settings/app_state.h"
#include "settings/backend_config.h"
#include "unit/ai_session/ai_ws_fixture.h"
#include "unit/ai_session/standin_process.h"
#include "unit/ai_session/standin_sign_in.h"
#include "unit/ai_session/voice_fixture.h"

namespace talvenor {
namespace {

using testing::run_sync;

using testing::eventually;
using namespace std::chrono_literals;

// The pattern repeats every 200 samples and from sets where it starts, so blocks join without a
// seam: tone(4800, 4800) goes on exactly where tone(4800) stopped. A block sent twice, left out or
// put in the wrong place then shows up in a comparison, unless the shift is a multiple of 200.
std::vector<float> tone(std::size_t n, std::size_t from = 0) {
  std::vector<float> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<float>(((from + i) % 200) - 100) / 128.0f;
  return v;
}

// The expected samples come from the same converter that the tests link, so a comparison checks
// which samples were sent and in what order, not the quality of the resampling. Bytes are joined
// low byte first: 0x34, 0x12 becomes 0x1234.
std::vector<std::int16_t> as_pcm16(const std::vector<float>& x, std::uint32_t rate) {
  auto b = resample_to_pcm16_24k(x, rate);
  std::vector<std::int16_t> out(b.size() / 2);
  for (std::size_t i = 0; i < out.size(); ++i) out[i] = static_cast<std::int16_t>(b[2 * i] | (b[2 * i + 1] << 8));
  return out;
}

// A fixed 4 by 4 grey picture (48 bytes of RGB), so a test that inspects the screen needs no
// display.
struct OneColour : ScreenSource {
  std::optional<RgbImage> capture_primary() override {
    RgbImage img;
    img.width = 4;
    img.height = 4;
    img.pixels.assign(4 * 4 * 3, 128);
    return img;
  }
};

class Realtime : public testing::WithStandin<testing::AiWsTest> {
 protected:
  void SetUp() override {
    if (!standin->running()) SKIP_WITHOUT_PREREQUISITE(standin->error());
    AiWsTest::SetUp();
    testing::reset_voice_state();
    install_voice_stream_hooks();
    install_realtime_route(true);
    standin->control("POST", "/reset");
    set_realtime_endpoint_for_tests(standin->url());
    // Short waits keep the time-out tests quick. The tests' delays are chosen against these
    // numbers: an acknowledgement 250 ms late is past the assistant's 150 ms, for example, so
    // change the two together.
    RealtimeSessionDurations d;
    d.ack_assistant = 150ms;
    d.ack_dictation = 400ms;
    d.transcript_wait = 200ms;
    d.session = 5000ms;
    d.hold_key_wait = 400ms;
    d.hold_ready_wait = 400ms;
    set_realtime_session_durations(d);
    app_state = testing::sign_in_to_standin(*standin, app);
    setenv("TALVENOR_EPHEMERAL_RT", "on", 1);
    RealtimeKeyDurations kd;
    kd.mint_ready_wait = 500ms;
    set_realtime_key_durations(kd);
  }
  // Pool refills started by a test end before the next test (they would mint on its connection).
  static void no_refills() {
    eventually([] { return !pool_refill_in_flight("assistant") && !pool_refill_in_flight("dictation"); }, 10000);
  }
  // The order matters. Refills are switched off before the wait, so no new one starts while the
  // last ones end; the kept session is closed and the pools are emptied before the durations and
  // the endpoint go back to their defaults. The early return matches SetUp, which stops at the
  // same condition before it has set anything up, while GoogleTest still calls TearDown.
  void TearDown() override {
    if (!standin || !standin->running()) return;
    setenv("TALVENOR_EPHEMERAL_RT", "off", 1);
    no_refills();
    close_kept_hold_rt();
    (void)take_pooled_key("assistant");
    (void)take_pooled_key("dictation");
    set_realtime_key_durations({});
    unsetenv("TALVENOR_EPHEMERAL_RT");
    set_realtime_endpoint_for_tests("");
    set_realtime_session_durations({});
    set_ephemeral_turn_durations({});
    set_realtime_session_port({});
    install_screen_source(nullptr);
    AiWsTest::TearDown();
    testing::reset_voice_state();
  }
  MintedKey key(std::string name, std::string route = "assistant") {
    standin->control("POST", "/realtime_speech/keys", json{{"key", name}, {"route", route}});
    MintedKey k;
    k.ephemeral_key = name;
    k.model = "gpt-realtime-2.1-mini";
    k.route = route;
    return k;
  }
  // Like key(), but the key goes into the pool as a mint reply's JSON, which is where a hold
  // opening looks for it.
  void pool(std::string name, std::string route) {
    standin->control("POST", "/realtime_speech/keys", json{{"key", name}, {"route", route}});
    store_pooled_key(route, json{{"ephemeral_key", name}, {"model", "gpt-realtime-2.1-mini"}, {"route", route}});
  }
  void faults(json f) { standin->control("POST", "/realtime_speech/faults", f); }
  void script(json s) { standin->control("POST", "/realtime_speech/script", s); }
  // A fresh snapshot on each call, in the order the sockets were opened; the index counts failed
  // sessions too. Call it again inside eventually() rather than polling a saved copy.
  json sessions() { return standin->control("GET", "/realtime_speech/sessions")["sessions"]; }
  void mint_answer(json how) { standin->control("POST", "/ai_ws/mint", how); }
  json finalizes() { return standin->control("GET", "/ai_ws/realtime")["finalizes"]; }
  // Empties both pools once no refill is under way.
  static void empty_pools() {
    // Taking the keys first would let a refill under way put a new one back.
    no_refills();
    (void)take_pooled_key("assistant");
    (void)take_pooled_key("dictation");
  }
  // What the capture adds during a hold, without a backend stream: buffered and forwarded to the hold
  // session once it is live.
  static void hold_feed(const std::vector<float>& x) {
    auto& ls = live_stream_state();
    // The insert and the forward share one hold of the lock, so the length passed on is that of
    // the buffer with this block at its end.
    std::lock_guard l(ls.buffer_mu);
    ls.live_pcm_buffer.insert(ls.live_pcm_buffer.end(), x.begin(), x.end());
    forward_pcm_to_hold_rt(ls.live_pcm_buffer, ls.live_pcm_buffer.size());
  }
  static std::vector<float> hold_buffer() {
    std::lock_guard l(live_stream_state().buffer_mu);
    return live_stream_state().live_pcm_buffer;
  }
  // An event without a string type gives an empty entry, so positions here match positions in the
  // session's events.
  static std::vector<std::string> types(const json& session) {
    std::vector<std::string> t;
    for (auto& e : session["events"]) t.push_back(e["type"].is_string() ? e["type"].get<std::string>() : "");
    return t;
  }
  // Joins the samples of all append events, so a test does not depend on how the audio was cut
  // into blocks.
  static std::vector<std::int16_t> appended(const json& session) {
    std::vector<std::int16_t> out;
    for (auto& e : session["events"])
      if (e["type"] == "input_audio_buffer.append")
        for (auto& v : e["samples"]) out.push_back(v.get<std::int16_t>());
    return out;
  }
  Result<RealtimeTurnResult> turn(MintedKey k, std::vector<float> pcm, bool dictation, std::string ctx = "") {
    return run_sync(run_realtime_turn(std::move(k), std::move(pcm), 16000, dictation, std::move(ctx), app));
  }
  // Opens a hold session for the route while a live stream runs; returns whether it went live.
  bool open_hold(const std::string& route, std::uint32_t rate = 24000) {
    live_stream_state().live_sample_rate.store(rate);
    voice_flags::live_stream_active.store(true);
    // fetch_add returns the old value, so adding one gives the generation just stored: from 7 the
    // counter goes to 8 and gen is 8. An opening whose generation is no longer the current one
    // gives up.
    std::uint64_t gen = rt_flags::hold_session_generation.fetch_add(1) + 1;
    // The captures live in the temporary lambda, which lasts until the end of this statement. That
    // is enough because run_sync blocks until the coroutine is done; an awaitable kept for later
    // would outlive its captures.
    run_sync([this, route, gen]() -> boost::asio::awaitable<int> {
      co_await open_hold_rt_session_task(&app, route, gen);
      co_return 0;
    }());
    return hold_rt_ready();
  }
  std::shared_ptr<AppState> app_state;
};

// ---- per-turn session ----

TEST_F(Realtime, PerTurnAssistantWithALateAcknowledgementSendsOneResponse) {
  // 250 ms is later than the 150 ms allowed for the assistant's acknowledgement, so the turn asks
  // for its response without it. The acknowledgement that then arrives must not trigger a second
  // response.create.
  faults({{"ackDelayMs", 250}});
  // The transcript follows the late acknowledgement, after the response: the wait for it has room.
  auto d = realtime_session_durations();
  d.transcript_wait = 3000ms;
  set_realtime_session_durations(d);
  testing::Captured out(false);
  auto r = turn(key("ek_late"), tone(16000), false, "Local time: noon");
  std::string log = out.take();
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->text, "It is time for tea.");
  EXPECT_EQ(r->input_transcript, "what time is it");
  EXPECT_EQ(r->model, "gpt-realtime-2.1-mini");
  EXPECT_EQ(r->cost_event_id.rfind("desktop-", 0), 0u);
  EXPECT_TRUE(r->streamed_to_client);
  EXPECT_GT(r->usage.responses, 0u);
  EXPECT_GT(r->usage.tx_in_audio, 0u);
  EXPECT_NE(log.find("commit ack slow"), std::string::npos);
  EXPECT_EQ(log.find("ek_late"), std::string::npos) << "the key never appears in the log";
  ASSERT_TRUE(eventually([&] { return sessions()[0]["closed"].get<bool>(); })) << "the socket closes after the turn";
  json s = sessions()[0];
  auto t = types(s);
  EXPECT_EQ(std::count(t.begin(), t.end(), "response.create"), 1);
  ASSERT_GE(t.size(), 4u);
  // The context text travels as an item ahead of the clear. A turn without context starts with the
  // clear, as the empty clip in PerTurnFaults shows.
  EXPECT_EQ(t[0], "conversation.item.create");
  EXPECT_EQ(t[1], "input_audio_buffer.clear");
  EXPECT_EQ(s["protocol"], "realtime");
  EXPECT_TRUE(s["authorization"].is_null());
  // Exact equality: the one second of audio is appended once, with nothing before or after it.
  EXPECT_EQ(appended(s), as_pcm16(tone(16000), 16000));
  EXPECT_NE(std::find(t.begin(), t.end(), "conversation.item.create"), t.end());
}

TEST_F(Realtime, PerTurnFaults) {
  faults({{"ackWithoutItemId", true}});
  auto r = turn(key("ek_a", "dictation"), tone(8000), true);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "Committed recording has no item ID");

  faults({{"ackWithoutItemId", false}, {"dropBeforeReady", true}});
  r = turn(key("ek_b"), tone(8000), false);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "OpenAI Realtime session never became ready");

  faults({{"dropBeforeReady", false}});
  // Neither a transcript nor a tool call comes back, which the turn reports as no speech rather
  // than as a failure of the service.
  script({{"route", "assistant"}, {"transcript", nullptr}, {"toolCalls", json::array()}});
  r = turn(key("ek_c"), tone(8000), false);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "NO_SPEECH");

  faults({{"errorOn", {{"type", "input_audio_buffer.commit"}, {"message", "boom"}}}});
  r = turn(key("ek_d"), tone(8000), false);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "OpenAI Realtime error: boom");

  faults({{"errorOn", nullptr}});
  r = turn(key("ek_e"), {}, true);
  ASSERT_FALSE(r.ok());
  // The fifth socket: ek_a to ek_d took indices 0 to 3, and the one dropped before it was ready
  // counts as well.
  json empty = sessions()[4];
  EXPECT_EQ(types(empty), (std::vector<std::string>{"input_audio_buffer.clear", "input_audio_buffer.commit"}))
      << "an empty clip sends only the clear and the commit";

  // The text "ek" is not empty and still counts as no key; in the next call a model of one space
  // counts as missing.
  r = turn(MintedKey{"ek", "m"}, tone(10), false);
  EXPECT_EQ(r.error(), "Realtime mint missing ephemeral key");
  r = turn(MintedKey{"ek", " "}, tone(10), false);
  EXPECT_EQ(r.error(), "Realtime mint missing model") << "the model is checked first";
  EXPECT_EQ(sessions().size(), 5u) << "no socket for a bad key";
}

// The screen goes to the speech provider only with the "Enhanced" processor (the blocked line is logged
// otherwise), and at most once per turn.
TEST_F(Realtime, PerTurnInspectsTheScreenOnlyWhenEnhancedAndAtMostOnce) {
  install_screen_source(std::make_shared<OneColour>());
  // The processor setting is read from the user's settings file under XDG_DATA_HOME. A temporary
  // directory keeps the test away from the real settings of whoever runs it. mkdtemp fills in the
  // template in place, so the array must be writable.
  char tmpl[] = "/tmp/talvenor-rt-home-XXXXXX";
  const std::filesystem::path home = ::mkdtemp(tmpl);
  const char* old_home = std::getenv("XDG_DATA_HOME");
  // Copied into a string because the pointer from getenv may no longer be valid after setenv. The
  // optional keeps "not set" apart from "set to nothing", so the end of the test can restore
  // either.
  const std::optional<std::string> saved = old_home ? std::optional<std::string>(old_home) : std::nullopt;
  ::setenv("XDG_DATA_HOME", home.c_str(), 1);
  {
    std::lock_guard l(app_state->user_mu);
    app_state->active_user_id = "rt-user";
  }
  const auto dir = home / "Talvenor" / "users" / "rt-user";
  std::filesystem::create_directories(dir);
  for (const std::string processor : {"Standard", "Enhanced"}) {
    SCOPED_TRACE(processor);
    // The temporary stream closes at the end of the statement, so the file is complete on disk
    // before the turn starts. The second pass overwrites the first.
    std::ofstream(dir / "settings.json") << json{{"processor", processor}}.dump();
    // The model asks for the screen in its first response and again in the follow-up, next to the
    // reply. The second request is what tests the limit of one picture per turn.
    script({{"route", "assistant"},
            {"toolCalls", {{{"name", "inspect_screen"}, {"arguments", json::object()}}}},
            {"followUp", {{"toolCalls", {{{"name", "inspect_screen"}, {"arguments", json::object()}},
                                         {{"name", "reply"}, {"arguments", {{"message", "A grey square."}}}}}}}}});
    testing::Captured out(false);
    auto r = turn(key("ek_img_" + processor), tone(16000), false);
    const std::string log = out.take();
    const bool enhanced = processor == "Enhanced";
    json session = sessions().back();
    auto t = types(session);
    int images = 0;
    for (auto& e : session["events"])
      if (e["type"] == "conversation.item.create" && e["event"]["item"]["role"] == "user") ++images;
    EXPECT_EQ(images, enhanced ? 1 : 0);
    // With "Enhanced" the picture leads to a second response that carries the answer. With
    // "Standard" the request is blocked and the turn ends after the first, so only the "Enhanced"
    // pass checks the reply text.
    EXPECT_EQ(std::count(t.begin(), t.end(), "response.create"), enhanced ? 2 : 1);
    EXPECT_EQ(log.find("[CTX] inspect_screen blocked \xE2\x80\x94 Enhanced processor required") != std::string::npos,
              !enhanced)
        << log;
    if (enhanced) {
      ASSERT_TRUE(r.ok()) << r.error();
      EXPECT_EQ(r->text, "A grey square.");
    }
  }
  {
    std::lock_guard l(app_state->user_mu);
    app_state->active_user_id.clear();
  }
  // The variable is shared by the whole process, so later tests would otherwise look for their
  // data in the directory removed below.
  if (saved) ::setenv("XDG_DATA_HOME", saved->c_str(), 1);
  else ::unsetenv("XDG_DATA_HOME");
  std::filesystem::remove_all(home);
}

// ---- hold session ----

TEST_F(Realtime, HoldStreamsEverySampleOnceAcrossTheGoLive) {
  pool("ek_hold", "dictation");
  live_stream_state().live_sample_rate.store(24000);
  voice_flags::live_stream_active.store(true);
  // Pushes run before, during and after the opening.
  std::atomic<bool> stop{false};
  // Written by the feeder alone and read here only after join(), so it needs no atomic.
  std::size_t pushed = 0;
  std::thread feeder([&] {
    while (!stop.load()) {
      // 480 samples are 20 ms of sound at 24 kHz, pushed about every 2 ms. Running well ahead of
      // real time makes it likely that a push falls into the moment when the session goes live.
      push_live_pcm(tone(480, pushed));
      pushed += 480;
      std::this_thread::sleep_for(2ms);
    }
  });
  // Leaves a backlog in the buffer, so the opening has to send old samples before it can pass on
  // new ones. The 60 ms after the opening cover the plain forwarding.
  std::this_thread::sleep_for(30ms);
  std::uint64_t gen = rt_flags::hold_session_generation.fetch_add(1) + 1;
  run_sync([this, gen]() -> boost::asio::awaitable<int> {
    co_await open_hold_rt_session_task(&app, "dictation", gen);
    co_return 0;
  }());
  EXPECT_TRUE(hold_rt_ready());
  std::this_thread::sleep_for(60ms);
  stop.store(true);
  feeder.join();
  std::vector<float> all;
  {
    std::lock_guard l(live_stream_state().buffer_mu);
    all = live_stream_state().live_pcm_buffer;
  }
  ASSERT_EQ(all.size(), pushed);
  auto want = as_pcm16(all, 24000);
  // Sending goes on after the feeder stops, so the test waits for the full count first. The count
  // alone would miss one block lost and another doubled; the comparison after it catches that.
  ASSERT_TRUE(eventually([&] { return sessions()[0]["appendedSamples"].get<std::size_t>() == want.size(); }))
      << sessions()[0]["appendedSamples"] << " vs " << want.size();
  EXPECT_EQ(appended(sessions()[0]), want) << "nothing lost or doubled";
  EXPECT_EQ(live_stream_state().hold_rt_forwarded_samples.load(), all.size());
  close_kept_hold_rt();
  EXPECT_TRUE(eventually([&] { return sessions()[0]["closed"].get<bool>(); })) << "closing shuts the socket";
}

TEST_F(Realtime, HoldOpeningsGiveUpWhenSupersededOrNeverReady) {
  setenv("TALVENOR_EPHEMERAL_RT", "off", 1);  // no pool refills: the pool holds only the test's keys
  testing::Captured out(false);
  pool("ek_sup", "assistant");
  voice_flags::live_stream_active.store(true);
  std::uint64_t gen = rt_flags::hold_session_generation.fetch_add(1) + 1;
  // The opening gets gen while the counter already stands at gen + 1, so it must give up without
  // opening a socket or filling the slot.
  rt_flags::hold_session_generation.fetch_add(1);  // a newer press
  run_sync([this, gen]() -> boost::asio::awaitable<int> {
    co_await open_hold_rt_session_task(&app, "assistant", gen);
    co_return 0;
  }());
  EXPECT_FALSE(hold_rt_slot_occupied());
  EXPECT_TRUE(sessions().empty());

  (void)take_pooled_key("assistant");
  // The socket opens but no ready event follows, so the 400 ms of hold_ready_wait run out. Index 0
  // below is this session, since the superseded opening made none.
  faults({{"neverReady", true}});
  pool("ek_never", "assistant");
  EXPECT_FALSE(open_hold("assistant"));
  EXPECT_NE(out.take().find("[ai_ws] hold-rt open failed: OpenAI Realtime hold session ready timeout"), std::string::npos);
  EXPECT_TRUE(eventually([&] { return sessions()[0]["closed"].get<bool>(); }));

  testing::Captured out2(false);
  // The pool is empty and nothing refills it, so the opening ends after hold_key_wait with a
  // "skipped" line and not as a failure.
  faults({{"neverReady", false}});
  EXPECT_FALSE(open_hold("assistant")) << "no key in the pool";
  EXPECT_NE(out2.take().find("[ai_ws] hold-rt skipped \xE2\x80\x94 no ek_ yet"), std::string::npos);
}

TEST_F(Realtime, HoldTurnsAssistantEarlyResponseDictationFilterAndPruning) {
  // Assistant: the response follows the commit at once, before the late acknowledgement.
  faults({{"ackDelayMs", 1000}});
  pool("ek_turns", "assistant");
  ASSERT_TRUE(open_hold("assistant"));
  push_live_pcm(tone(24000));
  // From here on the test drives the session through s itself and closes it with
  // close_hold_rt_session at the end of each part.
  auto s = take_hold_rt_for_release();
  // The last two arguments are the dictation flag and the keep flag. With the keep flag off, the
  // turn's items are deleted from the conversation afterwards.
  auto r = run_sync(run_hold_rt_turn(s, app, "ctx", false, false));
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->text, "It is time for tea.");
  EXPECT_EQ(s->turns_used.load(), 1u);
  ASSERT_TRUE(eventually([&] {
    auto t = types(sessions()[0]);
    return std::count(t.begin(), t.end(), "conversation.item.delete") >= 2;
  }));
  json ev = sessions()[0]["events"];
  std::int64_t commit_at = 0, response_at = 0;
  std::vector<std::string> deletes;
  for (auto& e : ev) {
    if (e["type"] == "input_audio_buffer.commit") commit_at = e["at"];
    // Keeps the time of the first response.create only.
    if (e["type"] == "response.create" && !response_at) response_at = e["at"];
    if (e["type"] == "conversation.item.delete") {
      deletes.push_back(e["event"]["item_id"]);
      // The prefix in the event id ties a later error to a clean-up delete, which is how such an
      // error can be told from one that concerns the turn.
      EXPECT_EQ(e["event"]["event_id"], "assistant-prune-" + e["event"]["item_id"].get<std::string>());
    }
  }
  // The acknowledgement is held back for 1000 ms. A response that waited for it would come at
  // least that long after the commit, so a gap under 800 ms shows that it did not wait.
  EXPECT_LT(response_at - commit_at, 800) << "the response is asked for before the acknowledgement";
  // The system message and the model's call at least (the recording's acknowledgement came late).
  ASSERT_GE(deletes.size(), 2u);
  auto items_before = deletes;

  // An ignorable prune error waiting for the next turn does not fail it; with the keep flag nothing is
  // deleted.
  faults({{"ackDelayMs", 0}});
  s->turns_used.store(1);
  static_cast<HoldRtSessionImpl&>(*s).socket->commands->push(
      json{{"type", "conversation.item.delete"}, {"item_id", "gone"}, {"event_id", "assistant-prune-gone"}});
  std::this_thread::sleep_for(100ms);
  // The session has left the live stream's path, so the audio for the second turn is sent to it
  // directly.
  send_realtime_audio(*s, tone(24000), 24000);
  r = run_sync(run_hold_rt_turn(s, app, "", false, true));
  ASSERT_TRUE(r.ok()) << r.error();
  std::this_thread::sleep_for(100ms);
  auto t = types(sessions()[0]);
  // The one extra delete is the test's own for "gone". The pause before the count gives unwanted
  // deletes time to show up.
  EXPECT_EQ(std::count(t.begin(), t.end(), "conversation.item.delete"), static_cast<long>(items_before.size()) + 1);
  close_hold_rt_session(*s);

  // Dictation: the response refers to the committed item and only this turn's response counts.
  pool("ek_dict", "dictation");
  ASSERT_TRUE(open_hold("dictation"));
  push_live_pcm(tone(24000));
  s = take_hold_rt_for_release();
  r = run_sync(run_hold_rt_turn(s, app, "STYLE: plain", true, false));
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->text, "Hello from the realtime stand-in.");
  // One delete is enough: the response is made outside the conversation ("none"), so the recording
  // is the only item that the turn leaves behind.
  ASSERT_TRUE(eventually([&] {
    auto tt = types(sessions()[1]);
    return std::count(tt.begin(), tt.end(), "conversation.item.delete") == 1;
  }));
  json ds = sessions()[1];
  for (auto& e : ds["events"]) {
    if (e["type"] == "response.create") {
      EXPECT_EQ(e["event"]["response"]["conversation"], "none");
      // The committed item's id goes out in the metadata, so that the response can be matched to
      // this recording and responses for others be ignored.
      EXPECT_EQ(e["event"]["response"]["metadata"]["dictation_audio_item"], ds["committed"][0]["itemId"]);
    }
    if (e["type"] == "conversation.item.delete") {
      EXPECT_EQ(e["event"]["item_id"], ds["committed"][0]["itemId"]);
    }
    EXPECT_NE(e["type"], "conversation.item.create") << "no system message in a dictation turn";
  }
  close_hold_rt_session(*s);
}

// ---- a whole ephemeral turn ----

TEST_F(Realtime, EphemeralHoldTurnIsFinalisedOverTheAiSocket) {
  // The finished result is handed over on the AI socket, so that connection has to be up before
  // the turn.
  ASSERT_TRUE(testing::ensure_now(&app).ok());
  pool("ek_final", "dictation");
  ASSERT_TRUE(open_hold("dictation"));
  push_live_pcm(tone(24000));
  TurnContextInputs in;
  in.app = &app;
  in.route = "dictation";
  in.audio_duration = 1.0f;
  std::vector<float> clip;
  {
    std::lock_guard l(live_stream_state().buffer_mu);
    clip = live_stream_state().live_pcm_buffer;
  }
  // 24000 samples went out during the hold; these 2400 (0.1 s) exist only in the released clip.
  // The comparison with the whole clip below fails both if the tail is left out and if the release
  // sends the clip again from the start.
  auto extra = tone(2400, clip.size());
  clip.insert(clip.end(), extra.begin(), extra.end());
  testing::Captured out(false);
  auto r = run_sync(run_ephemeral_voice_turn(clip, in, 24000));
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r.value()["type"], "dictation");
  EXPECT_EQ(r.value()["text"], "Hello from the realtime stand-in.");
  std::string log = out.take();
  EXPECT_NE(log.find("[ai_ws] hold-rt commit \xE2\x80\x94 release path"), std::string::npos);
  EXPECT_NE(log.find("[ai_ws] dictation turn done \xE2\x80\x94 keeping hold-rt for prompt cache"), std::string::npos);
  EXPECT_TRUE(hold_rt_ready()) << "the session is kept for the next turn";
  EXPECT_EQ(appended(sessions()[0]), as_pcm16(clip, 24000)) << "the release appends the tail only";
  // Exactly one hand-over: a second would give the backend the same turn twice.
  json fin = standin->control("GET", "/ai_ws/realtime")["finalizes"];
  ASSERT_EQ(fin.size(), 1u);
  json live = fin[0]["message"]["live_result"];
  EXPECT_EQ(live["text"], "Hello from the realtime stand-in.");
  EXPECT_EQ(live["functionCalls"][0]["name"], "dictate");
  EXPECT_EQ(live["usage"]["model"], "gpt-realtime-2.1-mini");
  EXPECT_TRUE(live["usage"]["providerTokens"].contains("cost_events"));
  EXPECT_EQ(fin[0]["message"]["route"], "dictation");
}

TEST_F(Realtime, MintOverTheAiSocketOpensASession) {
  setenv("TALVENOR_EPHEMERAL_RT", "off", 1);  // no pool refills beside the mints of the test
  ASSERT_TRUE(testing::ensure_now(&app).ok());
  auto reply = run_sync(mint_realtime_key(&app, "assistant", "en", json{{"route", "assistant"}}));
  ASSERT_TRUE(reply.ok()) << reply.error();
  auto k = parse_mint_reply(reply.value(), &app);
  ASSERT_TRUE(k.ok()) << k.error();
  auto r = turn(k.value(), tone(16000), false);
  ASSERT_TRUE(r.ok()) << r.error();
  json mints = standin->control("GET", "/ai_ws/realtime")["mints"];
  ASSERT_EQ(mints.size(), 1u);
  EXPECT_EQ(mints[0]["fields"], (json{{"route", "assistant"}}));
  // A silent backend: the wait ends, frees the slot, and a late reply is dropped.
  auto d = realtime_key_durations();
  // The wait for readiness is made long so that the 300 ms of mint_wait is the limit that ends the
  // silent mint.
  d.mint_ready_wait = 8000ms;
  d.mint_wait = 300ms;
  set_realtime_key_durations(d);
  standin->control("POST", "/ai_ws/mint", json{{"silent", true}});
  reply = run_sync(mint_realtime_key(&app, "assistant", "", json::object()));
  EXPECT_EQ(reply.error(), "Realtime mint timed out");
  EXPECT_FALSE(realtime_mint_in_flight());
  // Nobody is waiting for this completion. Were it stored, the next mint would take it for its own
  // reply.
  complete_realtime_mint(Result<json>(json{{"late", true}}));
  reply = run_sync(mint_realtime_key(&app, "dictation", "", json::object()));
  EXPECT_TRUE(reply.ok()) << reply.error();

  // Two mints at once: the second waits for the first instead of being refused.
  auto a = std::async(std::launch::async, [&] { return run_sync(mint_realtime_key(&app, "assistant", "", json::object())); });
  auto b = std::async(std::launch::async, [&] { return run_sync(mint_realtime_key(&app, "dictation", "", json::object())); });
  EXPECT_TRUE(a.get().ok());
  EXPECT_TRUE(b.get().ok());

  // A slot still held by an abandoned mint: busy after the claim attempts; its completion frees it.
  d.claim_attempts = 5;
  d.claim_pause = 10ms;
  set_realtime_key_durations(d);
  // Claims the slot and leaves it, as a mint would that nobody finishes.
  ASSERT_TRUE(claim_realtime_mint().ok());
  auto t0 = std::chrono::steady_clock::now();
  reply = run_sync(mint_realtime_key(&app, "assistant", "", json::object()));
  EXPECT_EQ(reply.error(), "Realtime mint channel busy");
  // Five attempts with a pause of 10 ms make at least 50 ms before the mint gives up.
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 50ms);
  // Completing frees the slot even when the result is a failure, as the mint after it shows.
  complete_realtime_mint(fail("abandoned"));
  EXPECT_TRUE(run_sync(mint_realtime_key(&app, "assistant", "", json::object())).ok());
  set_realtime_key_durations({});
}

// ---- the release's waits ----

TEST_F(Realtime, ReleaseWaitsForAPooledKeyOnlyWhileARefillIsInFlight) {
  ASSERT_TRUE(testing::ensure_now(&app).ok());
  // The escapes spell UTF-8 punctuation of the log lines. A hex escape swallows every hex digit
  // that follows it, so the character after one must not be a digit or a letter from a to f; here
  // it is a space.
  const std::string arrived = "[ai_ws] pooled ek_\xE2\x80\xA6 key arrived during release wait";
  const std::string minting = "[ai_ws] pool empty \xE2\x80\x94 minting on release";
  struct Case {
    const char* name;
    json refill;  // how the AI stand-in answers the refill the release starts
    std::chrono::milliseconds key_wait;
    bool minted_on_release;
    // Bounds for the whole turn. In the first case the key comes after 700 ms of an allowed 4000,
    // so a time from 600 to 3500 ms shows that the turn waited and that the wait ended with the
    // arrival. In the last case a time under 3000 ms shows that a failed refill cuts the 4000 ms
    // wait short.
    std::chrono::milliseconds at_least, below;
  };
  std::vector<Case> cases = {
      {"the refill's key arrives within the wait", {{"delayMs", 700}}, 4000ms, false, 600ms, 3500ms},
      {"the refill outlasts the wait", {{"delayMs", 1500}}, 300ms, true, 250ms, 10000ms},
      {"the refill fails: no wait for it", {{"error", "Realtime mint refused"}}, 4000ms, true, 0ms, 3000ms},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    empty_pools();
    EphemeralTurnDurations ed;
    ed.key_wait = c.key_wait;
    set_ephemeral_turn_durations(ed);
    // Set after the pools are empty, so that the answer meets the refill of this release and not
    // one left from the case before.
    mint_answer(c.refill);
    // Sessions add up over the cases, so the old count is the index of this turn's session.
    std::size_t before = sessions().size();
    TurnContextInputs in;
    in.app = &app;
    in.route = "dictation";
    in.audio_duration = 1.0f;
    testing::Captured out(false);
    auto t0 = std::chrono::steady_clock::now();
    auto r = run_sync(run_ephemeral_voice_turn(tone(24000), in, 24000));
    auto took = std::chrono::steady_clock::now() - t0;
    std::string log = out.take();
    ASSERT_TRUE(r.ok()) << r.error() << "\n" << log;
    EXPECT_EQ(r.value()["text"], "Hello from the realtime stand-in.");
    EXPECT_EQ(log.find(arrived) != std::string::npos, !c.minted_on_release) << log;
    EXPECT_EQ(log.find(minting) != std::string::npos, c.minted_on_release) << log;
    EXPECT_GE(took, c.at_least);
    EXPECT_LT(took, c.below);
    json all = sessions();
    ASSERT_EQ(all.size(), before + 1) << "one session for the turn";
    EXPECT_EQ(appended(all[before]), as_pcm16(tone(24000), 24000));
  }
}

TEST_F(Realtime, ReleaseWaitsForAHoldSessionThatGoesLiveLate) {
  ASSERT_TRUE(testing::ensure_now(&app).ok());
  auto sd = realtime_session_durations();
  // Lets the opening outlast both refills (700 and 1500 ms); with the fixture's 400 ms it would
  // give up before any key came.
  sd.hold_key_wait = 3000ms;
  set_realtime_session_durations(sd);
  struct Case {
    const char* name;
    int refill_ms;  // the press finds the pool empty: the hold session goes live once this refill is in
    // How long the release waits for the hold session. 2800 ms covers the refill of 700 ms, while
    // 300 ms ends long before the one of 1500 ms.
    std::chrono::milliseconds hold_wait;
    bool hold_path;
  };
  std::vector<Case> cases = {
      {"live within the wait: the release commits on it", 700, 2800ms, true},
      {"live too late: a session of the turn's own", 1500, 300ms, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears what the case before left: a kept session or a pooled key would make the press go
    // live at once. The route is installed again after the voice state is reset, in the same order
    // as in SetUp.
    close_kept_hold_rt();
    empty_pools();
    testing::reset_voice_state();
    install_realtime_route(true);
    mint_answer({{"delayMs", c.refill_ms}});
    EphemeralTurnDurations ed;
    ed.hold_wait = c.hold_wait;
    set_ephemeral_turn_durations(ed);
    std::size_t before = sessions().size();
    live_stream_state().live_sample_rate.store(24000);
    voice_flags::live_stream_active.store(true);
    // Returns while the opening is still waiting for its key, so both blocks below are only
    // buffered at first and have to be sent once the session is live.
    reuse_or_open_hold_rt(app, "dictation");
    hold_feed(tone(4800));
    hold_feed(tone(4800, 4800));
    // The release comes before the session is ready; the last 0.1 s is the tail the release adds.
    std::vector<float> clip = hold_buffer();
    // 9600 samples were fed during the hold; with these 2400 the clip has 12000, the 0.5 s given
    // as audio_duration.
    auto extra = tone(2400, clip.size());
    clip.insert(clip.end(), extra.begin(), extra.end());
    TurnContextInputs in;
    in.app = &app;
    in.route = "dictation";
    in.audio_duration = 0.5f;
    testing::Captured out(false);
    auto t0 = std::chrono::steady_clock::now();
    auto r = run_sync(run_ephemeral_voice_turn(clip, in, 24000));
    auto took = std::chrono::steady_clock::now() - t0;
    std::string log = out.take();
    ASSERT_TRUE(r.ok()) << r.error() << "\n" << log;
    EXPECT_EQ(r.value()["text"], "Hello from the realtime stand-in.");
    EXPECT_EQ(log.find("[ai_ws] hold-rt commit \xE2\x80\x94 release path") != std::string::npos, c.hold_path) << log;
    // The limits lie 100 ms under the refill times of 700 and 1500 ms. In the second case the
    // release gives up on the hold session after 300 ms but still needs the same refill for a key
    // of its own.
    EXPECT_GE(took, c.hold_path ? 600ms : 1400ms) << "the release waited for the session or the key";
    json all = sessions();
    ASSERT_EQ(all.size(), before + 1) << "one socket: the hold's, or (given up) the turn's own";
    EXPECT_EQ(appended(all[before]), as_pcm16(clip, 24000)) << "every sample once";
    if (!c.hold_path) {
      // The late key goes to the turn's own session. If the given-up opening used it too, there
      // would be two sockets and the recording would be sent twice.
      EXPECT_NE(log.find("[ai_ws] pooled ek_\xE2\x80\xA6 key arrived during release wait"), std::string::npos) << log;
      EXPECT_FALSE(hold_rt_slot_occupied()) << "the given-up opening never fills the slot";
    }
  }
}

// ---- hold turns ----

TEST_F(Realtime, DictationHoldTurnIgnoresAResponseForAnotherRecording) {
  pool("ek_other", "dictation");
  ASSERT_TRUE(open_hold("dictation"));
  auto s = take_hold_rt_for_release();
  auto& impl = static_cast<HoldRtSessionImpl&>(*s);
  // A response for another recording runs on the session when the turn starts; its events wait in the
  // session's queue.
  script({{"route", "dictation"}, {"toolCalls", {{{"name", "dictate"}, {"arguments", {{"text", "Words of another turn."}}}}}}});
  impl.socket->commands->push(json{
      {"type", "response.create"},
      {"response", {{"conversation", "none"}, {"metadata", {{"dictation_audio_item", "item_of_another_turn"}}}}}});
  ASSERT_TRUE(eventually([&] {
    json sent = sessions()[0]["sent"];
    return std::any_of(sent.begin(), sent.end(), [](const json& e) { return e["type"] == "response.done"; });
  }));
  script({{"route", "dictation"},
          {"toolCalls", {{{"name", "dictate"}, {"arguments", {{"text", "Hello from the realtime stand-in."}}}}}}});
  send_realtime_audio(*s, tone(24000), 24000);
  auto r = run_sync(run_hold_rt_turn(s, app, "", true, false));
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->text, "Hello from the realtime stand-in.");
  ASSERT_EQ(r->tool_calls.size(), 1u);
  // Counting the foreign response as well would give 2 here, and the turn would be charged for
  // tokens that it did not use.
  EXPECT_EQ(r->usage.responses, 1u) << "only this turn's response.done counts";
  EXPECT_EQ(r->input_transcript, "hello from the realtime stand-in");
  close_hold_rt_session(*s);
}

// ---- a long recording ----

TEST_F(Realtime, PerTurnSendsOnlyTheLast90SecondsOfALongRecording) {
  // 100 s at 48 kHz; the first 10 s hold a level that the kept part never has.
  const std::size_t rate = 48000, total = rate * 100, kept = rate * 90;
  std::vector<float> pcm = tone(total);
  std::fill(pcm.begin(), pcm.begin() + static_cast<std::ptrdiff_t>(total - kept), 0.9f);
  testing::Captured out(false);
  auto r = run_sync(run_realtime_turn(key("ek_long"), pcm, rate, false, "", app));
  std::string log = out.take();
  ASSERT_TRUE(r.ok()) << r.error();
  const std::string line = "[openai_rt] truncating PCM 4800000 \xE2\x86\x92 4320000 samples (~90s)";
  auto at = log.find(line);
  ASSERT_NE(at, std::string::npos) << log;
  EXPECT_EQ(log.find(line, at + 1), std::string::npos) << "logged once";
  // The expected audio is cut first and converted afterwards, as a single piece. Converting in
  // blocks, or before the cut, could differ at the edges.
  std::vector<float> last(pcm.end() - static_cast<std::ptrdiff_t>(kept), pcm.end());
  auto got = appended(sessions()[0]);
  // From 48 kHz to 24 kHz the count halves: 4,320,000 samples become 2,160,000.
  EXPECT_EQ(got.size(), kept / 2);
  EXPECT_TRUE(got == as_pcm16(last, rate)) << "the last 90 s, converted once";
}

// ---- faults of the speech service, through the release ----

// What the user gets when the speech service fails mid-turn: the backend's answer to the whole recording
// (the fall-back), or a plain message; the realtime result is never handed to the backend as well.
TEST_F(Realtime, ServiceFaultsEndInTheFallBackOrAPlainMessage) {
  ASSERT_TRUE(testing::ensure_now(&app).ok());
  auto sd = realtime_session_durations();
  // A stalled session ends by this limit, so it bounds the time of each stalled case.
  sd.session = 1500ms;
  sd.hold_key_wait = 0ms;  // a press with an empty pool opens no hold session
  set_realtime_session_durations(sd);
  EphemeralTurnDurations ed;
  ed.hold_wait = 100ms;
  set_ephemeral_turn_durations(ed);
  struct Case {
    const char* name;
    std::string route;
    bool hold;
    json fault;
    // Exactly one of failure and code is set in each case, and the emptiness of failure picks the
    // checks made at the end of the loop.
    std::string failure;  // the fall-back's reason; empty: a message instead
    std::string code;     // the message's code
  };
  // On a hold session both faults end in the same time-out. On a session of the turn's own they
  // differ by route: dictation falls back to the backend, while the assistant gives a message.
  const json drop = {{"dropMidResponse", true}}, stall = {{"stall", true}};
  std::vector<Case> cases = {
      {"hold dictation, dropped mid-response", "dictation", true, drop, "OpenAI Realtime hold session timed out", ""},
      {"hold dictation, stalled", "dictation", true, stall, "OpenAI Realtime hold session timed out", ""},
      {"hold assistant, dropped mid-response", "assistant", true, drop, "OpenAI Realtime hold session timed out", ""},
      {"own session, dictation, stalled", "dictation", false, stall, "OpenAI did not acknowledge the current recording", ""},
      {"own session, dictation, dropped mid-response", "dictation", false, drop,
       "Dictation cleanup returned no text. Please try again.", ""},
      {"own session, assistant, dropped mid-response", "assistant", false, drop, "", "SOMETHING_WENT_WRONG"},
      {"own session, assistant, stalled", "assistant", false, stall, "", "NO_SPEECH"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    close_kept_hold_rt();
    // A key left in the pool would open a hold session in the cases that are meant to go without
    // one.
    empty_pools();
    faults({{"dropMidResponse", false}, {"stall", false}});
    bool dictation = c.route == "dictation";
    json backend = dictation ? json{{"type", "dictation"}, {"text", "From the backend."}}
                             : json{{"type", "answer"}, {"message", "From the backend."}};
    // The backend's answer is prepared only where a fall-back is expected; the text "From the
    // backend." then proves where the result came from.
    if (!c.failure.empty()) standin->control("POST", "/ai_ws/reply", json{{"on", "voice_stream_end"}, {"complete", backend}});
    if (c.hold) pool("ek_fault", c.route);
    // Both lists grow from case to case, so the checks compare with the counts before the turn.
    std::size_t finalized = finalizes().size(), streams = standin->control("GET", "/ai_ws/voice")["streams"].size();
    // Set before the press, yet the hold session still goes live: these faults strike only after
    // the session is ready.
    faults(c.fault);
    ASSERT_TRUE(run_sync(start_live_voice_stream(c.route, &app, 24000)));
    if (c.hold) {
      ASSERT_TRUE(eventually([] { return hold_rt_ready(); })) << "the hold session goes live";
    }
    std::vector<float> all;
    for (std::size_t i = 0; i < 5; ++i) {
      // Starting at all.size() continues the pattern over the five blocks (24000 samples, one
      // second), so a block that is replayed twice or out of order changes the result.
      auto block = tone(4800, all.size());
      all.insert(all.end(), block.begin(), block.end());
      push_live_pcm(block);
    }
    TurnContextInputs in;
    in.app = &app;
    in.route = c.route;
    in.audio_duration = 1.0f;
    testing::Captured out(false);
    auto r = run_sync(finish_live_voice_stream(in));
    std::string log = out.take();
    ASSERT_TRUE(r.ok()) << r.error() << "\n" << log;
    EXPECT_EQ(finalizes().size(), finalized) << "no realtime result is handed to the backend";
    if (!c.failure.empty()) {
      EXPECT_EQ(r.value(), backend);
      std::string line = "[ai_ws] ephemeral path failed (" + c.failure + ") \xE2\x80\x94 falling back to Edge Realtime";
      auto at = log.find(line);
      ASSERT_NE(at, std::string::npos) << log;
      EXPECT_EQ(log.find("falling back", at + line.size()), std::string::npos) << "one fall-back";
      // The backend got the whole recording: the replay of the last stream carries every sample once.
      json v = standin->control("GET", "/ai_ws/voice")["streams"];
      // The fall-back opens a stream of its own, so the count must have grown; the last stream is
      // the replay. Without this check, back() could be a stream of an earlier case.
      ASSERT_GT(v.size(), streams);
      std::vector<float> got;
      for (auto& f : v.back()["frames"]) {
        // The frames carry the samples as raw 32-bit floats, without resampling, so they can be
        // compared exactly.
        auto part = testing::decode_f32le(f["base64"]);
        got.insert(got.end(), part.begin(), part.end());
      }
      EXPECT_EQ(got, all);
    } else {
      EXPECT_EQ(r.value()["code"], c.code);
      EXPECT_EQ(r.value()["processing_mode"], c.route);
      EXPECT_EQ(log.find("falling back"), std::string::npos) << log;
    }
    // Whatever the outcome, finishing leaves no live stream behind to get in the way of the next
    // press.
    EXPECT_FALSE(live_stream_exists());
  }
  faults({{"dropMidResponse", false}, {"stall", false}});
}

// ---- TLS ----

// A TLS server with a self-signed certificate: the client refuses it during the handshake, so no upgrade
// request (nor the key in it) is ever written to it.
TEST(RealtimeTls, ASelfSignedServerIsRefusedBeforeTheUpgrade) {
  namespace asio = boost::asio;
  // The process id keeps test runs in parallel from sharing a directory.
  std::string dir = ::testing::TempDir() + "rt_tls_" + std::to_string(::getpid());
  // The certificate's name matches the host in the URL below, so what remains to be refused is the
  // unknown issuer and not a wrong name.
  std::string cmd = "mkdir -p " + dir + " && openssl req -x509 -newkey rsa:2048 -nodes -subj /CN=localhost -days 1 -keyout " +
                    dir + "/key.pem -out " + dir + "/cert.pem >/dev/null 2>&1";
  if (std::system(cmd.c_str()) != 0) SKIP_WITHOUT_PREREQUISITE("no openssl command");
  asio::io_context io;
  asio::ssl::context ctx(asio::ssl::context::tls_server);
  ctx.use_certificate_chain_file(dir + "/cert.pem");
  ctx.use_private_key_file(dir + "/key.pem", asio::ssl::context::pem);
  // Port 0 lets the system pick a free one. The acceptor listens as soon as it is built, so the
  // client can connect even before the server thread reaches accept().
  asio::ip::tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), 0});
  int port = acceptor.local_endpoint().port();
  std::atomic<std::size_t> plaintext{0};
  std::atomic<bool> accepted{false};
  std::thread server([&] {
    asio::ip::tcp::socket sock(io);
    boost::system::error_code ec;
    acceptor.accept(sock, ec);
    if (ec) return;
    accepted = true;
    asio::ssl::stream<asio::ip::tcp::socket> tls(std::move(sock), ctx);
    tls.handshake(asio::ssl::stream_base::server, ec);
    if (ec) return;
    char buf[4096];
    // Reached only if the handshake succeeds, so a refused certificate leaves the count at 0.
    plaintext = tls.read_some(asio::buffer(buf), ec);
  });
  set_realtime_endpoint_for_tests("wss://localhost:" + std::to_string(port));
  MintedKey k;
  k.ephemeral_key = "ek_secret_tls";
  k.model = "m";
  testing::FakeApp app;
  auto r = run_sync(run_realtime_turn(k, tone(100), 16000, false, "", app));
  // The endpoint is put back and the thread joined before the first ASSERT. A failed ASSERT
  // returns at once, and destroying a thread that was not joined would end the whole test process.
  set_realtime_endpoint_for_tests("");
  server.join();
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().find("OpenAI Realtime connect: "), std::string::npos) << r.error();
  EXPECT_NE(r.error().find("certificate verify failed"), std::string::npos) << r.error();
  // The error text can reach logs and the user, so the key must not be in it.
  EXPECT_EQ(r.error().find("ek_secret_tls"), std::string::npos);
  EXPECT_TRUE(accepted.load());
  EXPECT_EQ(plaintext.load(), 0u) << "nothing was sent over the refused connection";
  std::system(("rm -rf " + dir).c_str());
}

}  // namespace
}  // namespace talvenor
