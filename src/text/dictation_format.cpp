/*
 * Prepares a finished dictation for typing and remembers the tail of what was typed before it.
 * format_dictation lays out the sign-off, settles the line breaks, adjusts capitals and last fits
 * the start of the piece to that tail. Formatting only reads the tail; append_typed_text and
 * reset_typed_text change it. The settings come through an installed callback, and callback and
 * tail each have their own mutex.
 */
#include "text/dictation_format.h"

#include <array>

#include "context/app_tone.h"
#include "text/layout_transfer.h"
#include "text/line_markers.h"
#include "text/sign_off.h"
#include "text/unicode_text.h"

namespace talvenor {

namespace {

std::mutex g_settings_mutex;
std::function<DictationSettings()> g_settings_source;

// Entries must be lower case and at most three bytes, since is_small_word lower-cases its input
// and refuses longer words before searching.
constexpr std::array<std::string_view, 37> kSmallWords{
    "a",  "i",  "an", "as", "at", "be",  "by",  "do",  "go",  "he",  "if",  "in",
    "is", "it", "me", "my", "no", "of",  "ok",  "on",  "or",  "so",  "to",  "up",
    "us", "we", "am", "hi", "the", "and", "for", "but", "not", "you", "are", "was", "hey",
};

// Characters after which the next piece follows without a space: after "(" the word "hello" is
// typed as it is, giving "(hello".
bool opens_text(char32_t c) {
  switch (c) {
    case '"': case '\'': case '(': case '-': case '/': case ':': case '=': case '[': case '{':
    case 0x2018: case 0x201C:
      return true;
    default:
      return false;
  }
}

}  // namespace

void set_dictation_settings_source(std::function<DictationSettings()> source) {
  std::lock_guard lock(g_settings_mutex);
  g_settings_source = std::move(source);
}

DictationSettings current_dictation_settings() {
  // Copied under the lock but called outside it, so a source that itself installs a new source
  // does not deadlock on this mutex.
  std::function<DictationSettings()> source;
  {
    std::lock_guard lock(g_settings_mutex);
    source = g_settings_source;
  }
  return source ? source() : DictationSettings{};
}

void RecentTypedText::append(std::string_view text) {
  if (text.empty()) return;
  std::lock_guard lock(mutex_);
  text_.append(text);
  // The byte size is never below the character count, so it serves as a cheap first test: 30
  // two-byte characters take 60 bytes, get counted and stay whole.
  if (text_.size() > kMaxChars) {  // more bytes than the limit: count characters
    const std::string_view tail = text::last_chars(text_, kMaxChars);
    if (tail.size() < text_.size()) text_.erase(0, text_.size() - tail.size());
  }
}

void RecentTypedText::reset(std::optional<std::string_view> text) {
  std::lock_guard lock(mutex_);
  text_.assign(text ? *text : std::string_view{});
}

std::string RecentTypedText::snapshot() const {
  std::lock_guard lock(mutex_);
  return text_;
}

RecentTypedText& recent_typed_text() {
  static RecentTypedText instance;
  return instance;
}

void append_typed_text(std::string_view text) { recent_typed_text().append(text); }
void reset_typed_text(std::optional<std::string_view> text) { recent_typed_text().reset(text); }

bool is_small_word(std::string_view word) {
  if (word.empty() || word.size() > 3) return false;
  const std::string lower = text::ascii_lower(word);
  for (std::string_view w : kSmallWords) {
    if (lower == w) return true;
  }
  return false;
}

std::string fit_dictation_start(std::string_view input) {
  const std::string prev = recent_typed_text().snapshot();

  // Leading white space goes, except line feeds and carriage returns (a leading line break survives).
  std::size_t start = 0;
  while (start < input.size()) {
    const auto d = text::decode_at(input, start);
    if (!text::is_white_space(d.cp) || d.cp == '\n' || d.cp == '\r') break;
    start += d.len;
  }
  const std::string_view s = input.substr(start);
  // A piece that begins with a line marker already breaks away from the previous text, so it gets
  // no space.
  if (parse_line_marker(text::trim_start(s))) return std::string(s);
  if (s.empty()) return {};
  const auto first = text::decode_at(s, 0).cp;
  if (text::is_white_space(first)) return std::string(s);

  if (prev.empty()) return std::string(s);
  const auto last = text::decode_before(prev, prev.size()).cp;
  if (text::is_white_space(last) || opens_text(last)) return std::string(s);

  // The last word typed and the first word of the new piece.
  std::size_t lw_start = prev.size();
  while (lw_start > 0) {
    const auto d = text::decode_before(prev, lw_start);
    if (!text::is_alphanumeric(d.cp)) break;
    lw_start -= d.len;
  }
  const std::string_view lw = std::string_view(prev).substr(lw_start);
  std::size_t fw_end = 0;
  while (fw_end < s.size()) {
    const auto d = text::decode_at(s, fw_end);
    if (!text::is_alphanumeric(d.cp)) break;
    fw_end += d.len;
  }
  const std::string_view fw = s.substr(0, fw_end);

  const std::string spaced = " " + std::string(s);
  if (lw.empty() || fw.empty()) return spaced;
  // The length is in bytes: "été" takes five, so it counts as a whole word and gets a space after
  // it.
  if (lw.size() > 3) return spaced;
  // Without this test "he" followed by "hello" would be taken for a fragment and typed as "llo";
  // as a small word it gives " hello".
  const bool small = is_small_word(lw);
  if (!small) {
    const std::string fw_lower = text::ascii_lower(fw);
    const std::string lw_lower = text::ascii_lower(lw);
    if (fw_lower.size() > lw_lower.size() && fw_lower.starts_with(lw_lower)) {
      // The new piece continues a fragment already typed ("Mc" + "McDonald"): type only the rest.
      return std::string(s.substr(lw.size()));
    }
  }
  if (small) return spaced;
  return std::string(s);
}

std::string format_dictation(std::string_view text_in, std::string_view transcript_in,
                             std::string_view target_identity, const DictationSettings& settings) {
  const std::string_view text = text::trim_end(text_in);
  if (text.empty()) return {};
  const std::string_view transcript = text::trim(transcript_in);

  const bool formal = tone_for_app(settings.tones, target_identity) != "Informal";
  std::string s = format_sign_off(text, formal);
  const bool spoken = apply_spoken_layout_commands(transcript).find("{line:") != std::string::npos;
  // The transcript governs the breaks when it holds a spoken one or when automatic formatting is
  // off; if it has no breaks at all, transfer_spoken_layout returns the text on one line.
  // Otherwise the cleaned text keeps its own breaks except leading ones.
  if (spoken || !settings.auto_formatting) {
    s = transfer_spoken_layout(s, transcript);
  } else {
    s = strip_leading_line_markers(s);
  }
  // Runs after the layout step because the markers have to be in their final places first.
  if (formal) s = capitalize_after_line_marker(s);
  return fit_dictation_start(s);
}

std::string format_dictation(std::string_view text, std::string_view transcript, std::string_view target_identity) {
  return format_dictation(text, transcript, target_identity, current_dictation_settings());
}

bool app_tone_for_foreground(ForegroundSource& source) {
  return app_tone_for_foreground(source, current_dictation_settings().tones);
}

}  // namespace talvenor
