/*
 * Turns the foreground application's identity into the formal flag: the identity selects a tone
 * from the settings, and every tone except "informal", in any ASCII letter case, gives true.
 */
#include "context/app_tone.h"

#include "context/foreground_identity.h"
#include "text/dictation_format.h"
#include "text/unicode_text.h"

namespace talvenor {

std::string foreground_identity_text(ForegroundSource& source) { return app_identity_of(source.foreground()); }

bool app_tone_for_foreground(ForegroundSource& source, const std::optional<nlohmann::json>& tones) {
  return text::ascii_lower(tone_for_app(tones, foreground_identity_text(source))) != "informal";
}

bool app_tone_for_foreground(ForegroundSource& source) {
  return app_tone_for_foreground(source, current_dictation_settings().tones);
}

}  // namespace talvenor
