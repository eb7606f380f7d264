#include "core/app_lifecycle.h"

#include <filesystem>
#include <mutex>

#include <fmt/format.h>

#include "core/core_state.h"
#include "core/main_window_chrome.h"
#include "core/notifications.h"
#include "core/tray.h"
#include "lib/log.h"
#include "lib/runtime.h"
#include "updates/app_paths.h"
#include "updates/update_flow.h"

namespace talvenor {

void enforce_single_launch(const std::vector<std::string>&) {
  // Older copies are left running for now: see the README's list of what Talvenor does not do yet.
}

namespace {
std::mutex g_overlay_hook_mu;
std::function<void(AppHandle&, Window&)> g_overlay_scale_hook;

// Steps of the setup hook owned by the window and tray code, each one call in `setup_app`.
void register_desktop_identity() { register_app_user_model_id(); }

void register_deep_links() {
  auto r = register_deep_link_schemes();
  if (!r) log_err(fmt::format("[Talvenor] deep-link register_all failed: {}", r.error()));
}
}  // namespace

void setup_app(AppHandle& app, std::shared_ptr<MicSelection>, std::shared_ptr<MicDeviceChannel>) {
  if (auto slot = app.state<AppHandleSlot>()) slot->set(&app);
  // Step 2: the identity notifications are shown under.
  register_desktop_identity();
  app.listen("connection-requests-purged", [](const json&) { flags::request_purge_generation.fetch_add(1); });
  // Step 12: the deep-link scheme.
  register_deep_links();
  // Step 14: the tray, hidden.
  build_tray(app);
  // Step 15: the main window's chrome (its event handler is `on_window_event`).
  prepare_main_window(app);
  log_out("✅ Talvenor initialized");
}

void set_overlay_scale_hook(std::function<void(AppHandle&, Window&)> hook) {
  std::lock_guard lock(g_overlay_hook_mu);
  g_overlay_scale_hook = std::move(hook);
}

void on_window_event(AppHandle& app, WindowEvent& ev) {
  if (ev.label == "main") on_main_window_event(app, ev);
  else if (ev.label == "overlay") on_overlay_window_event(app, ev);
}

void on_main_window_event(AppHandle& app, WindowEvent& ev) {
  switch (ev.kind) {
    case WindowEvent::Kind::CloseRequested: {
      if (flags::update_flow_active.load()) {
        // The window stays; the update is stopped instead.
        flags::update_abort_requested.store(true);
        AppHandle* handle = &app;
        spawn([handle] { abort_update_on_close(*handle); });
        ev.prevent_close = true;
        return;
      }
      auto tray = app.state<TraySettings>();
      if (tray && tray->minimize_to_tray.load()) {
        // Hidden only where a tray host shows the icon that brings it back; otherwise the window would
        // be out of reach, so the close goes on as with minimize-to-tray off.
        TrayIcon* icon = tray_icon(kTrayId);
        if (icon && icon->has_host()) {
          ev.prevent_close = true;
          if (Window* main = app.window("main")) main->hide();
          icon->set_visible(true);
          log_out("[Tray] Main window hidden; hotkeys and overlay remain active.");
          return;
        }
      }
      if (Window* overlay = app.window("overlay")) overlay->close();
      return;
    }
    case WindowEvent::Kind::Destroyed:
      if (Window* overlay = app.window("overlay")) overlay->close();
      return;
    case WindowEvent::Kind::ScaleChanged:
      if (Window* main = app.window("main")) update_main_window_min_size(*main);
      return;
    default:
      return;
  }
}

void on_overlay_window_event(AppHandle& app, WindowEvent& ev) {
  switch (ev.kind) {
    case WindowEvent::Kind::CloseRequested:
      if (Window* main = app.window("main")) main->close();
      app.exit(0);
      return;
    case WindowEvent::Kind::ScaleChanged: {
      std::function<void(AppHandle&, Window&)> hook;
      {
        std::lock_guard lock(g_overlay_hook_mu);
        hook = g_overlay_scale_hook;
      }
      if (Window* overlay = app.window("overlay"); overlay && hook) hook(app, *overlay);
      return;
    }
    default:
      return;
  }
}

void on_exit_event(AppHandle&) {
  remove_instance_coordination_file();
  // The icon leaves the tray host while the event loop still runs.
  reset_tray();
}

void remove_instance_coordination_file() {
  auto path = app_data_file("instance-coordination.json");
  if (!path) return;
  std::error_code ec;
  std::filesystem::remove(path.value(), ec);
}

}  // namespace talvenor
