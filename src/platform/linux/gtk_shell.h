#pragma once
#include "platform/shell.h"

namespace talvenor {
// The shell on GTK 3 + WebKitGTK 4.1. Runs the event loop on the calling thread; returns the exit code.
int run_gtk_shell(ShellConfig cfg);
}  // namespace talvenor
