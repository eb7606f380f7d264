/*
 * Starts the program on Linux: installs the platform services first, then hands run() a Platform
 * filled with the GTK shell, the embedded assets and the X11 factories.
 */
#include "config/asset_table.h"
#include "lib/run.h"
#include "platform/linux/gtk_shell.h"
#include "platform/linux/x11_global_shortcuts.h"
#include "platform/linux/platform_services.h"

int main(int argc, char** argv) {
  talvenor::install_linux_platform_services();
  talvenor::Platform platform;
  platform.shell = talvenor::run_gtk_shell;
  platform.assets = &talvenor::embedded_asset_table();
  platform.shortcuts = talvenor::make_x11_global_shortcuts;
  platform.key_state = talvenor::make_x11_key_state;
  return talvenor::run(platform, argc, argv);
}
