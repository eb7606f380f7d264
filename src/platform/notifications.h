#pragma once
// Desktop notifications. Interfaces and plain data only; the Linux implementation (libnotify) is in
// platform/linux/notifications.cpp, the test double in tests/fakes/fake_notifier.h.
#include <memory>
#include <string>
#include <vector>

#include "lib/result.h"

namespace talvenor {

struct DesktopNotification {
  std::string app_name;       // the identity the desktop shows
  std::string desktop_entry;  // the desktop entry's name without ".desktop"
  std::string summary;        // plain text
  std::string body;           // as the server shall receive it (markup already escaped if it has markup)
  bool persistent = false;    // stays until the user dismisses it
  std::string sound_name;     // freedesktop sound name; empty: the server's default
};

struct Notifier {
  virtual ~Notifier() = default;
  // The notification server's capabilities ("body", "body-markup", ...); empty when there is none.
  // Blocks for a D-Bus round trip: never call on the main thread.
  virtual std::vector<std::string> server_capabilities() = 0;
  // Shows the notification; the server's error text on failure. Blocks for a D-Bus round trip (up to
  // the bus timeout when the server hangs): never call on the main thread.
  virtual Result<void> show(const DesktopNotification& n) = 0;
};

void install_notifier(std::shared_ptr<Notifier> notifier);
std::shared_ptr<Notifier> notifier();

}  // namespace talvenor
