#include "platform/linux/platform_services.h"

#include "platform/linux/ewmh_foreground.h"
#include "platform/linux/gtk_clipboard.h"
#include "platform/linux/xtest_keyboard.h"

namespace talvenor {

void install_linux_platform_services() {
  install_keyboard_factory([] { return create_xtest_keyboard(); });
  install_clipboard(make_gtk_clipboard());
  install_foreground_source(make_ewmh_foreground_source());
}

}  // namespace talvenor
