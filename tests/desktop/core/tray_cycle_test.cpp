// The close, hide, restore and quit cycle with the real shell, the real tray and a tray host stand-in.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <future>

#include "commands/dispatcher.h"
#include "config/app_config.h"
#include "core/app_lifecycle.h"
#include "core/core_state.h"
#include "core/tray.h"
#include "core/window_setup.h"
#include "desktop/core/standin_process.h"
#include "app/run.h"
#include "platform/linux/gtk_shell.h"
#include "platform/linux/tray.h"

namespace talvenor {
namespace {

using namespace std::chrono_literals;
using testing::StandinProcess;

// Runs `fn` on the main thread and waits for its answer.
template <class T>
T on_main(AppHandle& app, std::function<T()> fn) {
  auto p = std::make_shared<std::promise<T>>();
  auto f = p->get_future();
  app.run_on_main([p, fn] { p->set_value(fn()); });
  if (f.wait_for(5s) != std::future_status::ready) return T{};
  return f.get();
}

// Polls `cond` until it holds or the time is up.
bool eventually(const std::function<bool()>& cond, std::chrono::milliseconds limit = 5000ms) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(50ms);
  }
  return cond();
}

std::string shell(const std::string& cmd) {
  std::string out;
  if (FILE* p = popen(cmd.c_str(), "r")) {
    char buf[256];
    while (fgets(buf, sizeof buf, p)) out += buf;
    pclose(p);
  }
  while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
  return out;
}

struct Snapshot {
  bool main_visible = false, icon_exists = false, icon_visible = false, host = false;
  int width = 0, height = 0;
};

Snapshot snapshot(AppHandle& app) {
  return on_main<Snapshot>(app, [&app] {
    Snapshot s;
    if (Window* m = app.window("main")) {
      s.main_visible = m->is_visible();
      auto r = m->inner_rect();
      s.width = r.width;
      s.height = r.height;
    }
    if (TrayIcon* t = tray_icon(kTrayId)) {
      s.icon_exists = true;
      s.icon_visible = t->is_visible();
      s.host = t->has_host();
    }
    return s;
  });
}

TEST(TrayCycle, CloseHidesToTheTrayRestoreBringsBackQuitEndsWithZero) {
  StandinProcess watcher({"/usr/bin/python3", std::string(TALVENOR_SOURCE_DIR) + "/tests/dbus/sni_watcher.py"});
  ASSERT_FALSE(watcher.wait_for({"\"ready\""}, 5s).empty());
  install_tray_backend(make_appindicator_tray_backend());
  install_window_setup_steps(setup_steps());

  SharedStates shared;
  auto states = std::make_shared<StateRegistry>();
  register_managed_states(*states, shared, "inst-desktop");
  std::promise<AppHandle*> ready;
  std::atomic<bool> exit_ran{false};
  ShellConfig cfg;
  cfg.context = std::make_shared<AppContext>(build_app_context(nullptr));
  cfg.states = states;
  cfg.dispatch = [](CommandCall& call) { return dispatch_ipc_command(call); };
  cfg.setup = [&](AppHandle& app) {
    setup_app(app, shared.mic_selection, shared.mic_channel);
    app.state<TraySettings>()->minimize_to_tray = true;
    ready.set_value(&app);
  };
  cfg.on_window_event = [](AppHandle& app, WindowEvent& ev) { on_window_event(app, ev); };
  cfg.on_exit = [&](AppHandle& app) {
    exit_ran = true;
    on_exit_event(app);
  };

  std::thread driver([&] {
    AppHandle& app = *ready.get_future().get();
    auto give_up = [&](const char* why) {
      ADD_FAILURE() << why;
      app.exit(1);
    };
    // Built hidden; the tray host stand-in has the item.
    if (watcher.wait_for({"\"registered\"", "talvenor"}, 5s).empty()) return give_up("no item registered");
    if (!eventually([&] { auto s = snapshot(app); return s.icon_exists && s.host && !s.icon_visible; }))
      return give_up("the icon is not built hidden with a host");
    // The window is on screen.
    // A search that meets a window going away ends with an X error; search again until one answers.
    std::string id;
    for (int i = 0; i < 100 && id.empty(); ++i) {
      id = shell("xdotool search --onlyvisible --name '^Talvenor$' 2>/dev/null | head -1");
      if (id.empty()) std::this_thread::sleep_for(200ms);
    }
    if (id.empty()) return give_up("main window not on screen");

    // Never smaller than 864 x 540, never off 1.6.
    shell("xdotool windowsize " + id + " 500 300");
    std::this_thread::sleep_for(500ms);
    Snapshot small = snapshot(app);
    EXPECT_GE(small.width, 864);
    EXPECT_GE(small.height, 540);
    shell("xdotool windowsize " + id + " 1400 700");
    std::this_thread::sleep_for(500ms);
    Snapshot wide = snapshot(app);
    EXPECT_NEAR(static_cast<double>(wide.width) / wide.height, 1.6, 0.01) << wide.width << "x" << wide.height;

    // The user closes the window through the window manager: hidden, the icon shows.
    watcher.clear();
    shell("xdotool windowactivate --sync " + id + " key --clearmodifiers alt+F4");
    if (!eventually([&] { auto s = snapshot(app); return !s.main_visible && s.icon_visible; }))
      return give_up("closing did not hide to the tray");
    EXPECT_FALSE(watcher.wait_for({"NewStatus", "Active"}, 5s).empty());

    // The tray's restore entry brings the window back and hides the icon.
    bool restored = false;
    for (int i = 0; i < 5 && !restored; ++i) {
      watcher.send("click Show Talvenor");
      restored = eventually([&] { auto s = snapshot(app); return s.main_visible && !s.icon_visible; }, 2000ms);
    }
    if (!restored) return give_up("the restore entry did not bring the window back");

    // "Quit Talvenor" ends the loop with 0.
    for (int i = 0; i < 5; ++i) {
      watcher.send("click Quit Talvenor");
      if (eventually([&] { return exit_ran.load(); }, 2000ms)) break;
    }
  });

  int code = run_gtk_shell(std::move(cfg));
  driver.join();
  EXPECT_EQ(code, 0);
  EXPECT_TRUE(exit_ran.load());
  install_tray_backend(nullptr);
}

}  // namespace
}  // namespace talvenor
