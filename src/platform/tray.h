#pragma once
// The notification-area (tray) icon with its menu. Interfaces and plain data only; the Linux
// implementation lives in platform/linux/tray.cpp, the test double in tests/fakes/fake_tray.h.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "lib/result.h"
#include "platform/app.h"

namespace talvenor {

struct TrayMenuItem {
  std::string id;
  std::string text;
  bool enabled = true;
};

struct TrayIconConfig {
  std::string id;
  std::string tooltip;
  IconImage image;
  std::vector<TrayMenuItem> items;
  // The item a secondary activation (middle click on hosts that offer it) stands for; empty: none.
  std::string secondary_item;
};

// Mouse events on the icon itself (hosts that report them).
struct TrayIconEvent {
  enum class Kind { Click, DoubleClick, Enter, Move, Leave };
  enum class Button { Left, Right, Middle };
  enum class State { Down, Up };
  Kind kind = Kind::Click;
  Button button = Button::Left;
  State state = State::Up;
};

// Where building the tray failed.
struct TrayBuildError {
  enum class Stage { MenuItem, Menu, Icon };
  Stage stage;
  std::string text;
};

// One icon. Main thread only.
struct TrayIcon {
  virtual ~TrayIcon() = default;
  virtual std::string id() const = 0;
  virtual void set_visible(bool visible) = 0;
  virtual bool is_visible() const = 0;
  // True while a tray host on the desktop shows our icons; without one a visible icon is not on screen.
  virtual bool has_host() const = 0;
};

struct TrayHandlers {
  std::function<void(std::string_view item_id)> on_menu;   // main thread
  std::function<void(const TrayIconEvent&)> on_icon;        // main thread
};

struct TrayBackend {
  virtual ~TrayBackend() = default;
  // Reads and decodes an image file (PNG or ICO); nullopt when missing, unreadable or not an image.
  virtual std::optional<IconImage> load_image(const std::string& path) = 0;
  // Builds the icon; it starts visible, as on every platform, until told otherwise.
  virtual std::variant<std::unique_ptr<TrayIcon>, TrayBuildError> create(const TrayIconConfig& config,
                                                                          TrayHandlers handlers) = 0;
  // False where the host reports no clicks on the icon itself (only menu activations): the menu then
  // has to carry what a left click does.
  virtual bool reports_icon_clicks() const = 0;
};

// The process's tray facility, installed by main (the real one) or by tests (a fake). Null: none.
void install_tray_backend(std::shared_ptr<TrayBackend> backend);
std::shared_ptr<TrayBackend> tray_backend();

}  // namespace talvenor
