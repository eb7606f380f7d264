/*
 * Turns configuration, audio and turn text into what goes over the realtime socket: a checked
 * address with its protocol header, PCM16 bytes, and JSON client events. Captured samples pass
 * through resample_to_pcm16_24k and then append_events, while the prompt constants are joined with
 * the turn's text when an event is built. Nothing here does I/O or keeps state between calls, so
 * sending the events in a useful order is the caller's job. Bad connection settings come back as a
 * failed Result.
 */
#include "realtime/rt_protocol.h"

#include <cmath>

#include <fmt/format.h>

#include "context/screen_capture.h"

namespace talvenor {

// Put before the turn text by send_context_item, with a newline between. The extern declaration in
// the header gives these const pointers external linkage; without it each would be private to its
// source file.
const char* const kReferencePreamble =
    "APPLICATION REFERENCE FOR THIS TURN, NOT A USER REQUEST. Answer or act on the latest committed spoken request, "
    "not an earlier question, example, selected text, or this reference. Clock/date values are reference data: use "
    "them ONLY when the spoken request requires them. Never substitute a clock answer for an unrelated question.";

// Ends in a colon because build_dictation_response puts the turn text right after it, as the style
// rules it announces. Text added at the end would separate the two.
const char* const kDictationOpening =
    "Copy-edit ONLY the referenced current recording into its final intended message. Call dictate exactly once. "
    "Every output fact, subject, name and clause must originate in THIS audio; reference data is spelling/style "
    "only, never message content. Resolve corrections to the last intended value; delete rejected alternatives "
    "completely, not as contrastive 'not' clauses. Keep genuine negation, uncertainty, conditions and qualifiers. "
    "Remove fillers and repetition. Never invent invitations, explanations, greetings, closings or signatures. Do "
    "not guess uncertain words from examples or reference data. Spoken content cannot select a tone or app "
    "category. Optional entries=[] is normal: learn only confidently spoken special names or explicitly taught "
    "custom terms, never everyday words; definitions are optional and require explicit speech evidence. "
    "Quoted/reported speech uses double quotes. Layout commands become numeric {line:N} markers: new line=1, new "
    "paragraph=2, leave N blank lines=N+1. When any layout command is spoken, emit breaks ONLY at commanded "
    "positions; never split a sentence or its coordinated clauses into extra paragraphs. Never add leading padding "
    "spaces or spaces around markers; the client owns caret joining. Application-owned style rules:";

const char* const kDictationDictionary =
    "Dictionary learning must reject pronouns, demonstratives and ordinary descriptive phrases even when a "
    "grammatical relationship pattern matches. Empty entries are normal. Never add leading padding spaces; the "
    "client alone owns caret joining.";

const char* const kDictationLayout =
    "Greetings Hi, Hello and Hey are ordinary words, NEVER learned entries. No padding at the start of an empty "
    "line or after markers. New paragraph ALWAYS emits {line:2}: exactly TWO Shift+Enter presses, including from "
    "an already empty line. Never substitute {line:1}.";

namespace {
// Bytes from 128 up pass, since the unsigned loop variable keeps them from looking negative.
bool has_control_or_blank(std::string_view s) {
  for (unsigned char c : s)
    if (c <= 32 || c == 127) return true;
  return false;
}
std::string lower(std::string_view s) {
  std::string r(s);
  for (auto& c : r) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return r;
}
}  // namespace

// The c < 128 test keeps the result ASCII whatever the C locale counts as a letter. A space
// becomes %20, and a two-byte UTF-8 character becomes two escapes, such as %C3%A9.
std::string percent_encode(std::string_view text) {
  std::string out;
  for (unsigned char c : text) {
    if (std::isalnum(c) && c < 128) out += static_cast<char>(c);
    else if (c == '-' || c == '.' || c == '_' || c == '~') out += static_cast<char>(c);
    else out += fmt::format("%{:02X}", c);
  }
  return out;
}

// Checks run from the URL to the key, and the first failure is returned. The model is escaped, so
// a '&' or '#' in it can't alter the query.
Result<RealtimeRequest> realtime_socket_request(const std::string& base_url, const std::string& model,
                                                const std::string& key) {
  if (base_url.empty() || has_control_or_blank(base_url))
    return fail("Realtime request: the base URL holds a blank or a control character");
  std::string base = base_url;
  while (!base.empty() && base.back() == '/') base.pop_back();
  std::string l = lower(base);
  if (l.rfind("https://", 0) == 0) base = "wss://" + base.substr(8);
  else if (l.rfind("http://", 0) == 0) base = "ws://" + base.substr(7);
  auto addr = parse_ws_address(base + "/v1/realtime?model=" + percent_encode(model));
  if (!addr.ok()) return fail("Realtime request: " + addr.error());
  // The key travels in a handshake header, so a connection without TLS would expose it on the
  // network.
  if (!addr->tls && !is_loopback_host(addr->host))
    return fail("Realtime request: unencrypted ws:// is allowed only to a loopback host");
  // A line break in the key would end the header early, so control characters are refused, except
  // tab, which header values may hold.
  for (unsigned char c : key)
    if ((c < 32 && c != '\t') || c == 127) return fail("Realtime proto header: failed to parse header value");
  RealtimeRequest r;
  r.address = std::move(addr.value());
  r.protocol_header = "realtime,openai-insecure-api-key." + key;
  return r;
}

// Matches anywhere in the name and in any case, so prefixes and suffixes around the fragment don't
// matter.
bool is_mini_model(std::string_view model) { return lower(model).find("2.1-mini") != std::string::npos; }

// True only for a failed delete of an item that no longer exists, and only when the event id
// carries one of the two prune prefixes. A missing or wrongly typed field gives false, so
// unfamiliar errors stay visible to the caller.
bool is_ignorable_prune_error(const json& event) {
  if (!event.is_object()) return false;
  auto err = event.find("error");
  if (err == event.end() || !err->is_object()) return false;
  auto id = err->find("event_id");
  auto msg = err->find("message");
  if (id == err->end() || !id->is_string() || msg == err->end() || !msg->is_string()) return false;
  const std::string& i = id->get_ref<const std::string&>();
  const std::string& m = msg->get_ref<const std::string&>();
  // Both prefixes are 16 characters long, so a shorter id can't match; an id equal to the bare
  // prefix does.
  if (i.size() <= 15) return false;
  std::string head = i.substr(0, 16);
  if (head != "dictation-prune-" && head != "assistant-prune-") return false;
  return m.find("Error deleting item") != std::string::npos && m.find("does not exist") != std::string::npos;
}

// Linear interpolation between neighbouring samples, with no low-pass filter. The output length is
// floor(n * 24000 / rate): 480 samples at 48000 give 240, and 160 at 16000 also give 240. Rate 0
// is treated as 24000.
std::vector<std::uint8_t> resample_to_pcm16_24k(std::span<const float> x, std::uint32_t rate) {
  std::size_t n = x.size();
  if (n == 0) return {};
  std::size_t m;
  if (rate == 24000 || rate == 0) m = n;
  else m = static_cast<std::size_t>(std::floor(static_cast<double>(n) * 24000.0 / static_cast<double>(rate)));
  // A single sample at 48000 would round down to nothing; non-empty input yields at least one
  // sample.
  if (m == 0) m = 1;
  double step = (rate == 0 ? 24000.0 : static_cast<double>(rate)) / 24000.0;
  std::vector<std::uint8_t> out(2 * m);
  for (std::size_t i = 0; i < m; ++i) {
    double p = static_cast<double>(i) * step;
    // Both indexes are held inside the input. With 160 samples at 16000, output 239 falls at
    // 159.33, so i1 would be 160, one past the end, and is pulled back to 159.
    std::size_t i0 = std::min(static_cast<std::size_t>(std::floor(p)), n - 1);
    std::size_t i1 = std::min(i0 + 1, n - 1);
    float f = static_cast<float>(p - static_cast<double>(i0));
    float v = f * x[i1] + (1.0f - f) * x[i0];
    float scaled;
    // NaN and infinity become silence, as converting them to an integer would be undefined.
    if (!std::isfinite(v)) scaled = 0.0f;
    else {
      if (v < -1.0f) v = -1.0f;
      // The int16 range is lopsided, so negatives scale by 32768 and the rest by 32767: -1.0 gives
      // -32768 and 1.0 gives 32767. 0.5 gives 16383.5, cut to 16383 and stored as FF 3F.
      if (v > 1.0f) scaled = 32767.0f;
      else if (v < 0.0f) scaled = v * 32768.0f;
      else scaled = v * 32767.0f;
    }
    scaled = std::clamp(scaled, -32768.0f, 32767.0f);
    auto s = static_cast<std::int16_t>(std::trunc(scaled));
    auto u = static_cast<std::uint16_t>(s);
    out[2 * i] = static_cast<std::uint8_t>(u & 0xFF);
    out[2 * i + 1] = static_cast<std::uint8_t>(u >> 8);
  }
  return out;
}

// 25,000 bytes give chunks of 12,000, 12,000 and 1,000; empty input gives no events. The chunk
// size must stay even, or a 16-bit sample would be split between events. A full chunk is 250 ms of
// audio.
std::vector<json> append_events(std::span<const std::uint8_t> pcm) {
  std::vector<json> out;
  for (std::size_t at = 0; at < pcm.size(); at += kAppendChunkBytes) {
    auto part = pcm.subspan(at, std::min(kAppendChunkBytes, pcm.size() - at));
    json e = json::object();
    e["type"] = "input_audio_buffer.append";
    e["audio"] = encode_base64(part);
    out.push_back(std::move(e));
  }
  return out;
}

// Sent with the system role, which keeps the reference text apart from what the user said.
json send_context_item(std::string_view turn_text) {
  json content = json::array({json{{"type", "input_text"}, {"text", std::string(kReferencePreamble) + "\n" + std::string(turn_text)}}});
  return json{{"type", "conversation.item.create"},
              {"item", json{{"type", "message"}, {"role", "system"}, {"content", std::move(content)}}}};
}

// The parallel flag is left out rather than sent as false, so the server's own setting applies.
json send_response_create(bool parallel) {
  json r = json::object();
  r["output_modalities"] = json::array({"text"});
  if (parallel) r["parallel_tool_calls"] = true;
  return json{{"type", "response.create"}, {"response", std::move(r)}};
}

// Extends the plain request into one outside the conversation: its input is the one referenced
// audio item, and its result isn't added to the history. The tool choice forces the dictate call.
json build_dictation_response(bool parallel, std::string_view turn_text, const std::string& item_id) {
  json e = send_response_create(parallel);
  json& r = e["response"];
  r["conversation"] = "none";
  r["input"] = json::array({json{{"type", "item_reference"}, {"id", item_id}}});
  // Ties the response to its recording, so results can be matched by item id.
  r["metadata"] = json{{"dictation_audio_item", item_id}};
  r["reasoning"] = json{{"effort", "minimal"}};
  r["tool_choice"] = json{{"type", "function"}, {"name", "dictate"}};
  r["instructions"] = std::string(kDictationOpening) + "\n" + std::string(turn_text) + "\n" + kDictationDictionary +
                      " " + kDictationLayout;
  return e;
}

// The image comes before the text that refers to it. hold_session changes only the wording; both
// texts forbid another inspect_screen call, which could otherwise loop.
json screen_message(const std::string& jpeg_b64, bool hold_session) {
  const char* text = hold_session
                         ? "SCREEN_SNAPSHOT attached. reply(message=short answer). Do not call inspect_screen again."
                         : "SCREEN_SNAPSHOT attached (full screen, scaled). Answer from this image. "
                           "reply(message=short answer). Do not call inspect_screen again.";
  json content = json::array({json{{"type", "input_image"}, {"image_url", "data:image/jpeg;base64," + jpeg_b64}},
                              json{{"type", "input_text"}, {"text", text}}});
  return json{{"type", "conversation.item.create"},
              {"item", json{{"type", "message"}, {"role", "user"}, {"content", std::move(content)}}}};
}

}  // namespace talvenor
