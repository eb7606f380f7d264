#include <cstdio>
#include <cstdlib>

#include "capture/audio_devices.h"
#include "capture/mic_worker.h"
#include "config/asset_table.h"
#include "app/run.h"
#include "platform/linux/executable_path.h"
#include "platform/linux/gtk_shell.h"
#include "platform/linux/linux_updater.h"
#include "platform/linux/notifications.h"
#include "platform/linux/pulse_audio_input.h"
#include "platform/linux/x11_global_shortcuts.h"
#include "platform/linux/platform_services.h"
#include "platform/linux/proc_processes.h"
#include "platform/linux/tray.h"
#include "platform/linux/x11_errors.h"

int main(int argc, char** argv) {
  // Recorded before anything can replace the program file.
  (void)talvenor::recorded_executable_path();
  // Before anything opens an X display (the key state, the shortcuts, the shell).
  talvenor::init_xlib_threads();
  talvenor::install_linux_platform_services();
  talvenor::install_process_table(talvenor::make_proc_process_table());
  talvenor::install_tray_backend(talvenor::make_appindicator_tray_backend());
  talvenor::install_notifier(talvenor::make_libnotify_notifier());
  talvenor::Platform platform;
  platform.shell = talvenor::run_gtk_shell;
  platform.assets = &talvenor::embedded_asset_table();
  talvenor::set_audio_input_host(talvenor::make_pulse_audio_input());
  platform.mic_worker = [](auto ch, auto ms, auto au, auto slot) { talvenor::mic_stream_worker(ch, ms, au, slot); };
  platform.shortcuts = talvenor::make_x11_global_shortcuts;
  platform.key_state = talvenor::make_x11_key_state;
  platform.updater = talvenor::make_linux_updater;
  platform.updater_endpoints = talvenor::check_linux_update_endpoint;
  int code = talvenor::run(platform, argc, argv);
  // A download cut short by the end of the process leaves no partial file.
  talvenor::remove_partial_update_files();
  // End here, without running static destructors: threads that live until the process ends (the
  // microphone worker, the hit-test poll, the device watcher) must not see the shared objects destroyed.
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(code);
}
