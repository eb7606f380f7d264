/*
 * Picks an icon image, gives it to the open windows and creates a hidden tray icon whose callbacks
 * lead back into this code. A left click or the show item ends in restore_main_from_tray, while
 * the quit item closes the overlay and exits. The icon lives in one static slot, which stays empty
 * until build_tray succeeds, so lookups can yield null.
 */
#include "core/tray.h"

#include <memory>

#include <fmt/format.h>

#include "config/app_config.h"
#include "config/build_info.h"
#include "lib/log.h"

namespace talvenor {
namespace {
std::unique_ptr<TrayIcon>& the_tray() {
  static std::unique_ptr<TrayIcon> tray;
  return tray;
}
}  // namespace

// The order is the preference, since build_tray stops at the first image that loads. With no
// icon.ico but a good 32x32.png, the two later names are not tried.
std::vector<std::string> tray_icon_candidates() {
  std::vector<std::string> out;
  for (const char* name : {"icon.ico", "32x32.png", "128x128.png", "icon.png"})
    out.push_back(fmt::format("{}/icons/{}", build::kSourceDir, name));
  return out;
}

TrayIcon* tray_icon(std::string_view id) {
  auto& t = the_tray();
  return t && t->id() == id ? t.get() : nullptr;
}

void reset_tray() { the_tray().reset(); }

void build_tray(AppHandle& app) {
  auto backend = tray_backend();
  if (!backend) return;

  // 1. The image: the first usable candidate, else the default window icon.
  IconImage image;
  for (const auto& path : tray_icon_candidates()) {
    if (auto img = backend->load_image(path); img && !img->empty()) {
      image = std::move(*img);
      break;
    }
  }
  // The fallback is taken as 32 by 32 pixels at 4 bytes each, so a buffer under 4096 bytes is left
  // out. Without an image there is no tray, and the windows keep their icons.
  if (image.empty()) {
    const auto& rgba = app.context().default_icon_rgba;
    if (rgba.size() >= 32 * 32 * 4) image = IconImage{32, 32, rgba};
  }
  if (image.empty()) return;

  // 2. Every open window gets it as its icon.
  for (const auto& label : app.window_labels())
    if (Window* w = app.window(label)) w->set_icon(image);

  // 3-5. Menu and icon.
  TrayIconConfig cfg;
  cfg.id = kTrayId;
  cfg.tooltip = kTrayTooltip;
  cfg.image = image;
  if (!backend->reports_icon_clicks()) {
    cfg.items.push_back(TrayMenuItem{kTrayShowItem, "Show Talvenor", true});
    cfg.secondary_item = kTrayShowItem;
  }
  cfg.items.push_back(TrayMenuItem{kTrayQuitItem, "Quit Talvenor", true});
  // The handlers keep the address of `app`, so it must outlive the tray icon that calls them.
  AppHandle* handle = &app;
  TrayHandlers handlers{[handle](std::string_view id) { on_tray_menu_event(*handle, id); },
                        [handle](const TrayIconEvent& ev) { on_tray_icon_event(*handle, ev); }};
  auto built = backend->create(cfg, std::move(handlers));
  if (auto* err = std::get_if<TrayBuildError>(&built)) {
    if (err->stage == TrayBuildError::Stage::MenuItem) log_err(fmt::format("[Tray] menu item failed: {}", err->text));
    if (err->stage == TrayBuildError::Stage::Menu) log_err(fmt::format("[Tray] menu failed: {}", err->text));
    return;
  }
  // Stored only after creation succeeded, so tray_icon never hands out a half-built icon.
  the_tray() = std::move(std::get<std::unique_ptr<TrayIcon>>(built));
  // 6. Hidden until the main window goes to the tray.
  the_tray()->set_visible(false);
}

void restore_main_from_tray(AppHandle& app) {
  if (Window* main = app.window("main")) {
    main->unminimize();
    main->show();
    main->set_focus();
  }
  if (TrayIcon* icon = tray_icon(kTrayId)) icon->set_visible(false);
}

// A click reports a press and a release; acting on the release alone restores the window once per
// click.
void on_tray_icon_event(AppHandle& app, const TrayIconEvent& ev) {
  if (ev.kind != TrayIconEvent::Kind::Click || ev.button != TrayIconEvent::Button::Left ||
      ev.state != TrayIconEvent::State::Up)
    return;
  restore_main_from_tray(app);
}

void on_tray_menu_event(AppHandle& app, std::string_view item_id) {
  if (item_id == kTrayShowItem) {
    restore_main_from_tray(app);
    return;
  }
  if (item_id != kTrayQuitItem) return;
  if (Window* overlay = app.window("overlay")) overlay->close();
  app.exit(0);
}

}  // namespace talvenor
