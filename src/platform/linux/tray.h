#pragma once
#include <memory>

#include "platform/tray.h"

namespace talvenor {
// The tray on libayatana-appindicator3 (StatusNotifierItem). Main thread.
std::shared_ptr<TrayBackend> make_appindicator_tray_backend();
}  // namespace talvenor
