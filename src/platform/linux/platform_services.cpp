#include "platform/linux/platform_services.h"

#include "platform/linux/ewmh_foreground.h"
#include "platform/linux/gtk_clipboard.h"
#include "platform/linux/x11_screen.h"
#include "platform/linux/xtest_keyboard.h"

namespace talvenor {

void install_linux_platform_services() {
  install_keyboard_factory([] { return create_xtest_keyboard(); });
  install_clipboard(make_gtk_clipboard());
  install_foreground_source(make_ewmh_foreground_source());
  // The AT-SPI source is not installed yet: libatspi shares its bus connection with GTK's accessibility
  // bridge in this process and its reads deadlock against the main loop. Until it reads over a connection
  // of its own, context capture falls back to the PRIMARY selection and the clipboard copy.
  install_screen_source(make_x11_screen_source());
}

}  // namespace talvenor
