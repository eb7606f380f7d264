// The realtime route's rules without sockets: audio conversion and chunking, the socket request, the
// response builders, mint replies, the switch and the pools on a fake clock, the hold slot's reuse rule,
// the judging of an ephemeral turn, token usage, cost estimates and the once-per-turn report.
#include <gtest/gtest.h>

#include <cstdlib>
#include <future>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <fmt/format.h>

#include "ai_session/hold_rt_slot.h"
#include "ai_session/live_stream.h"
#include "ai_session/realtime_keys.h"
#include "ai_session/streamed_answer.h"
#include "lib/runtime.h"
#include "realtime/realtime_cost.h"
#include "realtime/rt_protocol.h"
#include "realtime/rt_turn_state.h"
#include "unit/ai_session/ai_ws_fixture.h"
#include "unit/ai_session/voice_fixture.h"

namespace talvenor {
namespace {

using testing::run_sync;

using namespace std::chrono_literals;

// Turns little-endian byte pairs back into samples, so tests can compare numbers. The halved size
// drops an odd last byte. The bytes are widened to int before the shift, and the cast then
// restores the sign: bytes 00 C0 give 0xC000, which is -16384.
std::vector<std::int16_t> samples_of(const std::vector<std::uint8_t>& b) {
  std::vector<std::int16_t> out(b.size() / 2);
  for (std::size_t i = 0; i < out.size(); ++i) out[i] = static_cast<std::int16_t>(b[2 * i] | (b[2 * i + 1] << 8));
  return out;
}

// Each row pairs an input and its rate with the exact samples expected at 24 kHz, so a change in
// rounding, clamping or length handling shows up as a wrong number.
TEST(RealtimeAudio, ConversionVectors) {
  struct Case {
    std::vector<float> in;
    std::uint32_t rate;
    std::vector<std::int16_t> out;
  };
  const float inf = std::numeric_limits<float>::infinity();
  // At 16 kHz two samples become three: the second output sits at input position 2/3, so 0.6667 *
  // 32767 cuts to 21844, and the third lies past the end and holds the last value. Three samples
  // at 48 kHz give one, yet a lone sample at 44.1 kHz still gives one. Positive values scale by
  // 32767 and negative by 32768, which is why 0.5 and -0.5 differ in size. Infinities and NaN
  // become 0, and rate 0 is taken as already 24 kHz.
  std::vector<Case> cases = {
      {{0.0f, 1.0f}, 16000, {0, 21844, 32767}},
      {{0.1f, 0.2f, 0.3f}, 48000, {3276}},
      {{0.5f, -0.5f, 1.5f, -1.5f, 0.0f}, 24000, {16383, -16384, 32767, -32768, 0}},
      {{inf, -inf, std::nanf("")}, 24000, {0, 0, 0}},
      {{0.25f}, 44100, {8191}},
      {{}, 48000, {}},
      {{0.5f, 0.5f}, 0, {16383, 16383}},
  };
  for (const auto& c : cases) EXPECT_EQ(samples_of(resample_to_pcm16_24k(c.in, c.rate)), c.out) << c.rate;
  // Both lengths are 10 ms of sound, which is 240 samples at 24 kHz and so 480 bytes. The 44.1 kHz
  // case checks that a ratio that isn't whole still lands on the exact count.
  EXPECT_EQ(resample_to_pcm16_24k(std::vector<float>(480, 0.1f), 48000).size(), 480u);
  EXPECT_EQ(resample_to_pcm16_24k(std::vector<float>(441, 0.1f), 44100).size(), 480u);
}

TEST(RealtimeAudio, AppendsAreChunkedAt12000Bytes) {
  // 30000 samples at 48 kHz halve to 15000, or 30000 bytes, which makes two full chunks and a
  // shorter last one.
  auto pcm = resample_to_pcm16_24k(std::vector<float>(30000, 0.2f), 48000);
  ASSERT_EQ(pcm.size(), 30000u);
  auto events = append_events(pcm);
  ASSERT_EQ(events.size(), 3u);
  std::vector<std::size_t> sizes;
  for (auto& e : events) {
    EXPECT_EQ(e["type"], "input_audio_buffer.append");
    // Base64 writes 4 characters for 3 bytes, so the length times 3/4 gives the bytes back. This
    // is exact here because 12000 and 6000 both divide by 3 and need no padding; other sizes would
    // come out too large.
    sizes.push_back(e["audio"].get<std::string>().size() * 3 / 4);
  }
  EXPECT_EQ(sizes, (std::vector<std::size_t>{12000, 12000, 6000}));
  EXPECT_EQ(events[0]["audio"].get<std::string>().size(), 16000u);
  EXPECT_TRUE(append_events({}).empty());
}

TEST(RealtimeRequest, UrlAndHeaderCases) {
  // The base ends in a slash and the model holds a space and a slash. The target must neither
  // double the first slash nor let the model's own slash or space through unescaped.
  auto r = realtime_socket_request("wss://api.example.com/", "model two/x", "ek_abc");
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->address.target, "/v1/realtime?model=model%20two%2Fx");
  EXPECT_EQ(r->address.host, "api.example.com");
  EXPECT_TRUE(r->address.tls);
  EXPECT_EQ(r->protocol_header, "realtime,openai-insecure-api-key.ek_abc");
  EXPECT_EQ(percent_encode("a-b.c_d~e"), "a-b.c_d~e");
  // Escaping works on bytes, not characters: the two UTF-8 bytes of one accented letter become two
  // escapes.
  EXPECT_EQ(percent_encode("\xC3\xA9"), "%C3%A9");
  // Plain ws:// only on loopback; http(s) bases are read as ws(s).
  EXPECT_TRUE(realtime_socket_request("ws://127.0.0.1:9000", "m", "ek_k").ok());
  EXPECT_TRUE(realtime_socket_request("http://localhost:9000", "m", "ek_k").ok());
  EXPECT_TRUE(realtime_socket_request("ws://[::1]:9000", "m", "ek_k").ok());
  EXPECT_TRUE(realtime_socket_request("https://api.example.com", "m", "ek_k")->address.tls);
  struct Bad {
    std::string base, key, prefix;
  };
  // The prefix tells which part was refused: the address or the header that carries the key. Plain
  // ws is refused even for a private address such as 10.0.0.1. The last key is written as two
  // literals because a hex escape takes in all hex digits that follow, and the c of "cret" would
  // be read as part of it.
  std::vector<Bad> bad = {
      {"ws://api.example.com", "ek_k", "Realtime request: "},
      {"ws://10.0.0.1:80", "ek_k", "Realtime request: "},
      {"wss://api.example .com", "ek_k", "Realtime request: "},
      {"wss://api.example.com\n", "ek_k", "Realtime request: "},
      {"ftp://api.example.com", "ek_k", "Realtime request: "},
      {"wss://api.example.com", "ek_se\ncret", "Realtime proto header: "},
      {"wss://api.example.com", std::string("ek_se\x7f" "cret"), "Realtime proto header: "},
  };
  for (const auto& b : bad) {
    auto x = realtime_socket_request(b.base, "m", b.key);
    ASSERT_FALSE(x.ok()) << b.base;
    // rfind with position 0 can match at the start only, so this is a prefix test.
    EXPECT_EQ(x.error().rfind(b.prefix, 0), 0u) << x.error();
    EXPECT_EQ(x.error().find("secret"), std::string::npos) << "no key in an error text";
    // The newline splits the word in that key, so the raw form has to be searched for as well.
    EXPECT_EQ(x.error().find("se\ncret"), std::string::npos);
  }
  EXPECT_TRUE(realtime_socket_request("wss://h", "m", "ek_a\tb").ok()) << "a tab is allowed in a header value";
}

TEST(RealtimeProtocol, NamesErrorsAndBuilders) {
  // Case doesn't matter, but "mini" alone isn't enough: "realtime-mini" is refused here, although
  // the cost estimate further down gives names with a bare "mini" the mini rates.
  EXPECT_TRUE(is_mini_model("X-2.1-MINI-preview"));
  EXPECT_FALSE(is_mini_model("x-2.1"));
  EXPECT_FALSE(is_mini_model("realtime-mini"));
  auto prune = [](std::string id, std::string msg) {
    return json{{"type", "error"}, {"error", {{"event_id", id}, {"message", msg}}}};
  };
  // An error is ignored when two things hold together: the event id starts with a known prune
  // prefix including its last hyphen, and the message says the item does not exist. The refused
  // cases break one of these at a time, and the last has no error object at all, which must not
  // throw.
  EXPECT_TRUE(is_ignorable_prune_error(prune("dictation-prune-item_1", "Error deleting item: item_1 does not exist")));
  EXPECT_TRUE(is_ignorable_prune_error(prune("assistant-prune-x", "Error deleting item: x does not exist.")));
  EXPECT_FALSE(is_ignorable_prune_error(prune("dictation-prune", "Error deleting item: item_1 does not exist")));
  EXPECT_FALSE(is_ignorable_prune_error(prune("other-prune-item_1", "Error deleting item: does not exist")));
  EXPECT_FALSE(is_ignorable_prune_error(prune("dictation-prune-item_1", "Error deleting item")));
  EXPECT_FALSE(is_ignorable_prune_error(json{{"type", "error"}}));

  EXPECT_EQ(send_response_create(false), (json{{"type", "response.create"}, {"response", {{"output_modalities", {"text"}}}}}));
  EXPECT_EQ(send_response_create(true)["response"]["parallel_tool_calls"], true);
  json d = build_dictation_response(false, "STYLE: casual", "item_42");
  // json::array forces a list with one object in it. The response refers to the recorded audio by
  // item id, and the same id goes into the metadata, so a finished response can be matched to its
  // audio.
  EXPECT_EQ(d["response"]["input"], (json::array({{{"type", "item_reference"}, {"id", "item_42"}}})));
  EXPECT_EQ(d["response"]["metadata"], (json{{"dictation_audio_item", "item_42"}}));
  EXPECT_EQ(d["response"]["conversation"], "none");
  // The tool choice names the function, so the model has to answer through dictate and not with
  // free text.
  EXPECT_EQ(d["response"]["tool_choice"], (json{{"type", "function"}, {"name", "dictate"}}));
  EXPECT_EQ(d["response"]["reasoning"], (json{{"effort", "minimal"}}));
  std::string ins = d["response"]["instructions"];
  EXPECT_NE(ins.find("Application-owned style rules:\nSTYLE: casual\nDictionary learning"), std::string::npos);
  EXPECT_NE(ins.find("caret joining. Greetings Hi"), std::string::npos);
  // The expected ending is 26 characters long. The braces must come through literally, so the
  // instructions can't be passed through a formatter that treats them as placeholders.
  EXPECT_EQ(ins.substr(ins.size() - 26), "Never substitute {line:1}.");
  std::string empty = build_dictation_response(false, "", "i")["response"]["instructions"];
  // With no style text the heading stays and an empty line takes its place, so the sections after
  // it don't move.
  EXPECT_NE(empty.find("style rules:\n\nDictionary"), std::string::npos);
  json ctx = send_context_item("turn text");
  EXPECT_EQ(ctx["item"]["role"], "system");
  EXPECT_EQ(ctx["item"]["content"][0]["text"], std::string(kReferencePreamble) + "\nturn text");
}

// ---- turn state ----

TEST(RealtimeTurnState, CallsAreHandledOnceAndRepliesStream) {
  RtTurnState st;
  st.usage.model = "m";
  json args = {{"text", "  good morning all  "}};
  // The same call arrives in two event shapes, first as finished arguments and then as a finished
  // output item. The call id c1 ties them together, so the second one adds neither a tool call nor
  // an answered id.
  finish_call(st, json{{"type", "response.function_call_arguments.done"}, {"call_id", "c1"}, {"name", "dictate"}, {"arguments", args.dump()}});
  finish_call(st, json{{"type", "response.output_item.done"},
                       {"item", {{"type", "function_call"}, {"call_id", "c1"}, {"name", "dictate"}, {"arguments", args.dump()}}}});
  EXPECT_EQ(st.tool_calls.size(), 1u);
  EXPECT_EQ(st.answered_call_ids, (std::vector<std::string>{"c1"}));
  // Trailing spaces are cut and leading ones are kept.
  EXPECT_EQ(st.text, "  good morning all");
  handle_function_call(st, "dictate", json{{"text", "um"}});
  EXPECT_EQ(st.text, "  good morning all") << "filler does not replace the dictation";
  // A delta without a call id under "anon-reply"; the partial message is read while it streams.
  RtTurnState r;
  // The delta is not valid JSON yet, as its string and object are still open. The text so far,
  // "Hel", must be read from it without waiting for the closing quote.
  on_arguments_delta(r, json{{"name", "reply"}, {"delta", "{\"message\":\"Hel"}});
  EXPECT_EQ(r.text, "Hel");
  EXPECT_TRUE(r.pending_calls.count("anon-reply"));
  // A reply that merely announces a screen capture is not an answer, so it leaves the streamed
  // text as it was.
  handle_function_call(r, "reply", json{{"message", "  Let me capture your screen first. "}});
  EXPECT_EQ(r.text, "Hel");
  handle_function_call(r, "inspect_screen", json::object());
  EXPECT_TRUE(r.reply_suppressed);
  // Once inspect_screen has been called, replies are suppressed, and even a real "Done." must not
  // end up in the text.
  handle_function_call(r, "reply", json{{"message", "Done."}});
  EXPECT_EQ(r.text, "");
  // Three calls were handled on this state, two replies and one inspect_screen, and two remain
  // after the drop.
  drop_empty_reply_calls(r.tool_calls);
  EXPECT_EQ(r.tool_calls.size(), 2u) << "the narrating reply is dropped";
  // "response.done" with only a message part.
  RtTurnState m;
  // No delta and no function call came before this, so the text can come from nowhere but the
  // message part of the final event.
  handle_response_done(m, json{{"response", {{"output", {{{"type", "message"}, {"content", {{{"type", "output_text"}, {"text", "Hi"}}}}}}}}}});
  EXPECT_EQ(m.text, "Hi");
}

// ---- mint replies, switch, pools ----

class RealtimeKeys : public ::testing::Test {
 protected:
  // The pools and the clock are shared by the whole process. The fake clock goes in first, because
  // the takes that empty both pools judge expiry by it.
  void SetUp() override {
    set_unix_clock_for_tests([this] { return now.load(); });
    clear_turn_history();
    (void)take_pooled_key("assistant");
    (void)take_pooled_key("dictation");
  }
  void TearDown() override {
    // The clock function captures this fixture, so it must be removed before the fixture is
    // destroyed, or a later clock read would use a dead object.
    set_unix_clock_for_tests({});
    set_key_minter_for_tests({});
    unsetenv("TALVENOR_EPHEMERAL_RT");
    clear_turn_history();
  }
  // Atomic because a refill can read the clock on another thread while a test moves it forward.
  std::atomic<std::int64_t> now{1'700'000'000};
};

TEST_F(RealtimeKeys, ParseMintReplyTable) {
  // Starts from a valid reply and lets the caller override fields. The padded key and model make
  // the successful parse prove that both are trimmed.
  auto reply = [&](json extra) {
    json r = {{"ephemeral_key", " ek_abc "}, {"model", " m-2.1 "}};
    // An empty brace argument arrives as null, not as an empty object, and update would throw on
    // null.
    if (extra.is_object()) r.update(extra);
    return r;
  };
  struct Case {
    json reply;
    std::string error;
  };
  // A bare "ek" and a key with another prefix both count as missing. Eight seconds left already
  // counts as expired. The fourth row has two faults and must report the expiry, which fixes the
  // order of the checks: expiry before model.
  std::vector<Case> cases = {
      {reply({{"ephemeral_key", "ek"}}), "Mint reply missing ephemeral key"},
      {reply({{"ephemeral_key", "sk_live"}}), "Mint reply missing ephemeral key"},
      {reply({{"expires_at", now.load() + 8}}), "Ephemeral key already expired"},
      {reply({{"expires_at", now.load() + 8}, {"model", ""}}), "Ephemeral key already expired"},
      {reply({{"model", "   "}}), "Mint reply missing model"},
  };
  for (const auto& c : cases) {
    auto k = parse_mint_reply(c.reply, nullptr);
    ASSERT_FALSE(k.ok()) << c.reply.dump();
    EXPECT_EQ(k.error(), c.error);
  }
  // Nine seconds is the smallest remaining life that passes, one more than the refused rows above.
  // Route and processor are absent from the reply, so the values checked below are the defaults.
  auto ok = parse_mint_reply(reply({{"expires_at", now.load() + 9}, {"parallel_prompt_log", true}}), nullptr);
  ASSERT_TRUE(ok.ok()) << ok.error();
  EXPECT_EQ(ok->ephemeral_key, "ek_abc");
  EXPECT_EQ(ok->model, "m-2.1");
  EXPECT_EQ(ok->expires_at, now.load() + 9);
  EXPECT_EQ(ok->route, "assistant");
  EXPECT_EQ(ok->processor, "Standard");
  EXPECT_TRUE(parallel_prompt_log_enabled.load());
  EXPECT_FALSE(provider_cost_events_enabled.load());
  // An expiry that is not a JSON integer is stored as 0: the float 1.5e9 and the word both end
  // there, while 0 and -5 are kept as sent. None of the four makes the key expired, though as
  // plain times they all lie in the past.
  for (json exp : {json(0), json(-5), json(1.5e9), json("soon")}) {
    auto k = parse_mint_reply(reply({{"expires_at", exp}}), nullptr);
    ASSERT_TRUE(k.ok()) << exp.dump();
    EXPECT_EQ(k->expires_at, exp.is_number_integer() ? exp.get<std::int64_t>() : 0);
  }
  // The processor name is matched with its exact case; anything else falls back to Standard.
  EXPECT_EQ(parse_mint_reply(reply({{"processor", "enhanced"}}), nullptr)->processor, "Standard");
  EXPECT_EQ(parse_mint_reply(reply({{"processor", "Enhanced"}}), nullptr)->processor, "Enhanced");
  // The left side of && runs first, so the parse has finished before the flag is read. This reply
  // doesn't name the flag, which must therefore fall back from the true set above.
  EXPECT_FALSE(parse_mint_reply(reply({}), nullptr).ok() && parallel_prompt_log_enabled.load())
      << "the flags are set from every reply";
}

TEST_F(RealtimeKeys, SwitchAndRouteMapping) {
  struct Case {
    const char* value;
    bool on;
  };
  // The route is on unless a known word turns it off. That word may be padded or in capitals,
  // while an empty value and bytes that aren't valid UTF-8 leave the route on.
  for (Case c : std::vector<Case>{{"", true}, {"1", true}, {"yes", true}, {"true", true}, {" off ", false},
                                  {"0", false}, {"no", false}, {"FALSE", false}, {"\xff\xfe", true}}) {
    setenv("TALVENOR_EPHEMERAL_RT", c.value, 1);
    EXPECT_EQ(ephemeral_rt_enabled(), c.on) << c.value;
  }
  unsetenv("TALVENOR_EPHEMERAL_RT");
  EXPECT_TRUE(ephemeral_rt_enabled());
  // Route names ignore case but are not trimmed, so a stray space makes a dictation route an
  // assistant one. The store and takes below show the same effect on the pools.
  for (const char* r : {"dictation", "Dictation", "DICTATION"}) EXPECT_TRUE(is_dictation_route(r)) << r;
  for (const char* r : {"auto", "assistant", "", " dictation", "dictation "}) EXPECT_FALSE(is_dictation_route(r)) << r;
  store_pooled_key(" dictation", json{{"expires_at", now.load() + 100}, {"k", 1}});
  EXPECT_FALSE(take_pooled_key("dictation"));
  EXPECT_TRUE(take_pooled_key("assistant")) << "\" dictation\" goes to the assistant pool";
}

TEST_F(RealtimeKeys, PoolMarginsOnTheClock) {
  // Take: more than 8 s left.
  store_pooled_key("dictation", json{{"expires_at", now.load() + 8}});
  EXPECT_FALSE(take_pooled_key("dictation"));
  EXPECT_FALSE(take_pooled_key("dictation")) << "an expiring key is gone after the take";
  store_pooled_key("dictation", json{{"expires_at", now.load() + 9}});
  EXPECT_TRUE(take_pooled_key("dictation"));
  // No usable expiry: 120 s from the store.
  store_pooled_key("assistant", json{{"expires_at", 1.7e9}});
  // After 111 s, 9 of the 120 s are left, just above the margin. In the next case 112 s leave
  // exactly 8, which is too few. The float expiry is treated like a missing one.
  now += 111;
  EXPECT_TRUE(take_pooled_key("assistant"));
  store_pooled_key("assistant", json::object());
  now += 112;
  EXPECT_FALSE(take_pooled_key("assistant"));

  // Prime: refill when empty or 55 s or less are left.
  auto mints = std::make_shared<std::atomic<int>>(0);
  // The counter is shared by pointer so that it outlives this test's locals if a refill is still
  // running.
  set_key_minter_for_tests([mints](AppHandle*, std::string route, std::string, json) -> boost::asio::awaitable<Result<json>> {
    ++*mints;
    co_return Result<json>(json{{"route", route}, {"expires_at", 0}});
  });
  store_pooled_key("assistant", json{{"expires_at", now.load() + 60}});
  prime_ephemeral_key_pool(nullptr, "assistant");
  // A refill runs in the background, so its absence can be shown only by giving it time to appear.
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(mints->load(), 0);
  store_pooled_key("assistant", json{{"expires_at", now.load() + 55}});
  prime_ephemeral_key_pool(nullptr, "assistant");
  // Waits for the refill to end as well as for the mint. A refill still in flight would block the
  // next prime by itself and hide what the switch does.
  EXPECT_TRUE(testing::eventually([&] { return mints->load() == 1 && !pool_refill_in_flight("assistant"); }));
  // The take that follows empties the pool, so the switch is the one thing left that can stop a
  // mint.
  setenv("TALVENOR_EPHEMERAL_RT", "off", 1);
  (void)take_pooled_key("assistant");
  prime_ephemeral_key_pool(nullptr, "assistant");
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(mints->load(), 1) << "nothing is primed with the route off";
}

TEST_F(RealtimeKeys, ClearDuringARefillDropsItsKeyAndItsFailure) {
  // Runs once with a minter that succeeds and once with one that fails. After a clear, neither
  // outcome may leave a trace in the pool or the log.
  for (bool failing : {false, true}) {
    auto release = std::make_shared<std::atomic<bool>>(false);
    set_key_minter_for_tests([release, failing](AppHandle*, std::string, std::string, json) -> boost::asio::awaitable<Result<json>> {
      // Holds the mint open until the test lets go, polling every 5 ms, so the clear is certain to
      // fall inside the refill.
      while (!release->load()) {
        boost::asio::steady_timer t(runtime(), 5ms);
        co_await t.async_wait(boost::asio::use_awaitable);
      }
      if (failing) co_return fail("Realtime mint timed out");
      co_return Result<json>(json{{"expires_at", 0}, {"model", "m"}});
    });
    testing::Captured out(false);
    prime_ephemeral_key_pool(nullptr, "dictation");
    // The in-flight mark is set before prime returns. That is what lets the second prime below see
    // it and do nothing.
    EXPECT_TRUE(pool_refill_in_flight("dictation"));
    prime_ephemeral_key_pool(nullptr, "dictation");  // one refill per route
    clear_ephemeral_key_pools();
    release->store(true);
    // The mark must be dropped even when the result is thrown away, or this route could not be
    // refilled again.
    EXPECT_TRUE(testing::eventually([] { return !pool_refill_in_flight("dictation"); }));
    // Leaves time for a late store or log line that might follow the dropped mark.
    std::this_thread::sleep_for(20ms);
    EXPECT_FALSE(take_pooled_key("dictation"));
    std::string log = out.take();
    EXPECT_EQ(log.find("refill failed"), std::string::npos) << failing;
    EXPECT_EQ(log.find("pool ready"), std::string::npos) << failing;
  }
}

TEST_F(RealtimeKeys, RefillFieldsWithoutSettings) {
  // Without an app there are no settings to read. The switches are the text "false", not JSON
  // booleans, and the comparison would fail on real booleans.
  json f = refill_fields(nullptr, "assistant");
  EXPECT_EQ(f, (json{{"route", "assistant"},
                     {"speech_locale", ""},
                     {"inject_history", "false"},
                     {"index_scratchpad", "false"},
                     {"auto_replace_keywords", "false"},
                     {"auto_dictation_formatting", "false"}}));
}

// ---- the hold slot ----

TEST_F(RealtimeKeys, HoldReuseRule) {
  HoldRtSession s;
  // This check trims and folds the session's route, unlike is_dictation_route, which keeps the
  // spaces.
  s.route = " Dictation ";
  s.ready->store(true);
  EXPECT_TRUE(hold_rt_reusable(s, "dictation"));
  EXPECT_FALSE(hold_rt_reusable(s, "assistant"));
  // An empty route counts as the assistant, and so does "auto", so the two match.
  s.route = "";
  EXPECT_TRUE(hold_rt_reusable(s, "auto"));
  s.turns_used = 47;
  EXPECT_TRUE(hold_rt_reusable(s, "assistant"));
  s.turns_used = 48;
  EXPECT_FALSE(hold_rt_reusable(s, "assistant"));
  s.turns_used = 0;
  // A held session needs more than 12 s left on its key, a wider margin than the 8 s for a pooled
  // key. Up to here the expiry was unset, which does not prevent reuse.
  s.key_expires_at = now.load() + 12;
  EXPECT_FALSE(hold_rt_reusable(s, "assistant"));
  s.key_expires_at = now.load() + 13;
  EXPECT_TRUE(hold_rt_reusable(s, "assistant"));
  // The key and turn count are fine at this point, so closed alone must be enough to refuse.
  s.closed->store(true);
  EXPECT_FALSE(hold_rt_reusable(s, "assistant"));

  // Keeping after a turn: the 48th turn closes it.
  auto kept = std::make_shared<HoldRtSession>();
  kept->ready->store(true);
  kept->turns_used = 47;
  keep_hold_rt_for_reuse(kept);
  EXPECT_TRUE(hold_rt_ready());
  // Taking the session empties the slot, so the check after the next keep shows whether it was
  // stored again.
  auto again = take_hold_rt_for_release();
  again->turns_used = 48;
  keep_hold_rt_for_reuse(again);
  EXPECT_FALSE(hold_rt_slot_occupied());
  EXPECT_TRUE(again->closed->load());
}

// ---- the ephemeral turn's waits and judging, with a fake realtime part ----

class EphemeralTurn : public testing::AiWsTest {
 protected:
  void SetUp() override {
    AiWsTest::SetUp();
    testing::reset_voice_state();
    // Goes back to the real clock. The stored keys have no expiry, so they stay usable for 120 s
    // of real time.
    set_unix_clock_for_tests({});
    EphemeralTurnDurations d;
    // Short waits keep a turn from stalling the test when no session or key arrives.
    d.hold_wait = 200ms;
    d.key_wait = 200ms;
    set_ephemeral_turn_durations(d);
    in.app = &app;
    in.route = "dictation";
    // Both pools are stocked so that a turn finds its key at once on either route.
    store_pooled_key("dictation", json{{"ephemeral_key", "ek_test"}, {"model", "m"}});
    store_pooled_key("assistant", json{{"ephemeral_key", "ek_test"}, {"model", "m"}});
    setenv("TALVENOR_EPHEMERAL_RT", "off", 1);  // no refills
  }
  // Undoes the process-wide settings this fixture made before the base class takes down its own.
  void TearDown() override {
    unsetenv("TALVENOR_EPHEMERAL_RT");
    set_realtime_session_port({});
    set_ephemeral_turn_durations({});
    close_kept_hold_rt();
    AiWsTest::TearDown();
  }
  // Replaces the realtime part with one that returns a fixed result. The result is captured by
  // value because the turn runs after this function has returned.
  void fake_turn(RealtimeTurnResult r) {
    RealtimeSessionPort p;
    p.run_realtime_turn = [r](MintedKey, std::vector<float>, std::uint32_t, bool, std::string,
                              AppHandle&) -> boost::asio::awaitable<Result<RealtimeTurnResult>> { co_return r; };
    set_realtime_session_port(p);
  }
  TurnContextInputs in;
};

TEST_F(EphemeralTurn, JudgingWithoutAFinalization) {
  struct Case {
    std::string route, text, transcript;
    std::vector<std::string> calls;
    std::string expect;  // "payload:<mode>" or the error text
  };
  // With no finalization, the transcript decides. Nothing heard, or a phrase like "thank you for
  // watching", counts as no speech, even when tools were called. Real words without a usable
  // answer are an error, whose text depends on the route.
  std::vector<Case> cases = {
      {"dictation", "", "", {}, "payload:dictation"},
      {"dictation", "", "thank you for watching", {}, "payload:dictation"},
      {"dictation", " ", "a real sentence", {}, "Dictation cleanup returned no text. Please try again."},
      {"Assistant", "", "", {"record_transcript", "inspect_screen"}, "payload:assistant"},
      {"auto", "", "what time is it", {"inspect_screen"}, "SOMETHING_WENT_WRONG"},
  };
  for (const auto& c : cases) {
    RealtimeTurnResult r;
    r.text = c.text;
    r.input_transcript = c.transcript;
    for (auto& n : c.calls) r.tool_calls.push_back({n, json::object()});
    fake_turn(r);
    in.route = c.route;
    testing::Captured out(false);
    auto res = run_sync(run_ephemeral_voice_turn({0.1f, 0.2f}, in, 16000));
    // The expectation's prefix picks the branch, and substr(8) skips the 8 characters of
    // "payload:" to leave the mode. "Assistant" must come back in lower case.
    if (c.expect.rfind("payload:", 0) == 0) {
      ASSERT_TRUE(res.ok()) << res.error();
      // No speech is a successful result carrying a code, so a caller that checks for errors alone
      // would miss it.
      EXPECT_EQ(res.value()["code"], "NO_SPEECH");
      EXPECT_EQ(res.value()["processing_mode"], c.expect.substr(8));
      EXPECT_NE(out.take().find("[ai_ws] NO_SPEECH after live turn"), std::string::npos);
    } else {
      ASSERT_FALSE(res.ok());
      EXPECT_EQ(res.error(), c.expect);
    }
    // Checked after both branches, since a flag left set would make the process look busy after
    // the turn.
    EXPECT_FALSE(rt_flags::ephemeral_turn_active.load());
    // The turn used up the pooled key, so the next case needs a new one.
    store_pooled_key(c.route, json{{"ephemeral_key", "ek_test"}, {"model", "m"}});
  }
}

TEST_F(EphemeralTurn, WaitsForAHoldSessionOnlyWhileOneCanCome) {
  fake_turn(RealtimeTurnResult{});
  auto d = ephemeral_turn_durations();
  // The wait is well above the 1000 ms limit checked below, so a turn that waits by mistake can't
  // pass on a fast machine.
  d.hold_wait = 1500ms;
  set_ephemeral_turn_durations(d);
  // Nothing live and an empty slot: no wait at all.
  auto t0 = std::chrono::steady_clock::now();
  (void)run_sync(run_ephemeral_voice_turn({0.1f}, in, 16000));
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 1000ms);
  // A live stream: the release waits the whole hold wait for a session.
  voice_flags::live_stream_active.store(true);
  // The first turn took the key. Without a new one the time measured here could come from waiting
  // for a key.
  store_pooled_key("dictation", json{{"ephemeral_key", "ek_test"}, {"model", "m"}});
  t0 = std::chrono::steady_clock::now();
  (void)run_sync(run_ephemeral_voice_turn({0.1f}, in, 16000));
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 1500ms);
  // The flag is global, and leaving it set would make later turns wait too.
  voice_flags::live_stream_active.store(false);
}

TEST_F(EphemeralTurn, AnAbortStopsTheTurnBeforeItFinalises) {
  RealtimeSessionPort p;
  p.run_realtime_turn = [](MintedKey, std::vector<float>, std::uint32_t, bool, std::string,
                           AppHandle&) -> boost::asio::awaitable<Result<RealtimeTurnResult>> {
    // The abort comes while the turn is running, and the result that follows has both text and a
    // transcript. It would pass as a good turn, so the abort has to be checked again after the
    // realtime part returns.
    abort_voice_turn("Voice processing timed out. Please try again.");
    RealtimeTurnResult r;
    r.text = "typed too late";
    r.input_transcript = "hello there";
    co_return r;
  };
  set_realtime_session_port(p);
  auto res = run_sync(run_ephemeral_voice_turn({0.1f}, in, 16000));
  ASSERT_FALSE(res.ok());
  EXPECT_EQ(res.error(), std::string(kRealtimeAbortPrefix) + "Voice processing timed out. Please try again.");
}

// ---- usage and cost ----

TEST(RealtimeCost, UsageVectors) {
  struct Case {
    json usage;
    std::vector<std::uint64_t> want;  // in_text, in_audio, cached_text, cached_audio, out_text
  };
  // The cached split adds up to 45 while the total says 50. The split wins, and the other 5 are
  // not assigned to anything.
  json details = {{"input_tokens", 100},
                  {"input_token_details",
                   {{"text_tokens", 10}, {"audio_tokens", 90}, {"cached_tokens", 50}, {"cached_tokens_details", {{"text_tokens", 5}, {"audio_tokens", 40}}}}},
                  {"output_tokens", 7},
                  {"output_token_details", {{"text_tokens", 7}}}};
  // With the split removed, the 50 cached tokens go to text but are capped at its 10 tokens, and
  // cached audio stays 0.
  json no_cd = details;
  no_cd["input_token_details"].erase("cached_tokens_details");
  // The older prompt and completion names are read like the newer ones. A fraction is rounded,
  // 12.6 to 13, while a negative count or a number sent as text becomes 0.
  std::vector<Case> cases = {
      {{{"input_tokens", 100}, {"output_tokens", 20}}, {100, 0, 0, 0, 20}},
      {{{"prompt_tokens", 100}, {"completion_tokens", 20}}, {100, 0, 0, 0, 20}},
      {details, {10, 90, 5, 40, 7}},
      {no_cd, {10, 90, 10, 0, 7}},
      {{{"input_tokens", 12.6}, {"output_tokens", -5}}, {13, 0, 0, 0, 0}},
      {{{"input_tokens", "12"}}, {0, 0, 0, 0, 0}},
  };
  for (const auto& c : cases) {
    TokenUsageAccum a;
    parse_response_usage(a, c.usage);
    EXPECT_EQ((std::vector<std::uint64_t>{a.in_text, a.in_audio, a.cached_text, a.cached_audio, a.out_text}), c.want)
        << c.usage.dump();
    // A response is counted even when none of its numbers were usable.
    EXPECT_EQ(a.responses, 1u);
  }
  // Transcription tokens go to fields of their own and don't raise the response count.
  TokenUsageAccum tx;
  parse_transcription_usage(tx, json{{"input_tokens", 30}, {"output_tokens", 8}});
  EXPECT_EQ(tx.tx_in_audio, 30u);
  EXPECT_EQ(tx.tx_out, 8u);
  EXPECT_EQ(tx.responses, 0u);

  TokenUsageAccum turn;
  turn.model = "m";
  TokenUsageAccum block;
  parse_response_usage(block, json{{"input_tokens", 5}});
  // The response id makes the event unique, so a repeated report of the same response isn't
  // charged twice.
  EXPECT_TRUE(record_provider_cost_event(turn, "resp_1", block));
  EXPECT_FALSE(record_provider_cost_event(turn, "resp_1", block));
  EXPECT_EQ(turn.cost_events.size(), 1u);
  EXPECT_EQ(token_usage_json(turn)["cost_events"][0]["costEventId"], "resp_1");
  TokenUsageAccum nameless;
  // Without a model name the event is accepted but not kept, and the JSON leaves out the list
  // instead of writing an empty one.
  EXPECT_TRUE(record_provider_cost_event(nameless, "resp_1", block));
  EXPECT_TRUE(nameless.cost_events.empty());
  EXPECT_FALSE(token_usage_json(nameless).contains("cost_events"));
}

TEST(RealtimeCost, ListRateEstimates) {
  TokenUsageAccum u;
  u.in_text = 1000;
  u.cached_text = 200;
  u.in_audio = 10000;
  u.out_text = 500;
  u.tx_in_audio = 10000;
  u.tx_out = 100;
  // Compared as text with six decimals, so tiny floating-point differences don't matter. The same
  // usage costs 0.004 less under "x-realtime" than under "x-2.1", so the model name alone picks
  // the rates.
  EXPECT_EQ(fmt::format("{:.6f}", estimate_cost_usd("realtime-2.1-mini", u)), "0.127692");
  EXPECT_EQ(fmt::format("{:.6f}", estimate_cost_usd("x-2.1", u)), "0.361280");
  EXPECT_EQ(fmt::format("{:.6f}", estimate_cost_usd("x-realtime", u)), "0.357280");
  // Exact equality of doubles holds because the same rates and counts go through the same
  // arithmetic. "mini" counts in any case and at either end of the name.
  EXPECT_EQ(estimate_cost_usd("x-MINI", u), estimate_cost_usd("realtime-2.1-mini", u));
  EXPECT_EQ(estimate_cost_usd("mini-x", u), estimate_cost_usd("realtime-2.1-mini", u));
}

TEST(RealtimeCost, OneReportPerTurn) {
  testing::reset_voice_state();
  reset_turn_cost();
  // Zero means that no turn has started, so there is nothing to measure from.
  voice_flags::turn_started_ms.store(0);
  EXPECT_FALSE(take_turn_cost_report("dictation", std::nullopt)) << "nothing without an origin";
  voice_flags::turn_started_ms.store(unix_now_ms() - 40);
  TokenUsageAccum u;
  u.model = "realtime-2.1-mini";
  u.in_audio = 100;
  store_response_usage(u.model, "Standard", u);
  // Server timings are printed with a before b although b was given first, and the negative one is
  // left out.
  auto first = take_turn_cost_report("dictation", json{{"b", 20}, {"a", 10}, {"c", -5}, {"d", "x"}});
  ASSERT_TRUE(first);
  EXPECT_NE(first->find("COST  Standard \xC2\xB7 known provider usage"), std::string::npos);
  EXPECT_NE(first->find("KNOWN SUBTOTAL: $"), std::string::npos);
  EXPECT_LT(first->find("audio input: 100 fresh"), first->find("KNOWN SUBTOTAL"));
  EXPECT_LT(first->find("Server a: 10ms"), first->find("Server b: 20ms"));
  EXPECT_EQ(first->find("Server c"), std::string::npos);
  EXPECT_NE(first->find("LATENCY"), std::string::npos);
  // The first report marked the turn as done, so a later call for the same turn gives nothing,
  // even under another label.
  EXPECT_FALSE(take_turn_cost_report("failed/cancelled turn", std::nullopt));
  // The release resets the mark and the stores.
  reset_turn_cost();
  // The start time is still set from before, so the reset alone is enough to allow a second
  // report. The items add up to 0.5 while the total says 1; the subtotal checked below is the
  // given total, not a sum, and complete being false adds the note after it.
  store_cost_breakdown(json{{"processor", "Enhanced"}, {"items", {{{"model", "gpt-transcribe"}, {"usd", 0.5}, {"source", "x"}}}}, {"total_usd", 1}, {"complete", false}});
  auto second = take_turn_cost_report("assistant", std::nullopt);
  ASSERT_TRUE(second);
  EXPECT_NE(second->find("\x1b[93m\xE2\x94\x82  gpt-transcribe: $0.500000 (x)"), std::string::npos);
  EXPECT_NE(second->find("KNOWN SUBTOTAL: $1.000000 (prompt-log usage unavailable; not a complete total)"), std::string::npos);
  // Clears the global start time so that later tests begin without an origin.
  voice_flags::turn_started_ms.store(0);
}

}  // namespace
}  // namespace talvenor
