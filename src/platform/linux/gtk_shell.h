#pragma once
#include <filesystem>
#include <utility>
#include <vector>

#include "platform/shell.h"

namespace talvenor {
// True when `dri` (normally /dev/dri) holds a GPU render node (renderD*). Without one, OpenGL is Mesa's
// software renderer.
bool gpu_render_node_present(const std::filesystem::path& dri);

// How the pages are painted, chosen once at start-up from whether there is a GPU.
struct PaintingSetup {
  // Accelerated compositing in every web view (WebKit's default). When false, only transparent windows
  // keep it; the others get the hardware-acceleration policy NEVER, and their pages are told that
  // backdrop-filter is not drawn (window.__TALVENOR_PAINTING__.backdropFilter === false).
  bool compositing = true;
  // Set in the environment before GTK and WebKit start (the web processes inherit it), each without
  // overwriting a value the user has set.
  std::vector<std::pair<const char*, const char*>> environment;
};
PaintingSetup painting_setup(bool gpu_render_node);

// The shell on GTK 3 + WebKitGTK 4.1. Runs the event loop on the calling thread; returns the exit code.
int run_gtk_shell(ShellConfig cfg);
}  // namespace talvenor
