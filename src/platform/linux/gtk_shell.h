#pragma once
#include <filesystem>

#include "platform/shell.h"

namespace talvenor {
// True when `dri` (normally /dev/dri) holds a GPU render node (renderD*). Without one, OpenGL is Mesa's
// software renderer.
bool gpu_render_node_present(const std::filesystem::path& dri);

// The shell on GTK 3 + WebKitGTK 4.1. Runs the event loop on the calling thread; returns the exit code.
int run_gtk_shell(ShellConfig cfg);
}  // namespace talvenor
