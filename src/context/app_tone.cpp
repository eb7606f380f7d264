#include "context/app_tone.h"

#include "text/dictation_format.h"
#include "text/unicode_text.h"

namespace talvenor {

std::string foreground_identity_text(ForegroundSource& source) {
  const auto window = source.foreground();
  if (!window) return "unknown";
  const std::string title(text::trim(window->title));
  const std::string app(text::trim(window->app_name));
  if (title.empty() && app.empty()) return "unknown";
  std::string identity = title.empty() ? app : app + " | " + title;
  if (text::ascii_lower(identity).find("talvenor") != std::string::npos) {
    identity = "Talvenor (work app) | " + (title.empty() ? app : title);
  }
  return identity;
}

bool app_tone_for_foreground(ForegroundSource& source, const std::optional<nlohmann::json>& tones) {
  return text::ascii_lower(tone_for_app(tones, foreground_identity_text(source))) != "informal";
}

bool app_tone_for_foreground(ForegroundSource& source) {
  return app_tone_for_foreground(source, current_dictation_settings().tones);
}

}  // namespace talvenor
