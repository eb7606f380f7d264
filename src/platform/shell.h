#pragma once
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "commands/command.h"
#include "config/app_config.h"
#include "lib/state_registry.h"
#include "platform/app.h"

namespace talvenor {

// What `run` hands to the desktop shell: the compiled context, the state registry, the command
// dispatcher and the hooks of the application core.
struct ShellConfig {
  std::shared_ptr<AppContext> context;
  std::shared_ptr<StateRegistry> states;
  std::function<bool(CommandCall&)> dispatch;           // false: not a command
  std::function<void(AppHandle&)> setup;                // runs once when the loop starts
  std::function<void(AppHandle&, WindowEvent&)> on_window_event;
  std::function<void(AppHandle&)> on_exit;              // the exit event
  std::vector<std::string> argv;                        // the program's own command line
  bool automation = false;                              // allow WebDriver automation (tests only)
  json page_backend;                                    // {url, anonKey} for the pages, or null
};

// Builds the shell and runs its event loop on the calling (main) thread. Returns the exit code that was
// asked for; a restart has already started the new process by then.
using ShellRunner = int (*)(ShellConfig);

// The script that every page of our windows gets before its own scripts: window.__TALVENOR__ with
// invoke(name, args) and listen(event, handler), and the hook that native events arrive through.
// `backend` ({url, anonKey} or null) becomes window.__TALVENOR_BACKEND__. `key` goes with every message the
// script posts: the script runs in the top frame only, so a message without the key comes from a frame
// inside the page (another site's), never from the page itself.
std::string bridge_script(const std::string& window_label, const json& backend = nullptr, const std::string& key = {});

}  // namespace talvenor
