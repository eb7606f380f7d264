#pragma once
// Windows that show a page of another site (a sign-in provider's page). Such a window gets no command
// bridge and no events, keeps its browsing data apart from the application's pages, and loads only
// what its navigation handler allows. A shell that can build them implements `ExternalWindowHost`
// beside `AppHandle`.
#include <functional>
#include <string>

#include "lib/result.h"
#include "platform/app.h"

namespace talvenor {

struct ExternalWindowOptions {
  std::string label;
  std::string url;
  std::string title;
  int width = 0, height = 0;          // inner size, logical pixels
  int min_width = 0, min_height = 0;  // logical pixels
  std::string parent;                 // label of the owner window; "" or a missing window: none
  // Called on the main thread with every address the window is about to load, its first page
  // included; false cancels the load.
  std::function<bool(const std::string& url)> on_navigation;
  // Called on the main thread with the window's events (Destroyed when it is gone, however it went).
  std::function<void(const WindowEvent& event)> on_event;
};

struct ExternalWindowHost {
  virtual ~ExternalWindowHost() = default;
  // Builds and shows the window (found afterwards through `AppHandle::window(label)`); the platform's
  // error text on failure. Main thread.
  virtual Result<void> open_external_window(const ExternalWindowOptions& opts) = 0;
};

// The host behind `app`, or null when the shell cannot show outside pages.
inline ExternalWindowHost* external_window_host(AppHandle& app) { return dynamic_cast<ExternalWindowHost*>(&app); }

}  // namespace talvenor
