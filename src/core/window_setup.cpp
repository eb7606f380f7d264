#include "core/window_setup.h"

#include "core/main_window_chrome.h"
#include "core/notifications.h"
#include "core/tray.h"
#include "platform/app.h"

namespace talvenor {

void install_window_setup_steps(SetupSteps& steps) {
  steps.register_app_user_model_id = [](AppHandle&) { register_app_user_model_id(); };
  steps.register_deep_links = [](AppHandle&) { return register_deep_link_schemes(); };
  steps.build_tray = [](AppHandle& app) { build_tray(app); };
  steps.install_main_window_chrome = [](AppHandle& app) {
    if (Window* main = app.window("main")) {
      install_main_window_chrome(*main);
      // Built hidden: shown once the page has drawn (the main_window_ready command), or after a while.
      if (!main->is_visible()) schedule_main_window_reveal(app);
    }
  };
  steps.restore_windowed_chrome = [](AppHandle& app) {
    if (Window* main = app.window("main")) restore_windowed_chrome(*main);
  };
}

}  // namespace talvenor
