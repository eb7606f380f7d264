/*
 * Assembles the fixed application context: version, window descriptions, content security policy,
 * plug-in settings, icon and command access list. build_app_context parses the compiled version
 * first and throws if that fails, then fills in the rest. The policy is rendered once without
 * script hashes and kept in the context; csp_with_hashes renders it again from the same directives
 * when a page brings hashes. parse_semver and SemVer::to_string mirror each other, so a parsed
 * version prints back as its input text.
 */
#include "config/app_config.h"

#include <charconv>
#include <stdexcept>

#include <fmt/format.h>

#include "config/build_info.h"

namespace talvenor {

std::string SemVer::to_string() const {
  std::string s = fmt::format("{}.{}.{}", major, minor, patch);
  if (!pre.empty()) s += "-" + pre;
  if (!build.empty()) s += "+" + build;
  return s;
}

std::optional<SemVer> parse_semver(std::string_view text) {
  SemVer v;
  // The build part is cut off before the dash is looked for, because it may contain dashes itself:
  // "1.2.3+a-b" has build "a-b" and no pre-release part.
  auto plus = text.find('+');
  if (plus != std::string_view::npos) {
    v.build = std::string(text.substr(plus + 1));
    if (v.build.empty()) return std::nullopt;
    text = text.substr(0, plus);
  }
  auto dash = text.find('-');
  if (dash != std::string_view::npos) {
    v.pre = std::string(text.substr(dash + 1));
    if (v.pre.empty()) return std::nullopt;
    text = text.substr(0, dash);
  }
  unsigned* parts[3] = {&v.major, &v.minor, &v.patch};
  for (int i = 0; i < 3; ++i) {
    // The first two numbers end at a dot and the third takes all that is left. "1.2" fails for
    // want of a second dot, and "1.2." fails on an empty last piece.
    auto dot = i < 2 ? text.find('.') : text.size();
    if (dot == std::string_view::npos || dot == 0) return std::nullopt;
    auto piece = text.substr(0, dot);
    // A lone "0" is accepted, but "01" is not.
    if (piece.size() > 1 && piece[0] == '0') return std::nullopt;
    auto [p, ec] = std::from_chars(piece.data(), piece.data() + piece.size(), *parts[i]);
    if (ec != std::errc() || p != piece.data() + piece.size()) return std::nullopt;
    text = i < 2 ? text.substr(dot + 1) : std::string_view();
  }
  return v;
}

// The pointer refers into the windows vector, so it is valid only until that vector changes. An
// unknown label gives null.
const WindowConfig* AppContext::window(std::string_view label) const {
  for (const auto& w : windows)
    if (w.label == label) return &w;
  return nullptr;
}

namespace {
std::string join(std::initializer_list<std::string_view> parts) {
  std::string out;
  for (auto p : parts) {
    if (!out.empty()) out += ' ';
    out += p;
  }
  return out;
}

constexpr std::string_view kIpcOrigin = "http://ipc.localhost";
constexpr std::string_view kCaptcha = "https://challenges.cloudflare.com";

std::vector<std::pair<std::string, std::string>> csp_directives() {
  // The local sources: the program itself, its bridge and asset origins and loopback servers of this
  // machine (the sign-in listener, the update manifest server, a backend run on loopback for development).
  return {
      {"default-src", join({"'self'", "'unsafe-inline'", "'unsafe-eval'", "ipc:", kIpcOrigin, kAppOrigin,
                            "http://localhost:*", "https://localhost:*", "http://127.0.0.1:*"})},
      {"connect-src", join({"'self'", "ipc:", kIpcOrigin, kAppOrigin, "http://localhost:*", "https://localhost:*",
                            "http://127.0.0.1:*", "ws://localhost:*", "ws://127.0.0.1:*", "https://*.supabase.co",
                            "wss://*.supabase.co", kCaptcha, "https://oauth2.googleapis.com",
                            "https://accounts.google.com"})},
      {"script-src", join({"'self'", "'unsafe-inline'", "'unsafe-eval'", kCaptcha})},
      {"frame-src", std::string(kCaptcha)},
      {"img-src", join({"'self'", "data:", "https:"})},
      {"style-src", join({"'self'", "'unsafe-inline'", "https://fonts.googleapis.com"})},
      {"font-src", join({"'self'", "https://fonts.gstatic.com", "data:"})},
  };
}

std::string render_csp(const std::vector<std::string_view>& script_hashes) {
  std::string out;
  for (auto& [name, sources] : csp_directives()) {
    if (!out.empty()) out += "; ";
    out += name + " " + sources;
    // Hashes go into script-src alone. Browsers that support them ignore 'unsafe-inline' in a
    // directive that lists a hash, so adding even one changes which inline scripts may run.
    if (name == "script-src") {
      for (auto h : script_hashes) {
        out += ' ';
        out += h;
      }
    }
  }
  return out;
}
}  // namespace

std::string csp_with_hashes(const AppContext& ctx, const std::vector<std::string_view>& hashes) {
  // With no hashes the stored policy is returned. Otherwise the text is built from the directive
  // list, not from ctx.csp, so an edit made only to ctx.csp would not reach pages with hashes.
  if (hashes.empty()) return ctx.csp;
  return render_csp(hashes);
}

AppContext build_app_context(const AssetTable* assets) {
  AppContext ctx;
  ctx.product_name = kProductName;
  ctx.identifier = kAppIdentifier;
  auto version = parse_semver(build::kVersion);
  if (!version) throw std::runtime_error("malformed compiled version");
  ctx.package = PackageInfo{kProductName, *version, ""};
  ctx.dev_url = "http://localhost:1420/";

  WindowConfig main;
  main.label = "main";
  main.url = "/";
  main.title = "Talvenor";
  main.width = 864;
  main.height = 540;
  main.min_width = 864;
  main.min_height = 540;
  // Shown by the page once it has drawn its first screen, so the window never opens blank.
  main.visible = false;
  ctx.windows.push_back(main);

  WindowConfig overlay;
  overlay.label = "overlay";
  overlay.url = "overlay.html";
  overlay.title = "overlay";
  overlay.width = 456;
  overlay.height = 804;
  overlay.resizable = false;
  overlay.decorations = false;
  overlay.transparent = true;
  overlay.visible = false;
  overlay.always_on_top = true;
  overlay.skip_taskbar = true;
  ctx.windows.push_back(overlay);

  ctx.csp = render_csp({});
  ctx.deep_link_schemes = {kDeepLinkScheme};
  ctx.plugins = nlohmann::json::object();
  ctx.plugins["deep-link"] = {{"desktop", {{"schemes", {kDeepLinkScheme}}}}};
  ctx.plugins["updater"] = {{"dangerousInsecureTransportProtocol", true},
                            {"endpoints", nlohmann::json::array()},
                            {"pubkey", ""}};
  // The default window icon: a 32x32 disc in the product colour.
  ctx.default_icon_rgba.resize(32 * 32 * 4);
  for (int y = 0; y < 32; ++y) {
    for (int x = 0; x < 32; ++x) {
      // Rows follow one another at four bytes a pixel: x = 2, y = 1 starts at (32 + 2) * 4 = 136.
      unsigned char* p = &ctx.default_icon_rgba[(y * 32 + x) * 4];
      int dx = x - 16, dy = y - 16;
      // The radius is 15 around (16, 16), so on the middle row column 1 is inside (225 <= 225) and
      // column 0 is outside (256).
      bool in = dx * dx + dy * dy <= 15 * 15;
      p[0] = 0x4f; p[1] = 0x7c; p[2] = 0xff; p[3] = in ? 0xff : 0;
    }
  }
  // Only the pointer is kept, so the table must outlive the context.
  ctx.assets = assets;
  ctx.capability = build_command_access_list();
  return ctx;
}

}  // namespace talvenor
