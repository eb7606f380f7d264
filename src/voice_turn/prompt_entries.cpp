/*
 * Builds, stores and announces the record of a finished voice turn, and picks stored ones for a
 * later request. record_prompt_entry drives the first part: it derives the assistant's output from
 * the reply, takes the reply's own entry or builds one, stores and emits it, and may pass the turn
 * to the voice transport. Message text goes through resolve_display_message, which drops sentences
 * that only repeat an action. recent_assistant_prompts reads entries back from the local backup.
 */
#include "voice_turn/prompt_entries.h"

#include <chrono>

#include "lib/json_fields.h"
#include "platform/app.h"
#include "settings/sign_in.h"
#include "settings/user_files.h"
#include "settings/user_settings.h"
#include "voice_turn/assistant_actions.h"
#include "text/question.h"
#include "text/unicode_text.h"
#include "voice_turn/voice_reply.h"

namespace talvenor {
namespace {

// A space is only noted once something has been written, and is added just before the next visible
// character. This trims both ends and joins runs: "  a \n b " gives "a b".
std::string collapse_white_space(std::string_view s) {
  std::string out;
  const auto chars = text::split_chars(s);
  bool pending_space = false;
  for (std::size_t i = 0; i < chars.cps.size(); ++i) {
    if (text::is_white_space(chars.cps[i])) {
      pending_space = !out.empty();
      continue;
    }
    if (pending_space) out += ' ';
    pending_space = false;
    out.append(s.substr(chars.offsets[i], chars.offsets[i + 1] - chars.offsets[i]));
  }
  return out;
}

bool transcript_is_question(const json& reply) {
  auto t = string_field(reply, "transcript");
  return t && is_question(*t);
}

}  // namespace

// Splits the message at line feeds and after '.', '!' or '?', drops the pieces that is_action_echo
// recognises and joins the rest with single spaces, so line breaks are lost. In an answer, "Set
// reminder: call. It is noon." leaves "It is noon."
std::string resolve_display_message(const json& reply, std::string_view message) {
  const std::string_view m = text::trim(message);
  if (m.empty()) return {};
  std::string out;
  auto add_sentence = [&](std::string_view s) {
    s = text::trim(s);
    if (s.empty() || is_action_echo(s)) return;
    if (!out.empty()) out += ' ';
    out.append(s);
  };
  std::size_t line_start = 0;
  while (line_start <= m.size()) {
    std::size_t line_end = m.find('\n', line_start);
    if (line_end == std::string_view::npos) line_end = m.size();
    const std::string_view line = m.substr(line_start, line_end - line_start);
    std::size_t sentence_start = 0;
    for (std::size_t i = 0; i < line.size(); ++i) {
      if (line[i] == '.' || line[i] == '!' || line[i] == '?') {
        add_sentence(line.substr(sentence_start, i + 1 - sentence_start));
        sentence_start = i + 1;
      }
    }
    add_sentence(line.substr(sentence_start));
    line_start = line_end + 1;
  }
  const std::string result(text::trim(out));
  if (result.empty()) return {};
  // Text that is left over is still withheld unless the reply is an answer, expects a spoken reply
  // or has a question as its transcript.
  if (string_field(reply, "type") == "answer" || true_field(reply, "spoken_reply_expected") || transcript_is_question(reply))
    return result;
  return {};
}

// Collects the message to show first, then the action summaries, one piece per line. Dictated text
// is used only when there are no pieces, so a dictation reply with a message to show yields that
// message instead.
std::optional<std::string> prompt_ai_output(const json& reply) {
  std::vector<std::string> pieces;
  const std::string message(text::trim(string_field(reply, "message").value_or("")));
  const auto type = string_field(reply, "type");
  if (!message.empty() && (type == "answer" || transcript_is_question(reply) || true_field(reply, "spoken_reply_expected"))) {
    std::string d = resolve_display_message(reply, message);
    if (!d.empty()) pieces.push_back(std::move(d));
  }
  if (type == "multi" && reply.contains("actions") && reply["actions"].is_array()) {
    for (auto& s : action_summaries(reply["actions"])) pieces.push_back(std::move(s));
  }
  if (type == "function") {
    auto name = string_field(reply, "name");
    if (name && text::ascii_lower(*name) != "inspect_screen") {
      const json args = reply.contains("arguments") ? reply["arguments"] : json();
      std::string s = action_summary_text(*name, args);
      pieces.push_back(std::move(s));
    }
  }
  if (!pieces.empty()) {
    std::string out;
    for (std::size_t i = 0; i < pieces.size(); ++i) {
      if (i) out += '\n';
      out += pieces[i];
    }
    return out;
  }
  if (type == "dictation") {
    std::string t(text::trim(string_field(reply, "text").value_or("")));
    if (!t.empty()) return t;
  }
  return std::nullopt;
}

json build_client_prompt_entry(std::string_view prompt_text, std::string_view mode,
                               const std::optional<std::string>& ai_output, float duration_secs) {
  std::string text = collapse_white_space(prompt_text);
  if (!text.empty() && mode == "assistant" && ai_output) {
    const std::string_view a = text::trim(*ai_output);
    // An output that merely repeats the prompt, ASCII case aside, replaces the prompt text with
    // "(voice)". Lower-casing ASCII keeps the length, so the size comparison is a cheap first
    // test.
    if (a.size() == text.size() && text::ascii_lower(a) == text::ascii_lower(text)) text.clear();
  }
  if (text.empty()) text = "(voice)";
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const std::int64_t ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
  const std::uint64_t created = ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
  // The counter keeps ids apart when two entries fall into the same millisecond, as in
  // "prompt-1700000000000-0" and "prompt-1700000000000-1".
  const std::uint64_t n = prompt_entry_counter.fetch_add(1);
  json entry = {{"id", "prompt-" + std::to_string(created) + "-" + std::to_string(n)},
                {"text", text},
                {"mode", std::string(mode)},
                {"createdAt", created}};
  if (duration_secs > 0) entry["audioDurationSecs"] = static_cast<double>(duration_secs);
  if (ai_output) {
    const std::string_view a = text::trim(*ai_output);
    if (!a.empty()) entry["aiOutput"] = std::string(a);
  }
  return entry;
}

void record_prompt_entry(AppHandle& app, const json& reply, std::string_view mode, float duration_secs) {
  std::string p(text::trim(string_field(reply, "transcript").value_or("")));
  if (p.empty()) p = "(voice)";
  const std::optional<std::string> a = prompt_ai_output(reply);

  json entry;
  const json* backend = reply.is_object() && reply.contains("prompt_entry") ? &reply["prompt_entry"] : nullptr;
  const auto source = backend ? string_field(*backend, "source") : std::nullopt;
  // The reply's entry is taken only with one of these two sources and with an id and a text;
  // otherwise one is built here. A positive local duration overrides the one it carries.
  if (backend && backend->is_object() && (source == "client_reported" || source == "server") &&
      string_field(*backend, "id") && string_field(*backend, "text")) {
    entry = *backend;
    if (duration_secs > 0) entry["audioDurationSecs"] = static_cast<double>(duration_secs);
  } else {
    entry = build_client_prompt_entry(p, mode, a, duration_secs);
  }
  store_prompt_entry(app, entry);
  app.emit("new-prompt-entry", entry);

  // The turn history gets the trimmed transcript, not the entry's text. When no message is left to
  // show, the output computed above stands in, so a turn that only ran actions is recorded by its
  // summaries.
  if (mode == "assistant" && index_recent_interactions_enabled(app)) {
    std::string assistant;
    const std::string message(text::trim(string_field(reply, "message").value_or("")));
    if (!message.empty()) assistant = resolve_display_message(reply, message);
    if (assistant.empty() && a) assistant = *a;
    voice_transport()->record_turn_history(p, assistant);
  }
}

json pick_recent_assistant_entries(const json& list) {
  json out = json::array();
  if (!list.is_array()) return out;
  for (const auto& e : list) {
    auto mode = string_field(e, "mode");
    // An entry without a mode passes this test. List order is kept, and the first three matches
    // are taken.
    if (mode && text::ascii_lower(*mode) == "dictation") continue;
    if (text::trim(string_field(e, "text").value_or("")).empty()) continue;
    out.push_back(e);
    if (out.size() == 3) break;
  }
  return out;
}

std::optional<std::string> recent_assistant_prompts(AppHandle& app) {
  // Checked first, so the backup is not loaded when the setting is off. A missing or wrongly
  // shaped level on the way to bucket.todayPrompts gives none rather than an error.
  if (!index_recent_interactions_enabled(app)) return std::nullopt;
  const std::string user = current_active_user_id(app);
  if (user.empty()) return std::nullopt;
  auto backup = load_local_backup(app, user);
  if (!backup || !backup.value().is_object()) return std::nullopt;
  const json& b = backup.value();
  auto bucket = b.find("bucket");
  if (bucket == b.end() || !bucket->is_object()) return std::nullopt;
  auto list = bucket->find("todayPrompts");
  if (list == bucket->end() || !list->is_array() || list->empty()) return std::nullopt;
  json picks = pick_recent_assistant_entries(*list);
  if (picks.empty()) return std::nullopt;
  return picks.dump();
}

}  // namespace talvenor
