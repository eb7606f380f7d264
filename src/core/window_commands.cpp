// Commands of the main window's chrome and of launch at log-on.
#include <set>
#include <span>
#include <vector>

#include "commands/dispatcher.h"
#include "core/launch_on_startup.h"
#include "core/main_window_chrome.h"
#include "core/tray.h"
#include "lib/log.h"

namespace talvenor {
namespace {

constexpr const char* kRecoverScript =
    "try { window.location.replace(window.location.origin + '/'); } catch (e) { "
    "console.error('[recover_main_webview]', e); }";

Reply ensure_windowed_chrome(Invocation& in) {
  if (Window* main = in.app().window("main")) restore_windowed_chrome(*main);
  return Reply::null();
}

Reply focus_main_window(Invocation& in) {
  Window* w = main_or_first_window(in.app());
  if (!w) return Reply::failure("Main window not found");
  w->unminimize();
  w->show();
  w->set_focus();
  return Reply::null();
}

// The page has drawn its first screen: the main window, built hidden, is shown now (only the first time).
Reply main_window_ready(Invocation& in) {
  reveal_main_window_once(in.app());
  return Reply::null();
}

// Whether the desktop shows tray icons; without one, minimize-to-tray minimizes to the taskbar.
Reply tray_host_available(Invocation&) {
  TrayIcon* icon = tray_icon(kTrayId);
  return Reply::of(icon != nullptr && icon->has_host());
}

Reply recover_main_webview(Invocation& in) {
  Window* main = in.app().window("main");
  if (!main) return Reply::failure("Main window not found");
  auto ran = main->eval_script(kRecoverScript);
  if (!ran) return Reply::failure(ran.error());
  (void)focus_main_window(in);
  return Reply::null();
}

Reply get_launch_on_startup_cmd(Invocation& in) {
  auto paths = autostart_paths();
  if (!paths) return Reply::failure(paths.error());
  // From the first question on, the main window hears of every change in the autostart folder (the
  // desktop's start-up settings write there) and asks again then.
  static std::set<AppHandle*> watching;
  if (watching.insert(&in.app()).second) {
    AppHandle* app = &in.app();
    if (!app->watch_folder(paths.value().dir, [app] { app->emit_to("main", "launch-on-startup-changed", nullptr); }))
      log_err("[Talvenor] the autostart folder cannot be watched; the setting is read when the window gets the focus");
  }
  return Reply::from(get_launch_on_startup(paths.value()));
}

Reply set_launch_on_startup_cmd(Invocation& in) {
  bool enabled = false;
  if (!in.boolean("enabled", enabled)) return in.failure();
  auto paths = autostart_paths();
  if (!paths) return Reply::failure(paths.error());
  return Reply::from(set_launch_on_startup(paths.value(), enabled));
}

const std::vector<CommandEntry> kCommands = {
    {"ensure_windowed_chrome", CommandKind::Sync, ensure_windowed_chrome},
    {"focus_main_window", CommandKind::Sync, focus_main_window},
    {"recover_main_webview", CommandKind::Sync, recover_main_webview},
    {"main_window_ready", CommandKind::Sync, main_window_ready},
    {"tray_host_available", CommandKind::Sync, tray_host_available},
    {"get_launch_on_startup", CommandKind::Sync, get_launch_on_startup_cmd},
    {"set_launch_on_startup", CommandKind::Sync, set_launch_on_startup_cmd},
};

}  // namespace

std::span<const CommandEntry> window_commands() { return kCommands; }

}  // namespace talvenor
