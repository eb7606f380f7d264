#include "platform/linux/platform_services.h"

#include "platform/linux/atspi_accessibility.h"
#include "platform/linux/ewmh_foreground.h"
#include "platform/linux/gtk_clipboard.h"
#include "platform/linux/x11_screen.h"
#include "platform/linux/xtest_keyboard.h"

namespace talvenor {

void install_linux_platform_services() {
  install_keyboard_factory([] { return create_xtest_keyboard(); });
  install_clipboard(make_gtk_clipboard());
  install_foreground_source(make_ewmh_foreground_source());
  // Reads over a private connection to the accessibility bus, never waiting on the GTK main loop.
  install_accessibility_source(make_atspi_accessibility_source());
  install_screen_source(make_x11_screen_source());
}

}  // namespace talvenor
