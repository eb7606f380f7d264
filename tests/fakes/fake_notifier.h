#pragma once
// A test double of the notification service: records what would be shown.
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/notifications.h"

namespace talvenor::testing {

struct FakeNotifier : Notifier {
  std::vector<std::string> caps{"body"};
  std::optional<std::string> refuse;  // the server's error text, when it refuses
  std::vector<std::string> server_capabilities() override { return caps; }
  Result<void> show(const DesktopNotification& n) override {
    std::lock_guard lock(mu);
    if (refuse) return fail(*refuse);
    shown.push_back(n);
    return {};
  }
  std::vector<DesktopNotification> notes() {
    std::lock_guard lock(mu);
    return shown;
  }
  std::mutex mu;
  std::vector<DesktopNotification> shown;
};

}  // namespace talvenor::testing
