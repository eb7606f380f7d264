/*
 * Turns the final reply of a voice turn into its visible effects. dispatch_proxy_response
 * normalises the reply, passes on its side data, then branches on "type": answers and action
 * replies show text and may run actions, dictations are typed, and errors become one message. The
 * helpers share the voice transport, whose open answer stream has to be completed or cancelled,
 * and the last-interaction record that a re-paste reads later. The reply object is changed on the
 * way, so the order of steps matters: the prompt entry is recorded from the changed version.
 */
#include "voice_turn/reply_handling.h"

#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "lib/json_fields.h"
#include "lib/log.h"
#include "platform/app.h"
#include "settings/user_files.h"
#include "voice_turn/assistant_actions.h"
#include "text/dictation_format.h"
#include "voice_turn/history_lines.h"
#include "voice_turn/last_interaction.h"
#include "text/line_markers.h"
#include "voice_turn/prompt_entries.h"
#include "output/typing.h"
#include "text/unicode_text.h"
#include "voice_turn/voice_reply.h"

namespace talvenor {
namespace {

using ojson = nlohmann::ordered_json;

bool blank(std::string_view s) { return text::trim(s).empty(); }

// Compares the whole text, ignoring ASCII case, so "Something went wrong." matches but "Something
// went wrong with the file" does not. The caller passes trimmed text.
bool is_failure_phrase(std::string_view m) {
  const std::string l = text::ascii_lower(m);
  for (std::string_view p : {"invalid ai response", "invalid ai response.", "something went wrong",
                             "something went wrong.", "something went wrong. try again.",
                             "something went wrong on our end. please try again."})
    if (l == p) return true;
  return false;
}

void emit_error(AppHandle& app, std::string_view text) { app.emit("action-error", json{{"text", text}}); }

void chat_history(AppHandle& app, std::string_view text) {
  append_history_log(app, history_record(ojson{{"type", "chat"}, {"text", text}}));
}

// "voice-turn-ready", at once, or, when the reply has queued typing since `queued_before`, once it is typed.
void ready_after_typing(AppHandle& app, std::uint64_t queued_before) {
  // An unchanged counter means that no typing was added: 7 before and 7 now sends the event at
  // once, while 8 now waits for the typing to end. The waiting callback refers to the app, which
  // must still exist when it runs.
  if (typing_runs_queued() == queued_before) app.emit("voice-turn-ready", nullptr);
  else when_typing_idle([&app] { app.emit("voice-turn-ready", nullptr); });
}

void start_typing_window(AppHandle& app, const std::string& text) {
  auto hooks = voice_turn_hooks();
  if (hooks.start_reply_typing_window) hooks.start_reply_typing_window(app, text);
}

void error_lines(AppHandle& app, VoiceTransport& t, const std::string& error) {
  log_out("[2/3] MODE: Error");
  log_out(fmt::format("[3/3] ERROR MESSAGE: {}", error));
  t.cancel_answer_stream(app);
  emit_error(app, error);
}

// Shows the display text of a function or multi reply.
void show_assistant_text(AppHandle& app, VoiceTransport& t, const std::string& d, std::optional<std::uint64_t> pct) {
  // Takes the first text available: the display text, then whatever was streamed, then nothing.
  // The typing window comes last, since it is not armed while an answer stream is still active.
  if (!d.empty()) {
    emit_ai_answer(app, d, pct);
    chat_history(app, d);
    store_last_interaction(LastInteractionKind::answer, d);
    start_typing_window(app, d);
  } else if (t.active_answer_stream_id()) {
    const std::string streamed = t.streamed_text_so_far().value_or("");
    if (!blank(streamed)) {
      t.complete_answer(app, streamed, pct);
      chat_history(app, streamed);
      store_last_interaction(LastInteractionKind::answer, streamed);
      start_typing_window(app, streamed);
    } else {
      t.cancel_answer_stream(app);
      // Recording "none" clears the earlier record, so a re-paste after a silent action reports
      // that there is nothing to repeat instead of bringing back an older turn.
      store_last_interaction(LastInteractionKind::none, "");
    }
  } else {
    store_last_interaction(LastInteractionKind::none, "");
  }
}

// Keeps a text with several lines on one log line: "a\nb" is logged as "a↵b".
std::string shown_with_arrows(std::string_view r) {
  std::string out;
  for (char c : r) {
    if (c == '\n') out += "↵";
    else out += c;
  }
  return out;
}

// Works with two forms of the text: `y`, the formatted dictation, is what gets typed, and `r`, the
// same with its line markers rendered, goes to the log, the reply, the history and the re-paste
// record.
void dictation_branch(AppHandle& app, VoiceTransport& t, json& reply, std::string_view target) {
  t.cancel_answer_stream(app);
  const std::string y =
      format_dictation(string_field(reply, "text").value_or(""), string_field(reply, "transcript").value_or(""), target);
  const std::string r = render_line_markers(y);
  log_out(fmt::format("[2/3] MODE: Dictation (cloud) | Target: {}", target));
  log_out(fmt::format("[3/3] OUTPUT: \"{}\" typed into the active window.", shown_with_arrows(r)));
  // Nothing is typed or stored for a blank dictation, so the previous last interaction stays
  // available to a re-paste.
  if (blank(y)) return;
  if (t.dictation_stream_active()) {
    t.finish_dictation_stream(app, y);
  } else if (std::shared_ptr<KeyboardSynth> synth = keyboard_for_typing(app)) {
    // Typed on the typing thread; this task goes on at once.
    queue_typing(std::move(synth), [y](KeyboardSynth& s) {
      // The task owns a copy of `y`, because it may run after this function has returned.
      type_dictation_text(s, y);
      append_typed_text(y);
    });
  }
  // The prompt entry is recorded from `reply` after this branch, so it gets the rendered text.
  // This also happens when no keyboard was available, which leaves the dictation open to a
  // re-paste.
  reply["text"] = r;
  std::string quoted = r;
  // Only the history line gets single quotes in place of double ones; the re-paste record below
  // keeps the text as it was.
  for (char& c : quoted)
    if (c == '"') c = '\'';
  append_history_log(app, history_record(ojson{{"type", "dictation"}, {"app", target}, {"text", quoted}}));
  store_last_interaction(LastInteractionKind::dictation, r);
}

}  // namespace

std::optional<std::string> reply_mode(const json& reply) {
  const auto type = string_field(reply, "type");
  if (type == "answer" || type == "function" || type == "multi") return std::string("assistant");
  if (type == "dictation") return std::string("dictation");
  // Error and unknown replies have no mode, and the dispatcher therefore records no prompt entry
  // for them.
  return std::nullopt;
}

// Brings any JSON number into the unsigned range: -3 gives 0, 41.6 gives 42, and a value too large
// gives the maximum. A missing field or one that is not a number gives none, which differs from 0.
std::optional<std::uint64_t> context_percent(const json& reply) {
  if (!reply.is_object()) return std::nullopt;
  auto it = reply.find("context_usage_percent");
  if (it == reply.end() || !it->is_number()) return std::nullopt;
  // Tested before the signed case, because is_number_integer is also true for unsigned values, and
  // large ones would not fit an int64.
  if (it->is_number_unsigned()) return it->get<std::uint64_t>();
  if (it->is_number_integer()) {
    const auto v = it->get<std::int64_t>();
    return v < 0 ? 0 : static_cast<std::uint64_t>(v);
  }
  const double d = std::round(it->get<double>());
  if (std::isnan(d) || d <= 0) return 0;
  // The bound is 2^64, one above the largest uint64. Converting a double at or beyond it is
  // undefined behaviour, so it is caught before the cast.
  if (d >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(d);
}

void emit_ai_answer(AppHandle& app, std::string_view text, std::optional<std::uint64_t> percent) {
  const std::string t(text::trim(text));
  if (t.empty()) return;
  auto transport = voice_transport();
  // An open stream is completed with the final text instead of sending a separate "ai-answer"
  // event.
  if (transport->active_answer_stream_id()) {
    transport->complete_answer(app, t, percent);
    return;
  }
  json payload{{"message", t}};
  if (percent) payload["context_usage_percent"] = *percent;
  app.emit("ai-answer", payload);
}

// Any one of three signs is enough: HTTP status 401, an integer "code" of 401 in the body, or an
// "error" text containing "unauthorized" or "jwt" in any case. A "code" given as the string "401"
// does not count.
bool is_auth_error(const json& reply, std::uint16_t status) {
  if (status == 401) return true;
  if (reply.is_object()) {
    auto code = reply.find("code");
    if (code != reply.end() && code->is_number_integer() && !code->is_number_float()) {
      if (code->is_number_unsigned() ? code->get<std::uint64_t>() == 401 : code->get<std::int64_t>() == 401)
        return true;
    }
  }
  if (auto e = string_field(reply, "error")) {
    const std::string l = text::unicode_lower(*e);
    if (l.find("unauthorized") != std::string::npos || l.find("jwt") != std::string::npos) return true;
  }
  return false;
}

// Removes the log hint, then replaces bare failure phrases with the generic text. "Upload failed
// (please check logs)" becomes "Upload failed", and a text that was nothing but the hint becomes
// "Function failed to start." Blank input gives an empty string, which callers must handle.
std::string user_error_text(std::string_view input) {
  std::string t(text::trim(input));
  if (t.empty()) return {};
  // The form with the leading space goes first, so that "A (please check logs) B" becomes "A B"
  // and not "A  B". The search is case-sensitive.
  for (std::string_view needle : {std::string_view(" (please check logs)"), std::string_view("(please check logs)")}) {
    std::string out;
    std::size_t i = 0;
    // Copies the stretches between the matches; the append after the loop adds what follows the
    // last one, or the whole text when there was none.
    for (std::size_t f; (f = t.find(needle, i)) != std::string::npos; i = f + needle.size()) out.append(t, i, f - i);
    out.append(t, i, std::string::npos);
    t = std::move(out);
  }
  t = std::string(text::trim(t));
  if (t.empty()) return "Function failed to start.";
  const std::string l = text::ascii_lower(t);
  for (std::string_view p : {"invalid ai response", "invalid ai response.", "something went wrong",
                             "something went wrong.", "something went wrong. try again."})
    if (l == p) return std::string(kGenericFailureText);
  return t;
}

// The order decides: an authentication failure wins over any wording, then comes a non-empty
// "error". "message" is read as an error only when the reply has no "type", since typed replies
// use that field for ordinary text.
std::optional<std::string> reply_error_text(const json& reply, std::uint16_t status) {
  if (is_auth_error(reply, status)) return std::string(kSessionRenewText);
  if (auto e = string_field(reply, "error"); e && !e->empty()) return user_error_text(*e);
  if (reply.is_object() && reply.contains("type")) return std::nullopt;
  if (auto m = string_field(reply, "message"); m && !m->empty()) return user_error_text(*m);
  return std::nullopt;
}

void dispatch_proxy_response(AppHandle& app, json reply, std::string_view target, float duration_secs) {
  // A reply that is not an object becomes an empty one, so the field lookups below work and the
  // turn ends in the unknown-type branch.
  if (!reply.is_object()) reply = json::object();
  auto transport = voice_transport();
  VoiceTransport& t = *transport;
  const auto hooks = voice_turn_hooks();
  const auto type = string_field(reply, "type");
  const auto pct = context_percent(reply);
  const auto mode = reply_mode(reply);

  // 1. Cost figures.
  if (hooks.store_cost_breakdown) {
    // "cost_breakdown" takes precedence; "_cost" is read only when it is absent.
    if (reply.contains("cost_breakdown")) hooks.store_cost_breakdown(reply["cost_breakdown"]);
    else if (reply.contains("_cost")) hooks.store_cost_breakdown(reply["_cost"]);
  }
  // 2. An empty answer text taken from the stream.
  if (blank(string_field(reply, "message").value_or(""))) {
    if (auto streamed = t.streamed_text_so_far()) {
      // An answer always takes the streamed text, a function or multi reply only when it is marked
      // as expecting a spoken reply. This has to happen before step 6 reads "message".
      if (type == "answer" || ((type == "function" || type == "multi") && true_field(reply, "spoken_reply_expected")))
        reply["message"] = *streamed;
    }
  }
  // 3. Sync correction.
  if (auto sc = reply.find("sync_correction"); sc != reply.end() && sc->is_object() && sc->contains("bucket"))
    app.emit("sync-correction", json{{"bucket", (*sc)["bucket"]}});
  // 4. Processing mode.
  const auto processing_mode = string_field(reply, "processing_mode");
  // Any other value is not announced, though step 9 still passes it to the cost report.
  if (processing_mode == "assistant" || processing_mode == "dictation") app.emit("processing-mode", *processing_mode);
  // 5. Context notice.
  if (auto notice = string_field(reply, "context_notice"); notice && !blank(*notice))
    app.emit("context-summarized-notice", json{{"text", *notice}});

  // 6. The branch.
  const std::string message(text::trim(string_field(reply, "message").value_or("")));
  if (type == "error") {
    // An error without words still tells the user that the turn failed.
    std::string text = user_error_text(string_field(reply, "message").value_or("Error"));
    if (text.empty()) text = kGenericFailureText;
    error_lines(app, t, text);
  } else if (type == "answer") {
    // An answer that consists only of a failure phrase is handled as an error, which keeps it out
    // of the chat history and the re-paste record.
    if (is_failure_phrase(message)) {
      error_lines(app, t, user_error_text(message));
    } else {
      const std::string d = resolve_display_message(reply, message);
      log_out("[2/3] MODE: Assistant (Answer)");
      log_out(fmt::format("[3/3] OUTPUT: \"{}\"", d));
      const std::string streamed = t.streamed_text_so_far().value_or("");
      if (!d.empty()) {
        if (t.active_answer_stream_id()) {
          t.complete_answer(app, d, pct);
        } else {
          json payload{{"message", d}};
          if (pct) payload["context_usage_percent"] = *pct;
          app.emit("ai-answer", payload);
        }
        chat_history(app, d);
        store_last_interaction(LastInteractionKind::answer, d);
        start_typing_window(app, d);
      } else if (!blank(streamed)) {
        // Reached when no display text could be resolved although the stream had delivered some;
        // the streamed words then count as the answer.
        log_out("[2/3] MODE: Assistant (streamed salvage)");
        log_out(fmt::format("[3/3] OUTPUT: \"{}\"", streamed));
        t.complete_answer(app, streamed, pct);
        chat_history(app, streamed);
        store_last_interaction(LastInteractionKind::answer, streamed);
        start_typing_window(app, streamed);
      } else {
        t.cancel_answer_stream(app);
        emit_error(app, kNoResponseText);
        app.emit("voice-turn-ready", nullptr);
      }
    }
  } else if (type == "function") {
    const std::string name = string_field(reply, "name").value_or("");
    // Missing arguments are passed on as JSON null. Indexing without the check would add an
    // "arguments" key to `reply`, which is recorded later.
    const json arguments = reply.contains("arguments") ? reply["arguments"] : json();
    log_out("[2/3] MODE: Assistant (Action)");
    log_out(fmt::format("[3/3] ACTION: {} with args {}", name, arguments.dump()));
    const std::string d = resolve_display_message(reply, message);
    show_assistant_text(app, t, d, pct);
    // Read before the action runs. Read afterwards, typing queued by the action would already be
    // counted, and "voice-turn-ready" would go out before it was done.
    const std::uint64_t queued = typing_runs_queued();
    if (!t.take_turn_tools_executed()) execute_assistant_action(app, name, arguments);
    if (d.empty() && !t.active_answer_stream_id()) ready_after_typing(app, queued);
  } else if (type == "multi") {
    log_out("[2/3] MODE: Assistant (Multi-action)");
    const std::string d = resolve_display_message(reply, message);
    show_assistant_text(app, t, d, pct);
    const std::uint64_t queued = typing_runs_queued();
    // Taken once for the whole list: a true result skips all actions of the reply, not just the
    // first.
    if (!t.take_turn_tools_executed() && reply.contains("actions") && reply["actions"].is_array()) {
      for (const auto& a : reply["actions"]) {
        const std::string name = string_field(a, "name").value_or("");
        // `a` is const, and indexing a const json object with an absent key is undefined, so the
        // key is checked first.
        const json arguments = a.is_object() && a.contains("arguments") ? a["arguments"] : json();
        execute_assistant_action(app, name, arguments);
      }
    }
    if (d.empty() && !t.active_answer_stream_id()) ready_after_typing(app, queued);
  } else if (type == "dictation") {
    dictation_branch(app, t, reply, target);
  } else {
    // Status 200 leaves only the body to signal an authentication failure. With an unknown "type"
    // the "message" is ignored: {"type":"x","message":"hi"} ends in the unexpected-response text.
    auto e = reply_error_text(reply, 200);
    if (e && !e->empty()) {
      emit_error(app, *e);
    } else {
      // A blank message yields an empty text here: the user still gets a real message.
      log_out("❌ Unknown response type from server.");
      emit_error(app, kUnexpectedResponseText);
    }
  }

  // 7. The prompt entry and the turn history.
  if (mode) record_prompt_entry(app, reply, *mode, duration_secs);

  // 8. Dictionary entries.
  if (auto da = reply.find("dictionary_actions"); da != reply.end() && da->is_array()) {
    for (const auto& e : *da) {
      const std::string word = string_field(e, "word").value_or("");
      const std::string def = string_field(e, "definition").value_or("");
      // An entry without a word is skipped, while one without a definition is still learned with
      // an empty one.
      if (word.empty()) continue;
      log_out(fmt::format("[DICT] Learned: {} → {}", word, def));
      app.emit("action-add-dictionary", json{{"word", word}, {"definition", def}, {"source", "ai"}});
      append_history_log(app, fmt::format("ACTION: Learned word: {} → {}", history_plain(word), history_plain(def)));
    }
  }
  // 9. Cost report.
  if (type != "error" && hooks.report_turn_cost) {
    // The reply's own processing mode wins over the one derived from its type. An answer without
    // that field reports "assistant", and an unknown type without it reports an empty mode.
    std::string mode_text = processing_mode.value_or(mode.value_or(""));
    std::optional<json> milestones;
    if (reply.contains("_milestones")) milestones = reply["_milestones"];
    hooks.report_turn_cost(app, mode_text, milestones);
  }
  // 10. Once the text of this reply has been typed.
  when_typing_idle([&app] { app.emit("voice-turn-ready", nullptr); });
}

}  // namespace talvenor
