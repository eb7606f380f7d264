#pragma once
#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "config/capability.h"

namespace talvenor {

struct AssetTable;

inline constexpr const char* kProductName = "Talvenor";
inline constexpr const char* kAppIdentifier = "Talvenor";
inline constexpr const char* kDeepLinkScheme = "talvenor";
// The origin that serves the embedded front end.
inline constexpr const char* kAppOrigin = "app://localhost";

struct SemVer {
  unsigned major = 0, minor = 0, patch = 0;
  std::string pre, build;
  std::string to_string() const;
};
// Parses "MAJOR.MINOR.PATCH[-pre][+build]"; nullopt when malformed.
std::optional<SemVer> parse_semver(std::string_view text);

struct WindowConfig {
  std::string label, url, title;
  int width = 0, height = 0;
  std::optional<int> min_width, min_height;
  bool resizable = true, maximizable = true, minimizable = true, closable = true;
  bool decorations = true, transparent = false, visible = true, focus = true, always_on_top = false;
  bool skip_taskbar = false, shadow = true, fullscreen = false, maximized = false;
  bool drag_drop_enabled = true, devtools = false, zoom_hotkeys_enabled = false, autofill = true;
};

struct PackageInfo {
  std::string name;
  SemVer version;
  std::string description;
};

// Everything the shell is built from: fixed when the program is built.
struct AppContext {
  std::string product_name, identifier;
  PackageInfo package;
  std::vector<WindowConfig> windows;  // "main", then "overlay"
  std::string csp;                    // the content security policy of every page
  std::string dev_url;                // the front end's development server (build setting)
  nlohmann::json plugins;             // plug-in settings
  std::vector<std::string> deep_link_schemes;
  std::vector<unsigned char> default_icon_rgba;  // 32x32 RGBA
  const AssetTable* assets = nullptr;
  CommandAccessList capability;

  const WindowConfig* window(std::string_view label) const;
};

// Assembles the application context from the compiled constants. Throws only on a malformed constant.
AppContext build_app_context(const AssetTable* assets);

// The content security policy with the script hashes the asset table carries for a page.
std::string csp_with_hashes(const AppContext& ctx, const std::vector<std::string_view>& hashes);

}  // namespace talvenor
