#pragma once
// The local server that hands the update manifest to the updater: every request on a loopback port gets
// the manifest, one connection at a time, for a limited time.
#include <cstdint>
#include <functional>
#include <string>

#include "lib/result.h"

namespace talvenor {

struct ManifestListener {
  int fd = -1;
  std::uint16_t port = 0;
};
// Binds 127.0.0.1 on a port the system chooses and reads the port back.
Result<ManifestListener> bind_manifest_listener();

// Blocking: calls `ready`, then answers every connection with the body until its lifetime has passed or
// an accept fails; then closes the listener.
void manifest_server_task(int listener_fd, std::string body, std::function<void()> ready);

}  // namespace talvenor
