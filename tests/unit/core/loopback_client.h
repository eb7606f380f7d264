#pragma once
// A raw loopback HTTP client for the coordination tests: sends the given parts with pauses between
// them and reads until the server closes (or a limit).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

namespace talvenor::testing {

struct RawReply {
  std::string bytes;
  std::chrono::milliseconds took{0};
};

// `parts` are written one by one with `pause` between them; `keep_open` leaves the sending side open
// after the last part (a client whose body never comes).
inline RawReply raw_request(std::uint16_t port, const std::vector<std::string>& parts,
                            std::chrono::milliseconds pause = std::chrono::milliseconds(0), bool keep_open = true,
                            std::chrono::milliseconds read_limit = std::chrono::milliseconds(10000)) {
  auto t0 = std::chrono::steady_clock::now();
  RawReply out;
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return out;
  }
  timeval tv{static_cast<time_t>(read_limit.count() / 1000), static_cast<suseconds_t>(read_limit.count() % 1000 * 1000)};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) std::this_thread::sleep_for(pause);
    (void)::send(fd, parts[i].data(), parts[i].size(), MSG_NOSIGNAL);
  }
  if (!keep_open) ::shutdown(fd, SHUT_WR);
  char buf[4096];
  for (;;) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    out.bytes.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  out.took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0);
  return out;
}

}  // namespace talvenor::testing
