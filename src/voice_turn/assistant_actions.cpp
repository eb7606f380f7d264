/*
 * Turns a named action with JSON arguments into front-end events, typed text and history lines,
 * and separately into summary text. execute_assistant_action checks the arguments before it emits
 * or types, and writes the history line last. action_summary_text describes the same actions
 * without carrying them out and reads the arguments on its own, so a changed argument rule has to
 * be considered in both. is_action_echo recognises lines worded like such summaries, so that
 * callers can leave them out of a message.
 */
#include "voice_turn/assistant_actions.h"

#include <charconv>
#include <cmath>
#include <limits>

#include <fmt/format.h>
#include <unicode/locid.h>
#include <unicode/unistr.h>

#include "lib/log.h"
#include "platform/app.h"
#include "settings/user_files.h"
#include "voice_turn/history_lines.h"
#include "voice_turn/last_interaction.h"
#include "output/typing.h"
#include "text/unicode_text.h"
#include "text/utf8.h"

namespace talvenor {
namespace {

using ojson = nlohmann::ordered_json;

// The pointer refers into args and is valid only while that value lives unchanged. Null covers
// both a missing key and arguments that are not an object.
const json* member(const json& args, const char* key) {
  if (!args.is_object()) return nullptr;
  auto it = args.find(key);
  return it == args.end() ? nullptr : &*it;
}

std::optional<std::string> string_member(const json& args, const char* key) {
  const json* v = member(args, key);
  if (!v || !v->is_string()) return std::nullopt;
  return v->get<std::string>();
}

bool is_positive_integer(const json& v) {
  if (v.is_number_unsigned()) return v.get<std::uint64_t>() >= 1;
  if (v.is_number_integer()) return v.get<std::int64_t>() >= 1;
  return false;
}

// Accepts an optional sign followed by digits only. The loop lets v reach 2147483648, one above
// the 32-bit maximum, so that "-2147483648" still parses; the range check after the loop rejects
// the same digits without the minus. Stopping there also keeps v far from 64-bit overflow, however
// long the input is.
std::optional<std::int32_t> parse_i32(std::string_view s) {
  std::size_t i = 0;
  bool neg = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    i = 1;
  }
  if (i >= s.size()) return std::nullopt;
  std::int64_t v = 0;
  for (; i < s.size(); ++i) {
    if (s[i] < '0' || s[i] > '9') return std::nullopt;
    v = v * 10 + (s[i] - '0');
    if (v > static_cast<std::int64_t>(std::numeric_limits<std::int32_t>::max()) + 1) return std::nullopt;
  }
  if (neg) v = -v;
  if (v < std::numeric_limits<std::int32_t>::min() || v > std::numeric_limits<std::int32_t>::max()) return std::nullopt;
  return static_cast<std::int32_t>(v);
}

// Rounds towards minus infinity where C++ division truncates: -5 / 60 is 0, but floor_div gives -1
// and floor_mod then 55, as borrowing an hour needs. b must not be zero.
std::int64_t floor_div(std::int64_t a, std::int64_t b) {
  std::int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}
std::int64_t floor_mod(std::int64_t a, std::int64_t b) { return a - floor_div(a, b) * b; }

void history(AppHandle& app, const ojson& record) { append_history_log(app, history_record(record)); }

void action_error(AppHandle& app, std::string_view text) { app.emit("action-error", json{{"text", text}}); }

bool starts_with(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }
bool contains(std::string_view s, std::string_view p) { return s.find(p) != std::string_view::npos; }

}  // namespace

std::optional<std::uint64_t> whole_seconds(const json& v) {
  if (is_positive_integer(v)) {
    if (v.is_number_unsigned()) return v.get<std::uint64_t>();
    return static_cast<std::uint64_t>(v.get<std::int64_t>());
  }
  if (!v.is_number()) return std::nullopt;
  // Fractions, zero and negative numbers come here: 2.9 becomes 2, while 0.5 and -3 become 0,
  // which set_timer then rejects.
  const double d = std::floor(v.get<double>());
  if (std::isnan(d) || d <= 0) return 0;
  // Converting a double of 2^64 or more to a 64-bit integer is undefined behaviour, so it is
  // clamped before the cast.
  if (d >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(d);
}

std::optional<std::string> normalise_time_24h(std::string_view time) {
  const auto colon = time.find(':');
  if (colon == std::string_view::npos || time.find(':', colon + 1) != std::string_view::npos) return std::nullopt;
  auto h = parse_i32(time.substr(0, colon));
  auto m = parse_i32(time.substr(colon + 1));
  if (!h || !m) return std::nullopt;
  // 64-bit: hour + minute/60 cannot overflow for any pair of 32-bit values.
  std::int64_t hour = *h, minute = *m;
  // "9:75" becomes hour 10 and minute 15. "0:-5" becomes hour -1 and minute 55, which the wrap
  // below turns into "23:55".
  if (minute < 0 || minute >= 60) {
    hour += floor_div(minute, 60);
    minute = floor_mod(minute, 60);
  }
  hour = floor_mod(hour, 24);
  return fmt::format("{:02}:{:02}", hour, minute);
}

std::string capitalise_first(std::string_view text) {
  if (text.empty()) return {};
  const auto first = utf8::decode_at(text, 0);
  // Only the first character goes through ICU; the rest is appended unchanged. The mapping can
  // lengthen the text ("ß" becomes "SS"), and the root locale keeps the result independent of the
  // system's language, which matters for the Turkish i.
  icu::UnicodeString u = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(first.len)));
  u.toUpper(icu::Locale::getRoot());
  std::string out;
  u.toUTF8String(out);
  out.append(text.substr(first.len));
  return out;
}

void execute_assistant_action(AppHandle& app, std::string_view name, const json& arguments) {
  if (name == "set_timer") {
    const json* s = member(arguments, "seconds");
    if (!s) return;
    auto count = whole_seconds(*s);
    // A timer outside 1..86400 seconds is dropped without an event or a history line.
    if (!count || *count < 1 || *count > 86400) return;
    app.emit("action-set-timer", json{{"seconds", *count}});
    history(app, ojson{{"type", "action"}, {"name", "set_timer"}, {"seconds", *count}});
  } else if (name == "type_text" || name == "replace_selected_text") {
    // Empty text still goes to type_action_text, after which this branch writes no history line
    // and stores no last interaction. Both action names are logged as "type_text".
    const std::string text(trim_white_space(string_member(arguments, "text").value_or("")));
    type_action_text(app, text);
    if (text.empty()) return;
    history(app, ojson{{"type", "action"}, {"name", "type_text"}, {"chars", text.size()}});
    store_last_interaction(LastInteractionKind::dictation, text);
  } else if (name == "set_reminder") {
    auto text = string_member(arguments, "text");
    auto time = string_member(arguments, "time_24h");
    std::optional<std::string> when;
    std::string t;
    if (text && time) {
      t = std::string(text::trim(*text));
      // The placeholder "new reminder", in any ASCII case, counts as no text. when stays empty for
      // a missing member, a blank text and a malformed time alike, so the one check below reports
      // them all.
      if (!t.empty() && text::ascii_lower(t) != "new reminder") when = normalise_time_24h(text::trim(*time));
    }
    if (!when) {
      action_error(app, kReminderMessage);
      return;
    }
    const std::string cap = capitalise_first(t);
    app.emit("action-set-reminder", json{{"text", cap}, {"time_24h", *when}});
    history(app, ojson{{"type", "action"}, {"name", "set_reminder"}, {"text", cap}});
  } else if (name == "add_scratchpad") {
    const std::string text(text::trim(string_member(arguments, "text").value_or("")));
    if (text.empty()) {
      action_error(app, kScratchpadMessage);
      return;
    }
    if (!should_type_text(text)) return;
    app.emit("action-add-scratchpad", json{{"text", text}});
    append_history_log(app, "ACTION: Added to scratchpad: " + history_plain(text));
  } else if (name == "add_dictionary") {
    auto word = string_member(arguments, "word");
    if (!word || word->empty()) return;
    const std::string def = string_member(arguments, "definition").value_or("");
    app.emit("action-add-dictionary", json{{"word", *word}, {"definition", def}, {"source", "ai"}});
    append_history_log(app, "ACTION: Learned word: " + history_plain(*word));
  } else if (name == "inspect_screen") {
    log_out("[CTX] inspect_screen (no history log — capture owned by live path)");
    // Replaces an earlier dictation or answer: the record now has kind none and an empty text.
    store_last_interaction(LastInteractionKind::none, "");
  } else if (name == "start_stopwatch") {
    app.emit("action-start-stopwatch", json::object());
    history(app, ojson{{"type", "action"}, {"name", "start_stopwatch"}});
  } else {
    log_out(fmt::format("⚠️ Unhandled function: {}", name));
  }
}

std::string action_summary_text(std::string_view name, const json& arguments) {
  if (name == "reply" || name == "dictate" || name == "inspect_screen") return {};
  if (name == "set_timer") {
    const json* s = member(arguments, "seconds");
    // Only a positive integer is quoted: 90 gives "Started 90 second timer", while 90.5 gives
    // "Started timer".
    if (s && is_positive_integer(*s)) return fmt::format("Started {} second timer", s->dump());
    return "Started timer";
  }
  if (name == "type_text" || name == "replace_selected_text") {
    const std::string t(text::trim(string_member(arguments, "text").value_or("")));
    if (t.empty()) return {};
    if (text::count_chars(t) > 2000) return fmt::format("Typed:\n{}…", text::first_chars(t, 2000));
    return "Typed:\n" + t;
  }
  if (name == "set_reminder") {
    const std::string text = string_member(arguments, "text").value_or("Reminder");
    auto time = string_member(arguments, "time_24h");
    if (time && !time->empty()) return fmt::format("Set reminder \"{}\" at {}", text, *time);
    return fmt::format("Set reminder: {}", text);
  }
  if (name == "add_scratchpad")
    return fmt::format("Added to scratchpad: {}", string_member(arguments, "text").value_or(""));
  if (name == "add_dictionary")
    return fmt::format("Learned dictionary entry: {} → {}", string_member(arguments, "word").value_or(""),
                       string_member(arguments, "definition").value_or(""));
  if (name == "start_stopwatch") return "Reset and started stopwatch";
  return fmt::format("Action: {}", name);
}

std::vector<std::string> action_summaries(const json& actions) {
  std::vector<std::string> out;
  if (!actions.is_array()) return out;
  for (const auto& a : actions) {
    auto name = string_member(a, "name");
    if (!name || text::ascii_lower(*name) == "inspect_screen") continue;
    const json* args = member(a, "arguments");
    // Missing arguments become a null value, in which member() finds no keys, so the summary falls
    // back to its default wording.
    std::string s = action_summary_text(*name, args ? *args : json());
    if (!s.empty()) out.push_back(std::move(s));
  }
  return out;
}

bool is_action_echo(std::string_view line) {
  const std::string l = text::unicode_lower(text::trim(line));
  if (l.empty()) return false;
  for (std::string_view p : {"learned dictionary entry:", "set reminder", "added to scratchpad:", "action:", "typed text"})
    if (starts_with(l, p)) return true;
  if (starts_with(l, "started ") && contains(l, "timer")) return true;
  if (l == "reset and started stopwatch") return true;
  if (starts_with(l, "reminder \"") || starts_with(l, "reminder '")) return true;
  if (contains(l, "set a reminder") || contains(l, "set reminder")) return true;
  if (starts_with(l, "reminder ") && contains(l, " at ")) return true;
  return false;
}

}  // namespace talvenor
