/*
 * Serves one fixed JSON body over plain HTTP on the loopback interface for a limited time. Binding
 * is a separate step that returns the descriptor and port, so the address can be passed on before
 * the serving loop starts. The loop takes over the descriptor and closes it when it ends.
 * Connections are handled one after another on the calling thread.
 */
#include "updates/manifest_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include "settings/file_store.h"
#include "updates/update_timings.h"

namespace talvenor {

Result<ManifestListener> bind_manifest_listener() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return fail("manifest server bind failed: " + os_error_text(errno));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 16) != 0) {
    // The code is saved first because close() may overwrite errno.
    int err = errno;
    ::close(fd);
    return fail("manifest server bind failed: " + os_error_text(err));
  }
  // Port 0 was given to bind, so the number the system picked is known only from getsockname, in
  // network byte order.
  socklen_t len = sizeof addr;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    int err = errno;
    ::close(fd);
    return fail(os_error_text(err));
  }
  return ManifestListener{fd, ntohs(addr.sin_port)};
}

namespace {
// A send may take only part of the buffer: 3000 of 5000 bytes leaves 2000 for the next round.
// MSG_NOSIGNAL turns a closed peer into an error return instead of SIGPIPE; the rest is then
// dropped.
void write_all(int fd, const char* data, size_t n) {
  while (n > 0) {
    ssize_t w = ::send(fd, data, n, MSG_NOSIGNAL);
    if (w <= 0) {
      if (w < 0 && errno == EINTR) continue;
      return;
    }
    data += w;
    n -= static_cast<size_t>(w);
  }
}
}  // namespace

void manifest_server_task(int listener_fd, std::string body, std::function<void()> ready) {
  if (ready) ready();
  const UpdateTimings t = update_timings();
  const auto deadline = std::chrono::steady_clock::now() + t.manifest_lifetime;
  const std::string head = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
                           std::to_string(body.size()) +
                           "\r\nConnection: close\r\nAccess-Control-Allow-Origin: *\r\n\r\n";
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{listener_fd, POLLIN, 0};
    // Capped at one second: with 2500 ms left the waits are at most 1000, 1000 and 500 ms.
    int n = ::poll(&p, 1, static_cast<int>(std::min<long long>(left.count(), 1000)));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) break;
    if (n == 0) continue;
    int conn = ::accept4(listener_fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (conn < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      break;
    }
    // One read, at most 4096 bytes within the read limit; what arrives is not looked at.
    pollfd c{conn, POLLIN, 0};
    if (::poll(&c, 1, static_cast<int>(t.manifest_read.count())) > 0) {
      char buf[4096];
      (void)::recv(conn, buf, sizeof buf, 0);
    }
    write_all(conn, head.data(), head.size());
    write_all(conn, body.data(), body.size());
    ::shutdown(conn, SHUT_WR);
    ::close(conn);
  }
  ::close(listener_fd);
}

}  // namespace talvenor
