#include "context/app_tone.h"

#include <array>
#include <span>

#include "text/unicode_text.h"

namespace talvenor {

namespace {

constexpr std::array<std::string_view, 5> kBrowsers{"chrome", "edge", "firefox", "brave", "opera"};

struct AppKind {
  std::string_view key;
  std::array<std::string_view, 6> keywords;  // empty entries unused
};
constexpr std::array<AppKind, 2> kKinds{{
    {"email", {"mail", "outlook", "gmail", "", "", ""}},
    {"messaging", {"discord", "whatsapp", "telegram", "signal", "imessage", "messages"}},
}};
constexpr std::string_view kOtherApps = "workApps";

bool contains_any(std::string_view haystack, std::span<const std::string_view> needles) {
  for (std::string_view n : needles) {
    if (!n.empty() && haystack.find(n) != std::string_view::npos) return true;
  }
  return false;
}

}  // namespace

std::string default_tone() { return "Casual"; }

std::optional<std::string> tone_value(const nlohmann::json& tones, std::string_view key) {
  if (!tones.is_object()) return std::nullopt;
  const auto it = tones.find(key);
  if (it == tones.end() || !it->is_string()) return std::nullopt;
  const std::string v = text::ascii_lower(text::trim(it->get_ref<const std::string&>()));
  if (v == "formal" || v == "strict" || v == "professional") return "Formal";
  if (v == "informal" || v == "very informal" || v == "very_informal") return "Informal";
  return "Casual";  // "casual", "balanced" and anything unknown
}

std::string tone_for_app(const std::optional<nlohmann::json>& tones, std::string_view identity) {
  const std::string app = text::ascii_lower(text::trim(identity.substr(0, identity.find('|'))));
  const std::string haystack = contains_any(app, kBrowsers) ? text::ascii_lower(identity) : app;
  std::string_view kind = kOtherApps;
  for (const auto& k : kKinds) {
    if (contains_any(haystack, k.keywords)) {
      kind = k.key;
      break;
    }
  }
  if (tones) {
    if (auto tone = tone_value(*tones, kind)) return *tone;
  }
  return default_tone();
}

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

}  // namespace talvenor
