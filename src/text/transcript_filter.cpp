/*
 * Judges whether transcribed speech is usable, folds transcription events into a transcript, and
 * filters or reads the assistant's reply. The transcript and its done flag belong to the caller
 * and carry the state from one event to the next. handle_transcription_event applies
 * is_stt_garbage twice, first to the text an event brings and, on completion, to what has been
 * gathered. The two reply helpers keep no state and work on the text they are given.
 */
#include "text/transcript_filter.h"

#include <array>
#include <chrono>

#include <fmt/format.h>

#include "lib/log.h"
#include "text/unicode_text.h"

namespace talvenor {

namespace {

// Lower-cased phrases that, alone or followed by "." or "!", mean the audio held no usable speech.
constexpr std::array<std::string_view, 31> kFillerPhrases{
    // instruction echoes
    "voice commands in", "transcribe exactly", "typed text", "context:", "context",
    // punctuation only
    "...", "\u2026", ".", ",",
    // video and web stock phrases
    "thank you for watching", "thanks for watching", "subscribe", "null", "undefined", "hello world",
    "hello, world", "hello, world!", "thanks for listening",
    // fillers
    "um", "uh", "hmm", "mm",
    // command echoes
    "understood", "understood clearly", "insert space here", "insert space", "insert freelance here",
    "will proceed now", "please subscribe", "bye", "goodbye",
};

bool contains(std::string_view s, std::string_view part) { return s.find(part) != std::string_view::npos; }

std::size_t count_words(std::string_view s) {
  std::size_t words = 0;
  bool in_word = false;
  for (std::size_t pos = 0; pos < s.size();) {
    const auto d = text::decode_at(s, pos);
    const bool space = text::is_white_space(d.cp);
    if (!space && !in_word) ++words;
    in_word = !space;
    pos += d.len;
  }
  return words;
}

std::string now_nanos() {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
      std::chrono::system_clock::now().time_since_epoch());
  return std::to_string(ns.count() < 0 ? 0 : ns.count());
}

// The first member found wins whatever its type, so the caller has to check for a string. The
// pointer refers into `event` and is valid only as long as that is.
const nlohmann::json* event_text(const nlohmann::json& event) {
  if (!event.is_object()) return nullptr;
  if (auto it = event.find("transcript"); it != event.end()) return &*it;
  if (auto it = event.find("delta"); it != event.end()) return &*it;
  const auto item = event.find("item");
  if (item == event.end() || !item->is_object()) return nullptr;
  const auto content = item->find("content");
  if (content == item->end() || !content->is_array() || content->empty()) return nullptr;
  const auto& first = (*content)[0];
  if (!first.is_object()) return nullptr;
  const auto tr = first.find("transcript");
  return tr == first.end() ? nullptr : &*tr;
}

// The item id is preferred, so events of one item share a cost id; the time is used only when
// neither member is a string.
std::string transcription_cost_id(const nlohmann::json& event) {
  for (const char* key : {"item_id", "event_id"}) {
    const auto it = event.find(key);
    if (it != event.end() && it->is_string()) return "transcription:" + it->get<std::string>();
  }
  return "transcription:" + now_nanos();
}

}  // namespace

bool is_stt_garbage(std::string_view input) {
  const std::string t = text::unicode_lower(text::trim(input));
  if (t.empty()) return true;
  for (std::string_view p : kFillerPhrases) {
    if (t == p) return true;
    // Only the byte right after the phrase is tested: "bye. see you" matches as "bye." does, while
    // "um, yes" does not.
    if (t.size() > p.size() && t.starts_with(p) && (t[p.size()] == '.' || t[p.size()] == '!')) return true;
  }
  if (contains(t, "understood") && (contains(t, "insert") || contains(t, "proceed"))) return true;
  if (t.size() >= 7 && t.starts_with("insert ") && (contains(t, " here") || contains(t, " space")) &&
      count_words(t) <= 8) {
    return true;
  }
  std::size_t letters = 0;
  for (std::size_t pos = 0; pos < t.size() && letters < 2;) {
    const auto d = text::decode_at(t, pos);
    // U+00AA is the first alphabetic character beyond ASCII, so anything lower needs no property
    // lookup.
    if (d.cp < 0xAA ? text::is_ascii_letter(d.cp) : text::is_alphabetic(d.cp)) ++letters;
    pos += d.len;
  }
  // The loop stops at two letters, which is enough to pass. "42" has none and is dropped; with a
  // single letter the length in bytes decides, so "a 1" (3) is dropped and "a 12" (4) is kept.
  return letters == 0 || (letters == 1 && t.size() < 4);
}

void handle_transcription_event(const nlohmann::json& event, std::string_view type, std::string& transcript,
                                bool& transcript_done, const TranscriptionUsageSink& count_usage) {
  const bool completed = type.ends_with("completed");
  const nlohmann::json* value = event_text(event);
  if (value && value->is_string() && !value->get_ref<const std::string&>().empty() &&
      !is_stt_garbage(value->get_ref<const std::string&>())) {
    const std::string tr(text::trim(value->get_ref<const std::string&>()));
    if (completed) {
      if (transcript_done && !transcript.empty()) {
        // Once a transcript is done, a further completed event may only lengthen it; a text that
        // does not begin with the present one is ignored.
        if (tr.size() > transcript.size() && tr.starts_with(transcript)) transcript = tr;
      } else {
        transcript = tr;
      }
      transcript_done = true;
    } else if (type.ends_with("delta") && !transcript_done) {
      // A delta may repeat the text so far: after "hel", "hello" replaces it, and a late "hel"
      // after "hello" changes nothing. Other text is appended.
      if (transcript.empty() || tr.starts_with(transcript)) {
        transcript = tr;
      } else if (!transcript.starts_with(tr)) {
        transcript += tr;
      }
    }
  }
  // A completed event that brought no usable text still goes on, so the text gathered from deltas
  // is what gets judged below.
  if (!completed) return;

  if (event.is_object()) {
    // Usage is counted before the garbage check, so a transcription that is then discarded is
    // still accounted for.
    if (const auto usage = event.find("usage"); usage != event.end() && count_usage) {
      count_usage(*usage, transcription_cost_id(event));
    }
  }
  if (is_stt_garbage(transcript)) {
    // Resetting the flag too lets later deltas build a new transcript.
    transcript.clear();
    transcript_done = false;
    log_err("[openai_rt] transcription.completed discarded (silence/garbage)");
    return;
  }
  log_err(fmt::format("[openai_rt] transcript ready ({}c): {}", transcript.size(), text::first_chars(transcript, 80)));
}

std::string screen_narration_filter(std::string_view input) {
  const std::string_view trimmed = text::trim(input);
  if (trimmed.empty()) return {};
  const std::string lower = text::unicode_lower(trimmed);
  if (contains(lower, "captur") || contains(lower, "screenshot") ||
      (contains(lower, "inspect") && contains(lower, "screen")) ||
      (contains(lower, "looking at") && contains(lower, "screen"))) {
    return {};
  }
  return std::string(trimmed);
}

// Gives nullopt until the opening quote of the value has arrived; from then on it returns what is
// there, which may be an empty string.
std::optional<std::string> read_partial_string_member(std::string_view json_text, std::string_view member) {
  const std::string quoted = "\"" + std::string(member) + "\"";
  const std::size_t at = json_text.find(quoted);
  if (at == std::string_view::npos) return std::nullopt;
  const std::size_t colon = json_text.find(':', at + quoted.size());
  if (colon == std::string_view::npos) return std::nullopt;
  const std::string_view after = text::trim_start(json_text.substr(colon + 1));
  if (after.empty() || after[0] != '"') return std::nullopt;
  std::string out;
  for (std::size_t pos = 1; pos < after.size(); ++pos) {
    const char c = after[pos];
    if (c == '"') break;
    if (c != '\\') {
      out.push_back(c);
      continue;
    }
    // The text ends right after a backslash, so the escape is left out until its second character
    // has arrived.
    if (++pos >= after.size()) break;
    const char e = after[pos];
    // An escaped quote is consumed here and therefore never reaches the check that ends the
    // string.
    out.push_back(e == 'n' ? '\n' : e == 't' ? '\t' : e);
  }
  return out;
}

}  // namespace talvenor
