#pragma once
// A test double of the tray: records the icon's configuration and visibility; tests fire its menu and
// icon events by hand.
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/tray.h"

namespace talvenor::testing {

struct FakeTrayIcon : TrayIcon {
  TrayIconConfig config;
  TrayHandlers handlers;
  bool visible = true;
  bool host = true;
  std::vector<bool> visibility_changes;
  std::string id() const override { return config.id; }
  void set_visible(bool v) override {
    visible = v;
    visibility_changes.push_back(v);
  }
  bool is_visible() const override { return visible; }
  bool has_host() const override { return host; }
};

struct FakeTrayBackend : TrayBackend {
  std::map<std::string, IconImage> files;  // readable image files by path
  std::vector<std::string> tried;          // paths asked for, in order
  bool icon_clicks = false;
  bool host = true;
  std::optional<TrayBuildError> error;
  FakeTrayIcon* last = nullptr;  // owned by the core once built

  std::optional<IconImage> load_image(const std::string& path) override {
    tried.push_back(path);
    auto it = files.find(path);
    if (it == files.end()) return std::nullopt;
    return it->second;
  }
  std::variant<std::unique_ptr<TrayIcon>, TrayBuildError> create(const TrayIconConfig& cfg,
                                                                  TrayHandlers handlers) override {
    if (error) return *error;
    auto icon = std::make_unique<FakeTrayIcon>();
    icon->config = cfg;
    icon->handlers = std::move(handlers);
    icon->host = host;
    last = icon.get();
    return std::unique_ptr<TrayIcon>(std::move(icon));
  }
  bool reports_icon_clicks() const override { return icon_clicks; }
};

}  // namespace talvenor::testing
