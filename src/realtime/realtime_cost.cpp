/*
 * Adds up the token usage of a voice turn, prices it and turns it into one coloured report for the
 * log. The parse functions add provider counts to an accumulator owned by the caller. A finished
 * turn stores its accumulator, and a cost breakdown, when one is stored, takes precedence over the
 * local estimate. Both wait in file-wide slots until `take_turn_cost_report` empties them. That
 * function lets one report through, so `reset_turn_cost` has to run before another turn can be
 * reported.
 */
#include "realtime/realtime_cost.h"

#include <atomic>
#include <cmath>
#include <cstdio>
#include <limits>
#include <map>
#include <mutex>

#include <fmt/format.h>

#include "ai_session/ai_ws.h"
#include "ai_session/live_stream.h"
#include "ai_session/hold_rt_slot.h"
#include "ai_session/realtime_keys.h"
#include "ai_session/streamed_answer.h"
#include "lib/log.h"

namespace talvenor {

namespace {

// Guards `g_usage`; `g_breakdown` has its own mutex. The two are never held together, so there is
// no lock order to keep.
std::mutex g_usage_mu;
struct StoredUsage {
  std::string model, processor;
  TokenUsageAccum usage;
};
std::optional<StoredUsage> g_usage;
std::mutex g_breakdown_mu;
std::optional<json> g_breakdown;
std::atomic<bool> g_reported{false};

// Saturates instead of wrapping: with a at UINT64_MAX - 1 and b at 5, the result is UINT64_MAX.
void add(std::uint64_t& a, std::uint64_t b) { a = (a > UINT64_MAX - b) ? UINT64_MAX : a + b; }

// Reads a token count from untyped JSON. Null, non-numbers and negative values count as 0, and
// fractions are rounded, so 2.5 becomes 3.
std::uint64_t count(const json* v) {
  if (!v) return 0;
  if (v->is_number_unsigned()) return v->get<std::uint64_t>();
  if (v->is_number_integer()) {
    auto i = v->get<std::int64_t>();
    return i < 0 ? 0 : static_cast<std::uint64_t>(i);
  }
  if (v->is_number_float()) {
    double d = v->get<double>();
    // Written as a negation so that NaN ends here too.
    if (!(d > 0)) return 0;
    d = std::round(d);
    // As a double this literal is 2 to the power of 64, so whatever passes the test fits the cast
    // below.
    if (d >= 18446744073709551615.0) return UINT64_MAX;
    return static_cast<std::uint64_t>(d);
  }
  return 0;
}

// Accepts null and returns null, so lookups can be chained without a check at each level.
const json* member(const json* obj, const char* name) {
  if (!obj || !obj->is_object()) return nullptr;
  auto it = obj->find(name);
  return it == obj->end() ? nullptr : &*it;
}

// US dollars per million tokens; `estimate_cost_usd` divides by a million at the end.
struct Rates {
  double text_in, cached_text, audio_in, cached_audio, image_in, cached_image, text_out, audio_out;
};
Rates rates_for(const std::string& model) {
  std::string m = model;
  for (auto& c : m) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  const Rates mini{0.6, 0.06, 10.0, 0.3, 0.8, 0.08, 2.4, 20.0};
  auto ends_with = [&](const char* s) {
    std::string t(s);
    return m.size() >= t.size() && m.compare(m.size() - t.size(), t.size(), t) == 0;
  };
  // The small models must be tested first: a name with "realtime-mini" also contains "realtime"
  // and would otherwise get the larger rates. A name that matches nothing is priced as a small
  // model.
  if (m.find("2.1-mini") != std::string::npos || m.find("realtime-mini") != std::string::npos || ends_with("-mini"))
    return mini;
  if (m.find("2.1") != std::string::npos) return {4.0, 0.4, 32.0, 0.4, 5.0, 0.5, 24.0, 64.0};
  if (m.find("realtime") != std::string::npos) return {4.0, 0.4, 32.0, 0.4, 5.0, 0.5, 16.0, 64.0};
  return mini;
}

std::uint64_t sub0(std::uint64_t a, std::uint64_t b) { return a > b ? a - b : 0; }

std::string sgr(const char* code) { return fmt::format("\x1b[{}m", code); }

}  // namespace

// Adds one response's usage. With 100 text and 400 audio tokens, of which 60 and 300 are cached,
// those four counts are added as they are. With only `input_tokens` 500 and `cached_tokens` 200,
// all 500 count as text and 200 as cached text.
void parse_response_usage(TokenUsageAccum& acc, const json& usage) {
  acc.responses = acc.responses == UINT32_MAX ? UINT32_MAX : acc.responses + 1;
  const json* d = member(&usage, "input_token_details");
  if (!d) d = &usage;
  const json* cd = member(d, "cached_tokens_details");
  std::uint64_t t = count(member(d, "text_tokens")), a = count(member(d, "audio_tokens")),
                i = count(member(d, "image_tokens"));
  add(acc.in_text, t);
  add(acc.in_audio, a);
  add(acc.in_image, i);
  const json* it = member(&usage, "input_tokens");
  std::uint64_t total = (it && it->is_number()) ? count(it) : count(member(&usage, "prompt_tokens"));
  bool details = t || a || i;
  // The ceiling for cached text: the text count when there is a split, the whole input otherwise.
  // The caps below keep each response's cached tokens within its input of the same kind.
  std::uint64_t g = details ? t : total;
  std::uint64_t h = (cd && cd->is_object()) ? count(member(cd, "text_tokens"))
                                            : std::max(count(member(d, "cached_tokens")), count(member(&usage, "cached_tokens")));
  add(acc.cached_text, std::min(g, h));
  add(acc.cached_audio, std::min(a, count(member(cd, "audio_tokens"))));
  add(acc.cached_image, std::min(i, count(member(cd, "image_tokens"))));
  if (!details) add(acc.in_text, total);
  const json* od = member(&usage, "output_token_details");
  std::uint64_t j = count(member(od, "text_tokens")), l = count(member(od, "audio_tokens"));
  // Without a split of the output, the total counts as text.
  if (j || l) {
    add(acc.out_text, j);
    add(acc.out_audio, l);
  } else {
    const json* ot = member(&usage, "output_tokens");
    add(acc.out_text, (ot && ot->is_number()) ? count(ot) : count(member(&usage, "completion_tokens")));
  }
}

// Speech recognition is kept in separate `tx_` counters because it is priced differently from the
// response. Input without a split counts as audio.
void parse_transcription_usage(TokenUsageAccum& acc, const json& usage) {
  const json* d = member(&usage, "input_token_details");
  if (!d) d = &usage;
  std::uint64_t a = count(member(d, "audio_tokens")), t = count(member(d, "text_tokens"));
  add(acc.tx_in_audio, a);
  add(acc.tx_in_text, t);
  if (!a && !t) add(acc.tx_in_audio, count(member(&usage, "input_tokens")));
  add(acc.tx_out, count(member(&usage, "output_tokens")));
}

// Returns false only for an ID the turn already holds, which tells the caller not to count the
// block twice. Without a model name nothing is recorded, yet the result is true.
bool record_provider_cost_event(TokenUsageAccum& turn, const std::string& id, const TokenUsageAccum& block) {
  if (turn.model.empty()) return true;
  for (const auto& e : turn.cost_events)
    if (e.is_object() && e.value("costEventId", std::string()) == id) return false;
  json event = json{{"costEventId", id}, {"model", turn.model}, {"providerTokens", token_usage_json(block)}};
  // Sending is optional: when it is switched off or there is no sender, the event still stays in
  // the turn's own list.
  if (provider_cost_events_enabled.load())
    if (auto sender = ai_ws_command_sender(); sender.ok())
      sender->send(ai_ws_cmd::ProviderCost{json{{"type", "provider_cost"}, {"usage", event}}});
  turn.cost_events.push_back(std::move(event));
  return true;
}

// Replaces the stored usage instead of adding to it, so `usage` must already cover the whole turn.
void store_response_usage(const std::string& model, const std::string& processor, const TokenUsageAccum& usage) {
  std::lock_guard lock(g_usage_mu);
  g_usage = StoredUsage{model, processor, usage};
}

void store_cost_breakdown(const json& breakdown) {
  std::lock_guard lock(g_breakdown_mu);
  g_breakdown = breakdown;
}

void reset_turn_cost() {
  g_reported.store(false);
  {
    std::lock_guard lock(g_usage_mu);
    g_usage.reset();
  }
  std::lock_guard lock(g_breakdown_mu);
  g_breakdown.reset();
}

// Splits each kind of input into a fresh and a cached part with separate rates. At a text rate of
// 4.0 and a cached rate of 0.4, 1000 text tokens with 400 cached cost (600 * 4.0 + 400 * 0.4) /
// 1000000 = $0.00256. Recognition tokens have fixed rates, whatever the model.
double estimate_cost_usd(const std::string& model, const TokenUsageAccum& u) {
  Rates r = rates_for(model);
  double sum = static_cast<double>(sub0(u.in_text, u.cached_text)) * r.text_in +
               static_cast<double>(std::min(u.cached_text, u.in_text)) * r.cached_text +
               static_cast<double>(sub0(u.in_audio, u.cached_audio)) * r.audio_in +
               static_cast<double>(std::min(u.cached_audio, u.in_audio)) * r.cached_audio +
               static_cast<double>(sub0(u.in_image, u.cached_image)) * r.image_in +
               static_cast<double>(std::min(u.cached_image, u.in_image)) * r.cached_image +
               static_cast<double>(u.out_text) * r.text_out + static_cast<double>(u.out_audio) * r.audio_out +
               static_cast<double>(u.tx_in_audio + u.tx_in_text) * 2.5 + static_cast<double>(u.tx_out) * 10.0;
  return sum / 1000000.0;
}

std::optional<std::string> take_turn_cost_report(const std::string& mode, const std::optional<json>& milestones) {
  std::uint64_t origin = voice_flags::turn_started_ms.load();
  // Leaves before the flag is touched, so a call without a started turn does not use up the
  // report.
  if (origin == 0) return std::nullopt;
  // The exchange lets exactly one of several concurrent callers go on.
  if (g_reported.exchange(true)) return std::nullopt;
  std::uint64_t now = unix_now_ms();
  std::uint64_t total = now > origin ? now - origin : 0;
  std::uint64_t ready = live_stream_state().hotkey_released_ms.load();
  // With the turn started at 1000, the key released at 1300 and now at 5000, total is 4000, client
  // 3700 and prep 300. Without a release time, client equals total and prep is 0. Clock steps
  // backwards give 0 rather than a huge unsigned number.
  std::uint64_t client = ready ? (now > ready ? now - ready : 0) : total;
  std::uint64_t prep = total > client ? total - client : 0;
  const std::string red = sgr("91"), reset = sgr("0");
  std::string lat;
  lat += red + fmt::format("\xE2\x94\x8C\xE2\x94\x80 LATENCY  voice turn \xC2\xB7 {} \xC2\xB7 since hotkey release", mode) + reset + "\n";
  lat += red + fmt::format("\xE2\x94\x82  Client preparation: {}ms", prep) + reset + "\n";
  if (auto f = streamed_answer_state().first_token_latency_ms.load())
    lat += red + fmt::format("\xE2\x94\x82  First visible assistant text: {}ms", f) + reset + "\n";
  if (auto rr = rt_flags::realtime_result_latency_ms.load())
    lat += red + fmt::format("\xE2\x94\x82  Realtime result ready: {}ms \xC2\xB7 finalization + output: {}ms", rr,
                             total > rr ? total - rr : 0) +
           reset + "\n";
  if (milestones && milestones->is_object()) {
    // Only non-negative integers are listed, in the order of their names; other values are
    // skipped.
    std::map<std::string, std::uint64_t> sorted;
    for (auto it = milestones->begin(); it != milestones->end(); ++it)
      if (it->is_number_unsigned() || (it->is_number_integer() && it->get<std::int64_t>() >= 0))
        sorted[it.key()] = it->get<std::uint64_t>();
    for (auto& [k, v] : sorted) lat += red + fmt::format("\xE2\x94\x82  Server {}: {}ms", k, v) + reset + "\n";
  }
  lat += red + sgr("1") + fmt::format("\xE2\x94\x94\xE2\x94\x80 COMPLETE: {}ms", total) + reset;

  std::optional<StoredUsage> u;
  {
    std::lock_guard lock(g_usage_mu);
    // Swapping empties the slot under the lock, so the formatting below needs no lock and a later
    // report cannot show these numbers again.
    u.swap(g_usage);
  }
  std::optional<json> b;
  {
    std::lock_guard lock(g_breakdown_mu);
    b.swap(g_breakdown);
  }
  const std::string cyan = sgr("96"), white = sgr("97") + sgr("1");
  std::string cost;
  // A breakdown gives the total, stored usage alone gives a local estimate marked as a subtotal,
  // and with neither the cost is called unavailable rather than zero.
  if (b) {
    std::string proc = b->is_object() && b->contains("processor") && (*b)["processor"].is_string()
                           ? (*b)["processor"].get<std::string>()
                           : "Standard";
    cost += cyan + fmt::format("\xE2\x94\x8C\xE2\x94\x80 COST  {} \xC2\xB7 complete turn \xC2\xB7 OpenAI list rates Oct 2026", proc) + reset + "\n";
    if (b->is_object() && b->contains("items") && (*b)["items"].is_array())
      for (const auto& item : (*b)["items"]) {
        // Every field is checked for its type, so a malformed item is printed with defaults
        // instead of throwing.
        std::string model = item.is_object() && item.contains("model") && item["model"].is_string() ? item["model"].get<std::string>() : "unknown";
        std::string source = item.is_object() && item.contains("source") && item["source"].is_string() ? item["source"].get<std::string>() : "unknown";
        double usd = item.is_object() && item.contains("usd") && item["usd"].is_number() ? item["usd"].get<double>() : 0.0;
        cost += sgr(model.find("transcribe") != std::string::npos ? "93" : "92") +
                fmt::format("\xE2\x94\x82  {}: ${:.6f} ({})", model, usd, source) + reset + "\n";
      }
    double total_usd = b->is_object() && b->contains("total_usd") && (*b)["total_usd"].is_number() ? (*b)["total_usd"].get<double>() : 0.0;
    // Only an explicit false marks the sum as partial; a missing or non-boolean `complete` counts
    // as complete.
    bool incomplete = b->is_object() && b->contains("complete") && (*b)["complete"].is_boolean() && !(*b)["complete"].get<bool>();
    cost += white + (incomplete ? fmt::format("\xE2\x94\x94\xE2\x94\x80 KNOWN SUBTOTAL: ${:.6f} (prompt-log usage unavailable; not a complete total)", total_usd)
                                : fmt::format("\xE2\x94\x94\xE2\x94\x80 TOTAL: ${:.6f}", total_usd)) +
            reset;
  } else if (u) {
    cost += cyan + fmt::format("\xE2\x94\x8C\xE2\x94\x80 COST  {} \xC2\xB7 known provider usage", u->processor) + reset + "\n";
    cost += white + fmt::format("\xE2\x94\x94\xE2\x94\x80 KNOWN SUBTOTAL: ${:.6f} (server finalization unavailable)",
                                estimate_cost_usd(u->model, u->usage)) + reset;
  } else {
    cost += cyan + "\xE2\x94\x8C\xE2\x94\x80 COST \xC2\xB7 provider usage unavailable" + reset + "\n";
    cost += white + "\xE2\x94\x94\xE2\x94\x80 TOTAL: unavailable (not zero)" + reset;
  }
  // The token lines go into either kind of cost box, since usage may be stored alongside a
  // breakdown.
  if (u) {
    const TokenUsageAccum& x = u->usage;
    std::string lines;
    lines += sgr("93") + fmt::format("\xE2\x94\x82  {} audio input: {} fresh + {} cached tokens", u->model,
                                     sub0(x.in_audio, x.cached_audio), x.cached_audio) + reset + "\n";
    lines += sgr("92") + fmt::format("\xE2\x94\x82  text input: {} fresh + {} cached \xC2\xB7 output: {} tokens",
                                     sub0(x.in_text, x.cached_text), x.cached_text, x.out_text) + reset + "\n";
    if (x.tx_in_audio + x.tx_in_text + x.tx_out != 0)
      lines += sgr("93") + fmt::format("\xE2\x94\x82  Realtime input ASR (included above): {} audio + {} text input \xC2\xB7 {} output tokens",
                                       x.tx_in_audio, x.tx_in_text, x.tx_out) + reset + "\n";
    // A colour code stands before the corner on its line, so inserting at the corner itself would
    // part the two.
    auto last = cost.rfind("\xE2\x94\x94");
    // Insert at the start of the line that holds the closing corner.
    auto line_start = cost.rfind('\n', last);
    line_start = line_start == std::string::npos ? 0 : line_start + 1;
    cost.insert(line_start, lines);
  }
  return cost + "\n" + lat + "\n";
}

// Logs nothing when there is no turn or it was already reported. A returned text ends in a
// newline, so it is never empty when its last character is removed.
void report_turn_cost(const std::string& mode, const std::optional<json>& milestones) {
  if (auto text = take_turn_cost_report(mode, milestones)) {
    text->pop_back();  // the line's own end is added by the log
    log_out(*text);
  }
}

}  // namespace talvenor
