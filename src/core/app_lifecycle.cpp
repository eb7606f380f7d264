#include "core/app_lifecycle.h"

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>

#include <fmt/format.h>

#include "config/app_config.h"
#include "config/build_info.h"
#include "core/core_state.h"
#include "core/instance_coordination.h"
#include "core/overlay_window.h"
#include "core/main_window_chrome.h"
#include "core/overlay_hit.h"
#include "core/notifications.h"
#include "core/setup_steps.h"
#include "core/tray.h"
#include "lib/log.h"
#include "lib/runtime.h"
#include "settings/app_state.h"
#include "settings/file_store.h"
#include "settings/file_writer.h"
#include "settings/sign_in.h"
#include "settings/text_util.h"
#include "settings/user_settings.h"
#include "settings/voice_settings.h"
#include "lib/app_paths.h"

namespace talvenor {

namespace {
// How long the exit waits for the saves still being written.
constexpr std::chrono::milliseconds kExitFileWait{20000};

std::mutex g_overlay_hook_mu;
std::function<void(AppHandle&, Window&)> g_overlay_scale_hook;
}  // namespace

SetupSteps& setup_steps() {
  static SetupSteps steps;
  return steps;
}

const std::vector<std::string>& server_secret_env_names() {
  static const std::vector<std::string> names = {
      "SUPABASE_JWT_SECRET",        "JWT_SECRET",      "SUPABASE_SERVICE_ROLE_KEY",      "OPENAI_API_KEY",
      "VITE_SUPABASE_JWT_SECRET", "VITE_JWT_SECRET", "VITE_SUPABASE_SERVICE_ROLE_KEY", "VITE_OPENAI_API_KEY"};
  return names;
}

void warn_server_secrets_in_env() {
  for (const auto& name : server_secret_env_names()) {
    const char* v = std::getenv(name.c_str());
    if (!v || !is_valid_utf8(v)) continue;
    log_err(fmt::format("[Talvenor] SECURITY: {} is set in the client environment. Remove it from .env — server "
                        "secrets belong only in Supabase Edge Function secrets.",
                        name));
  }
}

void load_env_file(const std::filesystem::path& path) {
  std::ifstream in(path);
  if (!in) return;
  std::string line;
  while (std::getline(in, line)) {
    std::string_view t = trim_unicode(line);
    if (t.empty() || t.front() == '#') continue;
    if (t.substr(0, 7) == "export ") t = trim_unicode(t.substr(7));
    auto eq = t.find('=');
    if (eq == std::string_view::npos) return;  // a malformed line ends the file
    std::string key(trim_unicode(t.substr(0, eq)));
    std::string_view value = trim_unicode(t.substr(eq + 1));
    bool key_ok = !key.empty() && !(key[0] >= '0' && key[0] <= '9');
    for (char c : key)
      if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '.'))
        key_ok = false;
    if (!key_ok) return;
    if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front()) {
      value = value.substr(1, value.size() - 2);
    } else if (auto hash = value.find(" #"); hash != std::string_view::npos) {
      value = trim_unicode(value.substr(0, hash));
    }
    ::setenv(key.c_str(), std::string(value).c_str(), 0);
  }
}

void load_dev_env_file() {
  // A development aid: the checkout's .env, read only by debug builds.
  if (!build::kDebug) return;
  load_env_file(std::filesystem::path(build::kSourceDir) / ".env");
}

void choose_microphone(const std::optional<std::string>& wanted, MicSelection& mic, MicDeviceChannel& devices) {
  const auto& resolve = setup_steps().resolve_input_device;
  std::optional<std::string> chosen = resolve ? resolve(wanted) : std::nullopt;
  {
    std::lock_guard lock(mic.mu);
    mic.device_id = chosen;
  }
  (void)devices.send(chosen);
}

void apply_startup_settings(AppHandle& app, const std::optional<json>& settings, MicSelection& mic,
                            MicDeviceChannel& devices) {
  if (!settings) {
    choose_microphone(std::nullopt, mic, devices);
    return;
  }
  const json empty = json::object();
  const json& s = settings->is_object() ? *settings : empty;
  auto boolean = [&](const char* key) -> std::optional<bool> {
    auto it = s.find(key);
    if (it == s.end() || !it->is_boolean()) return std::nullopt;
    return it->get<bool>();
  };
  if (auto tray = app.state<TraySettings>()) tray->minimize_to_tray.store(boolean("minimizeToTray").value_or(false));
  std::optional<std::string> wanted;
  if (auto it = s.find("micDeviceId"); it != s.end() && it->is_string()) wanted = it->get<std::string>();
  choose_microphone(wanted, mic, devices);
  hold_to_record_flag.store(boolean("holdToRecord").value_or(true));
  auto& cache = voice_settings_cache();
  if (auto v = boolean("indexRecentInteractions")) cache.index_recent_interactions.set(v);
  if (auto v = boolean("indexScratchpad")) cache.index_scratchpad.set(v);
}

void setup_app(AppHandle& app, std::shared_ptr<MicSelection> mic, std::shared_ptr<MicDeviceChannel> devices) {
  const SetupSteps& steps = setup_steps();
  auto run_step = [&app](const SetupSteps::AppStep& step) {
    if (step) step(app);
  };
  auto run_async = [&app](const SetupSteps::AppStep& step) {
    if (step) spawn([step, a = &app] { step(*a); });
  };

  // 1. The handle for threads outside the event loop.
  if (auto slot = app.state<AppHandleSlot>()) slot->set(&app);
  // 2. Toast identity.
  run_step(steps.register_app_user_model_id);
  // 3-5. Development environment, secret warnings, version line.
  load_dev_env_file();
  warn_server_secrets_in_env();
  std::string version = app.context().package.version.to_string();
  log_err(fmt::format("[Talvenor] package version {} | update client version {}", version, version));
  // The migration from older identifiers runs in `run` before the shell creates anything in the data
  // directory: it only imports into an empty directory.
  // 6-8. Update bookkeeping and the post-update check.
  run_step(steps.reconcile_release_info_seed);
  run_step(steps.apply_pending_post_update);
  run_step(steps.clear_stale_pending_post_update);
  run_step(steps.refresh_release_info_at_startup);
  run_async(steps.post_update_ack_check);
  run_step(steps.clear_orphan_update_session);
  // 9. The instance-coordination server.
  run_async(steps.flush_server_listener);
  // 10. The front end's purge signal.
  app.listen("connection-requests-purged", [](const json&) { flags::request_purge_generation.fetch_add(1); });
  // 12. Deep-link schemes.
  if (steps.register_deep_links) {
    if (auto r = steps.register_deep_links(app); !r) log_err("[Talvenor] deep-link register_all failed: " + r.error());
  }
  // 13. The active user's settings, or the default microphone.
  std::optional<json> settings;
  std::string user = current_active_user_id(app);
  if (!user.empty()) {
    auto loaded = load_user_settings(app, user);
    if (loaded.ok() && !loaded.value().is_null()) settings = std::move(loaded.value());
  }
  MicDeviceChannel fallback_channel;
  MicSelection fallback_mic;
  apply_startup_settings(app, settings, mic ? *mic : fallback_mic, devices ? *devices : fallback_channel);
  // 14. Tray (hidden).
  run_step(steps.build_tray);
  // 15. The main window.
  Window* main = app.window("main");
  Window* overlay = app.window("overlay");
  if (!main || !overlay) {
    log_err("[Talvenor] a window of the application configuration is missing");
    app.exit(101);
    return;
  }
  run_step(steps.install_main_window_chrome);
  run_step(steps.restore_windowed_chrome);
  // 16. The overlay: borderless, on top, click-through until the page reports its hit regions.
  overlay->set_decorations(false);
  overlay->set_always_on_top(true);
  overlay->set_ignore_cursor_events(true);
  run_step(steps.place_overlay);
  run_step(steps.refresh_overlay_poll_native);
  run_step(steps.start_overlay_hit_test);
  // 17. Start-up lines.
  log_out("✅ Talvenor initialized");
  log_out("   History: ENABLED");
  // 18. The device watcher.
  if (steps.spawn_device_watcher && !steps.spawn_device_watcher(app, mic, devices)) {
    log_err("[Talvenor] failed to start the device watcher");
    app.exit(101);
  }
}

void set_overlay_scale_hook(std::function<void(AppHandle&, Window&)> hook) {
  std::lock_guard lock(g_overlay_hook_mu);
  g_overlay_scale_hook = std::move(hook);
}

namespace {
std::mutex g_update_close_mu;
std::function<void(AppHandle&)> g_update_close;
}  // namespace

void set_update_close_handler(std::function<void(AppHandle&)> fn) {
  std::lock_guard lock(g_update_close_mu);
  g_update_close = std::move(fn);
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
        std::function<void(AppHandle&)> abort;
        {
          std::lock_guard lock(g_update_close_mu);
          abort = g_update_close;
        }
        if (abort) spawn_blocking([handle, abort] { abort(*handle); });
        ev.prevent_close = true;
        return;
      }
      auto tray = app.state<TraySettings>();
      if (tray && tray->minimize_to_tray.load()) {
        ev.prevent_close = true;
        Window* main = app.window("main");
        TrayIcon* icon = tray_icon(kTrayId);
        if (icon && icon->has_host()) {
          if (main) main->hide();
          icon->set_visible(true);
          log_out("[Tray] Main window hidden; hotkeys and overlay remain active.");
          return;
        }
        // No tray host shows the icon that would bring a hidden window back: the window goes to the
        // taskbar instead, where it stays reachable, and the program keeps running.
        if (main) main->minimize();
        log_out("[Tray] No tray host: main window minimized; hotkeys and overlay remain active.");
        return;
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
    case WindowEvent::Kind::PageGone:
      // The clickable places it listed went with it.
      forget_hit_regions(app);
      return;
    default:
      return;
  }
}

void on_exit_event(AppHandle&) {
  remove_instance_coordination_file();
  // The icon leaves the tray host while the event loop still runs.
  reset_tray();
  // What the pages saved is on disk before the process ends, or before a restart starts the new copy.
  if (!wait_for_file_jobs(kExitFileWait))
    log_err(fmt::format("[settings] saves still unwritten after {} s at exit", kExitFileWait.count() / 1000));
}

void remove_instance_coordination_file() {
  auto path = app_data_file(kInstanceCoordinationFile);
  if (!path) return;
  // Only this process's own record: a newer copy that has published its port since keeps its record.
  auto text = read_text_file(path.value());
  if (!text || !text.value()) return;
  auto record = parse_instance_coordination(*text.value());
  if (!record || record->pid != static_cast<std::uint32_t>(::getpid())) return;
  std::error_code ec;
  std::filesystem::remove(path.value(), ec);
}

}  // namespace talvenor
