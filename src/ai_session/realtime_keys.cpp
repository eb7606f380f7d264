// Short-lived keys: the mint with its single in-flight slot, the check of a reply, the route switch and
// the two pools with their background refills.
#include "ai_session/realtime_keys.h"

#include <cstdlib>
#include <mutex>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "ai_session/ai_ws.h"
#include "ai_session/hold_rt_slot.h"
#include "ai_session/live_stream.h"
#include "ai_session/pending_reply.h"
#include "ai_session/turn_context.h"
#include "lib/log.h"
#include "lib/runtime.h"
#include "platform/app.h"
#include "settings/neighbours.h"
#include "settings/sign_in.h"
#include "settings/text_util.h"
#include "settings/user_settings.h"

namespace talvenor {
namespace asio = boost::asio;

namespace {

// Each setting below has its own mutex, and readers copy the value out under it, so no lock is
// held across a co_await.
std::mutex g_dur_mu;
RealtimeKeyDurations g_durations;
std::mutex g_clock_mu;
std::function<std::int64_t()> g_clock;
std::mutex g_minter_mu;
KeyMinter g_minter;
std::mutex g_prompts_mu;
std::function<std::optional<std::string>(AppHandle&)> g_prompts;

// The mint in flight.
PendingReply& pending() {
  // Never deleted, so detached work still running at exit does not meet a destroyed object.
  static PendingReply* p = new PendingReply();
  return *p;
}

// The mutex held for a whole mint (waiters queue in turn).
struct MintLock {
  // Guards only the busy flag. A mint suspends many times and may resume on another thread, which
  // a held std::mutex does not allow, so the long hold is the flag and not the mutex.
  std::mutex mu;
  bool busy = false;
};
MintLock& mint_lock() {
  static MintLock* l = new MintLock();
  return *l;
}

asio::awaitable<void> sleep_for(std::chrono::milliseconds d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  boost::system::error_code ec;
  co_await t.async_wait(asio::redirect_error(asio::use_awaitable, ec));
}

// Clears the flag on every exit from the mint. It must be created only after take_mint_lock has
// returned, because the destructor does not check who holds the flag.
struct MintLockGuard {
  ~MintLockGuard() {
    std::lock_guard lock(mint_lock().mu);
    mint_lock().busy = false;
  }
};

// Polls every 5 ms; after a release, whichever waiter checks first gets the flag.
asio::awaitable<void> take_mint_lock() {
  for (;;) {
    {
      std::lock_guard lock(mint_lock().mu);
      if (!mint_lock().busy) {
        mint_lock().busy = true;
        co_return;
      }
    }
    co_await sleep_for(std::chrono::milliseconds(5));
  }
}

// ---- pools ----

struct PoolEntry {
  // The raw reply is kept as it came; only its expiry is pulled out, in Unix seconds, for the age
  // checks.
  json reply;
  std::int64_t expires_at = 0;
};
struct Pool {
  std::mutex mu;
  std::optional<PoolEntry> key;
  // Kept apart from the mutex because it stays set for the whole refill, across its suspensions.
  std::atomic<bool> refill_in_flight{false};
};
// Every route that is not dictation shares the assistant pool.
Pool& pool_for(std::string_view route) {
  static Pool* assistant = new Pool();
  static Pool* dictation = new Pool();
  return is_dictation_route(route) ? *dictation : *assistant;
}

// Absent for a missing member, a fraction, a number in quotes or an unsigned value above
// INT64_MAX, which the cast would otherwise turn negative.
std::optional<std::int64_t> int64_member(const json& reply, const char* name) {
  if (!reply.is_object()) return std::nullopt;
  auto it = reply.find(name);
  if (it == reply.end()) return std::nullopt;
  if (it->is_number_integer()) {
    if (it->is_number_unsigned()) {
      auto u = it->get<std::uint64_t>();
      if (u > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
      return static_cast<std::int64_t>(u);
    }
    return it->get<std::int64_t>();
  }
  return std::nullopt;
}

std::optional<std::string> string_member(const json& reply, const char* name) {
  if (!reply.is_object()) return std::nullopt;
  auto it = reply.find(name);
  if (it == reply.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

bool bool_member(const json& reply, const char* name) {
  if (!reply.is_object()) return false;
  auto it = reply.find(name);
  return it != reply.end() && it->is_boolean() && it->get<bool>();
}

std::string ascii_trim(std::string_view s) {
  auto b = s.find_first_not_of(" \t\r\n\f\v");
  if (b == std::string_view::npos) return {};
  auto e = s.find_last_not_of(" \t\r\n\f\v");
  return std::string(s.substr(b, e - b + 1));
}

asio::awaitable<void> refresh_ephemeral_key_pool(AppHandle* app, std::string route, std::uint64_t generation) {
  // The fields are read when the refill starts. A settings change during the mint is caught by the
  // generation check after it.
  json fields = refill_fields(app, route);
  std::string locale = fields.value("speech_locale", std::string());
  KeyMinter minter;
  {
    std::lock_guard lock(g_minter_mu);
    minter = g_minter;
  }
  // A placeholder, since a Result needs a value or an error; one of the two branches below
  // overwrites it.
  Result<json> r = fail("");
  if (minter) r = co_await minter(app, route, locale, std::move(fields));
  else r = co_await mint_realtime_key(app, route, locale, std::move(fields));
  // Cleared before the early returns, so a failed or outdated refill does not block later ones for
  // this route.
  pool_for(route).refill_in_flight.store(false);
  // The pools were cleared while this mint ran, so its key was made from old settings and is
  // dropped.
  if (rt_flags::key_pool_generation.load() != generation) co_return;
  if (!r.ok()) {
    log_out(fmt::format("[ai_ws] {}\xE2\x80\xA6 pool refill failed ({}): {}", kEphemeralKeyPrefix, route, r.error()));
    co_return;
  }
  store_pooled_key(route, std::move(r.value()));
}

}  // namespace

RealtimeKeyDurations realtime_key_durations() {
  std::lock_guard lock(g_dur_mu);
  return g_durations;
}
void set_realtime_key_durations(const RealtimeKeyDurations& d) {
  std::lock_guard lock(g_dur_mu);
  g_durations = d;
}

std::int64_t unix_now_secs() {
  {
    std::lock_guard lock(g_clock_mu);
    // The replacement clock runs with g_clock_mu held, so it must not call unix_now_secs or set
    // the clock itself.
    if (g_clock) return g_clock();
  }
  auto s = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  return s < 0 ? 0 : s;
}
void set_unix_clock_for_tests(std::function<std::int64_t()> clock) {
  std::lock_guard lock(g_clock_mu);
  g_clock = std::move(clock);
}
void set_key_minter_for_tests(KeyMinter minter) {
  std::lock_guard lock(g_minter_mu);
  g_minter = std::move(minter);
}
void set_recent_prompts_source(std::function<std::optional<std::string>(AppHandle&)> source) {
  std::lock_guard lock(g_prompts_mu);
  g_prompts = std::move(source);
}

// ---- mint ----

Result<void> claim_realtime_mint() { return pending().claim("Realtime mint already in flight"); }

void complete_realtime_mint(Result<json> completion) { pending().complete(std::move(completion)); }

bool realtime_mint_in_flight() { return pending().in_flight(); }

// One mint from start to end: wait for the turn, connect, send the session command, claim the
// reply slot, send the request and await the reply. The mint lock is held throughout, so these
// steps of two mints never interleave.
asio::awaitable<Result<json>> mint_realtime_key(AppHandle* app, std::string route, std::string speech_locale,
                                                json fields) {
  auto d = realtime_key_durations();
  co_await take_mint_lock();
  MintLockGuard unlock;
  if (!ai_ws_ready()) {
    (void)co_await ensure_ai_ws_connected(app);
    if (!co_await wait_ai_ws_ready(d.mint_ready_wait)) co_return fail("WebSocket not connected for mint");
  }
  std::string token = app ? current_access_token(*app) : std::string();
  // Also the exit for a null app, whose token is empty; *app is used right after.
  if (token.empty()) co_return fail("Not signed in");
  if (auto r = send_ai_ws_command(token, application_package_version(*app)); !r.ok()) co_return fail(r.error());
  json message = json::object();
  message["type"] = "realtime_mint";
  message["route"] = route;
  message["speech_locale"] = speech_locale;
  message["fields"] = fields.is_object() ? fields : json::object();
  bool claimed = false;
  // With the defaults, 50 tries at 40 ms apart give an earlier claim about 2 seconds to clear.
  for (int i = 0; i < d.claim_attempts; ++i) {
    if (claim_realtime_mint().ok()) {
      claimed = true;
      break;
    }
    co_await sleep_for(d.claim_pause);
  }
  if (!claimed) co_return fail("Realtime mint channel busy");
  auto sender = ai_ws_command_sender();
  if (!sender.ok()) {
    // Frees the claim just made; left in place, it would make later claims fail as busy.
    complete_realtime_mint(fail(sender.error()));
    co_return fail(sender.error());
  }
  // The receiving end is taken before the message is handed over, so a fast reply (or a failed write)
  // always finds its waiter.
  ReplyReceiver slot = pending().take_receiver();
  if (!slot) co_return fail("No realtime mint in flight");
  if (!sender->send(ai_ws_cmd::RealtimeMint{std::move(message)})) {
    complete_realtime_mint(fail("WebSocket command channel closed"));
    co_return fail("WebSocket command channel closed");
  }
  // The wait gets its own strand, as wait_for_reply requires, while this coroutine stays on its
  // caller's executor.
  auto strand = asio::make_strand(runtime());
  std::pair<ReplyWaitEnd, std::optional<Result<json>>> waited =
      co_await asio::co_spawn(strand, wait_for_reply(slot, d.mint_wait), asio::use_awaitable);
  if (waited.first == ReplyWaitEnd::Value) {
    // The value can itself be a failure, for example one passed to complete_realtime_mint, and is
    // handed on unchanged.
    Result<json> out = std::move(*waited.second);
    co_return out;
  }
  // The waiter has already left, so this text reaches nobody; the call is there to empty the
  // sending end and let the next mint claim it.
  complete_realtime_mint(fail("Realtime mint timed out"));
  co_return fail("Realtime mint timed out");
}

Result<MintedKey> parse_mint_reply(const json& reply, AppHandle* app) {
  // Both switches are stored before any check, so a reply rejected below still changes them, and a
  // reply without them turns them off.
  parallel_prompt_log_enabled.store(bool_member(reply, "parallel_prompt_log"));
  provider_cost_events_enabled.store(bool_member(reply, "provider_cost_events"));
  MintedKey k;
  k.ephemeral_key = ascii_trim(string_member(reply, "ephemeral_key").value_or(""));
  if (k.ephemeral_key.size() < 3 || k.ephemeral_key.rfind(kEphemeralKeyPrefix, 0) != 0)
    return fail("Mint reply missing ephemeral key");
  std::int64_t exp = int64_member(reply, "expires_at").value_or(0);
  // Keys with 8 seconds or less to live are refused: at 1000, an expiry of 1008 fails and 1009
  // passes. An expiry that is missing, zero or negative skips the check.
  if (exp > 0 && exp <= unix_now_secs() + 8) return fail("Ephemeral key already expired");
  k.expires_at = exp;
  k.model = ascii_trim(string_member(reply, "model").value_or(""));
  if (k.model.empty()) return fail("Mint reply missing model");
  k.turn_dynamic_text = string_member(reply, "turn_dynamic_text").value_or("");
  k.route = string_member(reply, "route").value_or("assistant");
  // Without an app the cached setting decides whether history may be used.
  bool indexed = app ? index_recent_interactions_enabled(*app) : cached_index_recent_interactions();
  if (!is_dictation_route(k.route) && ascii_lower(k.route) != "dictation" && indexed) {
    if (reply.is_object())
      if (auto it = reply.find("history_turns"); it != reply.end() && it->is_array())
        for (const auto& el : *it) {
          // An entry without a valid role counts as the user's; one without text is skipped.
          std::string role = "user", text;
          if (el.is_object()) {
            if (auto r = el.find("role"); r != el.end() && r->is_string()) role = r->get<std::string>();
            if (auto t = el.find("text"); t != el.end() && t->is_string()) text = ascii_trim(t->get<std::string>());
          }
          if (!text.empty()) k.history.emplace_back(role, text);
        }
    auto local = history_turns();
    // Local turns replace the reply's history rather than adding to it, so no turn appears twice.
    // With no local turns the reply's history stays.
    if (!local.empty()) {
      k.history.clear();
      for (auto& h : local) k.history.emplace_back(h.role, h.text);
    }
  }
  auto proc = string_member(reply, "processor");
  // Only these two exact spellings are accepted from the reply; otherwise the local setting
  // decides, and a null app means Standard.
  if (proc && (*proc == "Standard" || *proc == "Enhanced")) k.processor = *proc;
  else k.processor = (app && is_enhanced_processor(*app)) ? "Enhanced" : "Standard";
  return k;
}

// ---- pools ----

bool ephemeral_rt_enabled() {
  // An unset variable or one that is not valid UTF-8 leaves the route on.
  const char* v = std::getenv("TALVENOR_EPHEMERAL_RT");
  if (!v) return true;
  if (!is_valid_utf8(v)) return true;
  std::string t = ascii_lower(trimmed(v));
  return !(t == "0" || t == "no" || t == "off" || t == "false");
}

// The text is not trimmed, so " dictation" with a space counts as assistant.
bool is_dictation_route(std::string_view route) { return route.size() == 9 && ascii_lower(route) == "dictation"; }
std::string canonical_route(std::string_view route) { return is_dictation_route(route) ? "dictation" : "assistant"; }

void store_pooled_key(const std::string& route, json reply) {
  std::int64_t now = unix_now_secs();
  // A reply without a usable expiry is given 120 seconds: stored at 1000 it expires at 1120, and
  // take_pooled_key last hands it out at 1111.
  std::int64_t exp = int64_member(reply, "expires_at").value_or(now + 120);
  std::string model = string_member(reply, "model").value_or("?");
  {
    auto& p = pool_for(route);
    std::lock_guard lock(p.mu);
    p.key = PoolEntry{std::move(reply), exp};
  }
  // Used for the log line only; an expiry in the past shows as 0.
  std::int64_t ttl = exp - now > 0 ? exp - now : 0;
  log_out(fmt::format("[ai_ws] {} ephemeral-key pool ready ({}\xE2\x80\xA6 model={} ttl={}s)", canonical_route(route),
                      kEphemeralKeyPrefix, model, ttl));
}

std::optional<json> take_pooled_key(const std::string& route) {
  std::int64_t now = unix_now_secs();
  std::optional<PoolEntry> e;
  {
    auto& p = pool_for(route);
    std::lock_guard lock(p.mu);
    // The swap empties the pool under the lock, so two callers cannot get the same key. A key too
    // old to use is removed as well, and the caller has to mint its own.
    e.swap(p.key);
  }
  if (!e || e->expires_at <= now + 8) return std::nullopt;
  return std::move(e->reply);
}

void prime_ephemeral_key_pool(AppHandle* app, const std::string& route) {
  if (!ephemeral_rt_enabled()) return;
  auto& p = pool_for(route);
  {
    std::lock_guard lock(p.mu);
    // A key with more than 55 seconds left is good enough: at 1000, one expiring at 1056 is kept
    // and one expiring at 1055 is replaced. The old key stays available until the new one is
    // stored.
    if (p.key && p.key->expires_at > unix_now_secs() + 55) return;
  }
  // The exchange lets just one of several simultaneous callers start the refill.
  if (p.refill_in_flight.exchange(true)) return;
  // Noted before the spawn, so a clearing that happens before the coroutine first runs still
  // outdates it.
  std::uint64_t gen = rt_flags::key_pool_generation.load();
  // The detached coroutine keeps the raw app pointer, so the app must outlive the refill.
  asio::co_spawn(runtime(), refresh_ephemeral_key_pool(app, canonical_route(route), gen), asio::detached);
}

bool pool_refill_in_flight(const std::string& route) { return pool_for(route).refill_in_flight.load(); }

void clear_ephemeral_key_pools() {
  // Raised before the pools are emptied, so a refill that checks its generation after this point
  // cannot put an old key back. The second counter does the same for hold sessions being opened.
  rt_flags::key_pool_generation.fetch_add(1);
  rt_flags::hold_session_generation.fetch_add(1);
  close_kept_hold_rt();
  for (const char* r : {"assistant", "dictation"}) {
    auto& p = pool_for(r);
    std::lock_guard lock(p.mu);
    p.key.reset();
  }
  log_out(fmt::format("[ai_ws] {}\xE2\x80\xA6 ephemeral-key pools cleared (settings or tone change)", kEphemeralKeyPrefix));
}

// Switches are sent as the strings "true" and "false", not as JSON booleans. A null app gives an
// empty locale and every switch "false"; optional texts are left out rather than sent empty.
json refill_fields(AppHandle* app, const std::string& canonical) {
  json f = json::object();
  f["route"] = canonical;
  f["speech_locale"] = app ? transcription_language(*app) : std::string();
  if (app)
    if (auto lang = speech_language_setting(*app)) f["speech_language"] = *lang;
  bool recent = app && index_recent_interactions_enabled(*app);
  bool pad = app && index_scratchpad_enabled(*app);
  f["inject_history"] = recent ? "true" : "false";
  f["index_scratchpad"] = pad ? "true" : "false";
  if (pad)
    if (auto text = scratchpad_context_text(*app)) f["client_scratchpad_context"] = *text;
  if (recent) {
    std::function<std::optional<std::string>(AppHandle&)> src;
    {
      std::lock_guard lock(g_prompts_mu);
      // Copied out so that the source runs without the lock.
      src = g_prompts;
    }
    if (src)
      if (auto prompts = src(*app)) f["client_recent_prompts"] = *prompts;
  }
  if (app) {
    auto [dict, conv] = effective_tones(*app);
    // A blank tone is left out, but one with text is sent untrimmed.
    if (conv && !trimmed(*conv).empty()) f["conversational_tone"] = *conv;
    if (dict) {
      try {
        // The strict handler throws on invalid UTF-8. The catch then drops this one field, and the
        // refill goes on without it.
        f["dictational_tone"] = dict->dump(-1, ' ', false, json::error_handler_t::strict);
      } catch (...) {
      }
    }
    if (auto snap = voice_settings_snapshot(*app)) {
      try {
        f["intelligence_settings"] = snap->dump(-1, ' ', false, json::error_handler_t::strict);
      } catch (...) {
      }
    }
  }
  f["auto_replace_keywords"] = (app && auto_replace_keywords_enabled(*app)) ? "true" : "false";
  f["auto_dictation_formatting"] = (app && auto_dictation_formatting_enabled(*app)) ? "true" : "false";
  return f;
}

void install_realtime_key_hooks() {
  // Starts from the hooks already installed and replaces two of them, so those set by other parts
  // survive.
  AiWsHooks h = ai_ws_hooks();
  h.complete_realtime_mint = [](Result<json> r) { complete_realtime_mint(std::move(r)); };
  // The address of the app goes on into the background refill, so the reference must stay valid
  // after the hook returns.
  h.prime_ephemeral_key_pool = [](AppHandle& app, const std::string& route) { prime_ephemeral_key_pool(&app, route); };
  set_ai_ws_hooks(std::move(h));
  install_neighbour(Neighbour::ClearEphemeralKeyPools, [](AppHandle&) { clear_ephemeral_key_pools(); });
}

}  // namespace talvenor
