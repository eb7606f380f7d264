#pragma once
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
};

// Platform facility: reads the active window. Implementations must be callable from any thread.
struct ForegroundSource {
  virtual ~ForegroundSource() = default;
  virtual std::optional<ForegroundWindow> foreground() = 0;  // nullopt: no active window
};

}  // namespace talvenor
