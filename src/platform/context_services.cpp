// The installed accessibility and screen sources: set once by the program (or a test), read from any thread.
#include <mutex>

#include "platform/accessibility.h"
#include "platform/screen.h"

namespace talvenor {
namespace {

struct Installed {
  std::mutex mu;
  std::shared_ptr<AccessibilitySource> accessibility;
  std::shared_ptr<ScreenSource> screen;
};

Installed& installed() {
  static Installed* i = new Installed;  // lives for the whole process: detached capture threads use it
  return *i;
}

}  // namespace

void install_accessibility_source(std::shared_ptr<AccessibilitySource> source) {
  std::lock_guard lock(installed().mu);
  installed().accessibility = std::move(source);
}
std::shared_ptr<AccessibilitySource> installed_accessibility_source() {
  std::lock_guard lock(installed().mu);
  return installed().accessibility;
}
void install_screen_source(std::shared_ptr<ScreenSource> source) {
  std::lock_guard lock(installed().mu);
  installed().screen = std::move(source);
}
std::shared_ptr<ScreenSource> installed_screen_source() {
  std::lock_guard lock(installed().mu);
  return installed().screen;
}

}  // namespace talvenor
