#pragma once
#include <memory>

#include "platform/notifications.h"

namespace talvenor {
// Notifications through libnotify. Any thread but the main thread.
std::shared_ptr<Notifier> make_libnotify_notifier();
}  // namespace talvenor
