#pragma once
namespace talvenor {
// Installs the Linux keyboard synthesizer, clipboard and foreground-window reader as the program's facilities.
void install_linux_platform_services();
}  // namespace talvenor
