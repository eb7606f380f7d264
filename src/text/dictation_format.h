#pragma once
// Formatting of a dictation before it is typed: sign-off layout, spoken line breaks, the case of the target
// application's tone and the spacing against what dictation typed just before.
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "platform/foreground.h"

namespace talvenor {

// The user's settings that the formatting reads: the dictation tones the front end pushed (absent until the
// first push) and the automatic dictation formatting switch.
struct DictationSettings {
  std::optional<nlohmann::json> tones;
  bool auto_formatting = false;
};

// Where the formatting reads those settings; the settings cache installs its reader at start-up. Until one is
// installed: no tones and automatic formatting off.
void set_dictation_settings_source(std::function<DictationSettings()> source);
DictationSettings current_dictation_settings();

// The tail of the dictation text typed last (marker form), from which the start of the next piece is fitted.
class RecentTypedText {
 public:
  static constexpr std::size_t kMaxChars = 50;

  void append(std::string_view text);                  // appends, then keeps the last 50 characters
  void reset(std::optional<std::string_view> text);     // replaces the whole content, uncut
  std::string snapshot() const;

 private:
  mutable std::mutex mutex_;
  std::string text_;
};

// The process-wide instance.
RecentTypedText& recent_typed_text();

void append_typed_text(std::string_view text);
void reset_typed_text(std::optional<std::string_view> text = std::nullopt);

// Short words that never count as the first part of a word split across two pieces ("he", "the", ...).
bool is_small_word(std::string_view word);

// The new piece with its leading spacing fitted to the recent typed text (a space, none, or the rest of a
// word whose first letters were already typed).
std::string fit_dictation_start(std::string_view text);

// The whole formatting of a final dictation reply: `text` is the cleaned dictation, `transcript` what was said,
// `target_identity` the application the turn was started in ("<application> | <title>"). Marker form result.
std::string format_dictation(std::string_view text, std::string_view transcript, std::string_view target_identity,
                             const DictationSettings& settings);
std::string format_dictation(std::string_view text, std::string_view transcript, std::string_view target_identity);

// The `formal` flag for streamed dictation, from the application in the foreground now and the user's tones.
bool app_tone_for_foreground(ForegroundSource& source);

}  // namespace talvenor
