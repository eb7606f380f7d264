#include "context/foreground_identity.h"

#include <fmt/format.h>

#include "output/typing.h"

namespace talvenor {

std::string app_identity_of(const std::optional<ForegroundWindow>& window) {
  if (!window) return "unknown";
  // The window class names the application as the desktop knows it (it is what launchers match), also when
  // the executable is an interpreter or a sandbox wrapper ("python3", "bwrap", "electron"); the executable's
  // name is the fallback.
  const std::string_view app = trim_white_space(window->window_class.empty() ? std::string_view(window->app_name)
                                                                              : std::string_view(window->window_class));
  const std::string_view title = trim_white_space(window->title);
  if (app.empty() && title.empty()) return "unknown";
  std::string identity = title.empty() ? std::string(app) : fmt::format("{} | {}", app, title);
  std::string lower = identity;
  for (char& c : lower)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  if (lower.find("talvenor") != std::string::npos)
    return fmt::format("Talvenor (work app) | {}", title.empty() ? app : title);
  return identity;
}

std::string foreground_app_identity() {
  auto source = installed_foreground_source();
  if (!source) return "unknown";
  return app_identity_of(source->foreground());
}

}  // namespace talvenor
