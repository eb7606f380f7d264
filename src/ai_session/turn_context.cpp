// The turn context of the voice messages and the short history of recent assistant exchanges.
#include "ai_session/turn_context.h"

#include <charconv>
#include <deque>
#include <mutex>

#include "ai_session/live_stream.h"
#include "settings/sign_in.h"
#include "settings/user_settings.h"
#include "text/dictation_format.h"
#include "output/typing.h"

namespace talvenor {
namespace {

std::mutex g_source_mu;
ScratchpadSource g_scratchpad_source;

std::mutex g_history_mu;
// Pairs of user text and assistant text, oldest at the front; a fourth exchange pushes out the
// first.
std::deque<std::pair<std::string, std::string>> g_history;
constexpr std::size_t kHistoryPairs = 3;
constexpr std::size_t kHintLines = 500;

// The switches travel as the strings "true" and "false", because the values of the context are
// strings rather than JSON booleans.
const char* flag(bool b) { return b ? "true" : "false"; }
bool blank(std::string_view s) { return trim_white_space(s).empty(); }

// Serialises without line breaks or indentation. The strict handler throws on invalid UTF-8, which
// becomes an empty result here, so the callers omit that one field and still build the rest.
std::optional<std::string> compact(const json& v) {
  try {
    return v.dump(-1, ' ', false, json::error_handler_t::strict);
  } catch (...) {
    return std::nullopt;
  }
}

// The keys shared by the full context and the voice request, in the order they are inserted.
struct Settings {
  bool recent = false, scratchpad = false, auto_replace = false, auto_format = false;
  std::optional<std::string> speech_language, scratchpad_text;
};

// Without an app handle the switches stay false and the language unset, so a context can still be
// built.
Settings read_settings(AppHandle* app) {
  Settings s;
  if (!app) return s;
  s.recent = index_recent_interactions_enabled(*app);
  s.scratchpad = index_scratchpad_enabled(*app);
  s.auto_replace = auto_replace_keywords_enabled(*app);
  s.auto_format = auto_dictation_formatting_enabled(*app);
  s.speech_language = speech_language_setting(*app);
  // A blank language counts as unset, which keeps the key out of the fields altogether.
  if (s.speech_language && blank(*s.speech_language)) s.speech_language.reset();
  return s;
}

// Adds a key only when there is something to send. The tests differ: a blank dictation context is
// left out, but a selection that is present is sent even when empty, and recent prompts also need
// their setting switched on.
void put_optional_inputs(json& f, const TurnContextInputs& in, const Settings& s) {
  if (in.dictational_tones)
    if (auto t = compact(*in.dictational_tones)) f["dictational_tone"] = *t;
  if (in.conversational_tone) f["conversational_tone"] = *in.conversational_tone;
  if (s.recent && in.recent_prompts && !in.recent_prompts->empty()) f["client_recent_prompts"] = *in.recent_prompts;
  if (in.dictation_context && !blank(*in.dictation_context)) f["dictation_context"] = *in.dictation_context;
  if (in.selected_text) f["selected_text"] = *in.selected_text;
}

void put_switches_and_scratchpad(json& f, const TurnContextInputs& in, const Settings& s) {
  f["auto_replace_keywords"] = flag(s.auto_replace);
  f["auto_dictation_formatting"] = flag(s.auto_format);
  // The buffer is reset on every build, also for a blank context that put_optional_inputs leaves
  // out. Building the fields a second time in a turn would therefore discard what was typed in
  // between.
  if (in.dictation_context) reset_typed_text(std::string_view(*in.dictation_context));
  else reset_typed_text(std::nullopt);
  f["inject_history"] = flag(s.recent);
  f["index_scratchpad"] = flag(s.scratchpad);
  // The pad's text needs the setting, an app handle and a source that returns something; otherwise
  // the key is absent while index_scratchpad still reports the setting.
  if (s.scratchpad && in.app)
    if (auto pad = scratchpad_context_text(*in.app)) f["client_scratchpad_context"] = *pad;
}

}  // namespace

void set_scratchpad_context_source(ScratchpadSource source) {
  std::lock_guard lock(g_source_mu);
  g_scratchpad_source = std::move(source);
}

std::optional<std::string> scratchpad_context_text(AppHandle& app) {
  // The source is copied under the lock and called without it, so a slow source does not block
  // set_scratchpad_context_source, and a source that calls it does not deadlock.
  ScratchpadSource src;
  {
    std::lock_guard lock(g_source_mu);
    src = g_scratchpad_source;
  }
  return src ? src(app) : std::nullopt;
}

std::string limit_lines(std::string_view text) {
  std::size_t pos = 0;
  for (std::size_t line = 0; line < kHintLines; ++line) {
    std::size_t nl = text.find('\n', pos);
    if (nl == std::string_view::npos) return std::string(text);
    // The 500th newline ends the 500th line, so the text is cut just before it. A text with 499
    // newlines has 500 lines and was already returned whole above.
    if (line + 1 == kHintLines) return std::string(text.substr(0, nl));
    pos = nl + 1;
  }
  return std::string(text);
}

std::string format_duration_secs(float secs) {
  // Fixed notation can be long: the largest float has 39 digits before the point, and the tiniest
  // need several dozen zeros after it; 128 bytes hold both. Typical results are "2.5" for 2.5 and
  // "3" for 3.0.
  char buf[128];
  auto r = std::to_chars(buf, buf + sizeof buf, secs, std::chars_format::fixed);
  if (r.ec != std::errc()) return "0";
  return std::string(buf, r.ptr);
}

json build_turn_context(const TurnContextInputs& in) {
  Settings s = read_settings(in.app);
  json f = json::object();
  f["dictionary_spelling_hint"] = limit_lines(in.app ? current_dictionary_hint(*in.app) : std::string());
  f["route"] = in.route;
  f["app_context"] = in.app_context;
  f["user_local_time_rfc3339"] = in.local_time;
  f["audio_duration_secs"] = format_duration_secs(in.audio_duration);
  f["speech_locale"] = in.speech_locale;
  if (s.speech_language) f["speech_language"] = *s.speech_language;
  std::uint32_t rate = live_stream_state().live_sample_rate.load();
  // A rate that is still 0 is sent as "1", so the field never carries a zero rate.
  f["sample_rate"] = std::to_string(rate == 0 ? 1 : rate);
  f["pcm_format"] = "f32le";
  put_optional_inputs(f, in, s);
  if (in.app)
    if (auto snap = voice_settings_snapshot(*in.app))
      if (auto t = compact(*snap)) f["intelligence_settings"] = *t;
  put_switches_and_scratchpad(f, in, s);
  return f;
}

// Leaves out the spelling hint, the sample rate, the PCM format and the settings snapshot that
// build_turn_context adds; the remaining fields come from the same helpers.
json build_voice_request_fields(const TurnContextInputs& in) {
  Settings s = read_settings(in.app);
  json f = json::object();
  f["route"] = in.route;
  f["app_context"] = in.app_context;
  f["user_local_time_rfc3339"] = in.local_time;
  f["audio_duration_secs"] = format_duration_secs(in.audio_duration);
  f["speech_locale"] = in.speech_locale;
  if (s.speech_language) f["speech_language"] = *s.speech_language;
  put_optional_inputs(f, in, s);
  put_switches_and_scratchpad(f, in, s);
  return f;
}

// An exchange without user text is not recorded. One without an assistant text is kept with an
// empty second half, which history_turns then skips.
void record_turn_history(std::string_view user, std::string_view assistant) {
  std::string u(trim_white_space(user)), a(trim_white_space(assistant));
  if (u.empty()) return;
  std::lock_guard lock(g_history_mu);
  g_history.emplace_back(std::move(u), std::move(a));
  while (g_history.size() > kHistoryPairs) g_history.pop_front();
}

void clear_turn_history() {
  std::lock_guard lock(g_history_mu);
  g_history.clear();
}

// Flattens the pairs into a copy, oldest first, so the caller can use it without the lock. The
// pairs ("a", "b") and ("c", "") give user a, model b, user c; three pairs give at most six items.
std::vector<HistoryItem> history_turns() {
  std::vector<HistoryItem> out;
  std::lock_guard lock(g_history_mu);
  for (auto& [u, a] : g_history) {
    out.push_back({"user", u});
    if (!a.empty()) out.push_back({"model", a});
  }
  return out;
}

}  // namespace talvenor
