#pragma once
#include <memory>
#include <optional>
#include <string>

namespace talvenor {

// The window that has the keyboard focus in the desktop session, as the window system reports it.
struct ForegroundWindow {
  std::string title;     // the window title (UTF-8), empty when it has none
  std::string app_name;  // the program's name: the executable's file name without extension, else the window class
  std::string exe_path;  // the executable's full path, empty when unknown
  long pid = -1;         // the owning process, -1 when unknown
  bool is_self = false;  // the window belongs to this process
  std::string window_class;  // the class part of WM_CLASS (e.g. "Thunderbird"), empty when unset
};

// Platform facility: reads the active window. Implementations must be callable from any thread.
struct ForegroundSource {
  virtual ~ForegroundSource() = default;
  virtual std::optional<ForegroundWindow> foreground() = 0;  // nullopt: no active window
};

// Wiring: the program installs the real source at start-up, tests install fakes.
void install_foreground_source(std::shared_ptr<ForegroundSource> source);
// The installed source, or null.
std::shared_ptr<ForegroundSource> installed_foreground_source();

}  // namespace talvenor
