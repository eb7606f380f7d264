// The process-wide platform facilities installed at start (real ones by main, fakes by tests).
#include <mutex>

#include "platform/notifications.h"
#include "platform/tray.h"

namespace talvenor {
namespace {
std::mutex g_mu;
std::shared_ptr<TrayBackend> g_tray;
std::shared_ptr<Notifier> g_notifier;
}  // namespace

void install_tray_backend(std::shared_ptr<TrayBackend> backend) {
  std::lock_guard lock(g_mu);
  g_tray = std::move(backend);
}
std::shared_ptr<TrayBackend> tray_backend() {
  std::lock_guard lock(g_mu);
  return g_tray;
}
void install_notifier(std::shared_ptr<Notifier> n) {
  std::lock_guard lock(g_mu);
  g_notifier = std::move(n);
}
std::shared_ptr<Notifier> notifier() {
  std::lock_guard lock(g_mu);
  return g_notifier;
}

}  // namespace talvenor
