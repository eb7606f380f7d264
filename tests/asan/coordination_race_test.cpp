// The coordination server's connections under AddressSanitizer (this binary is built with it, and with the
// async runtime's recycling of coroutine frames off, so that a freed frame is really freed): clients that
// connect and reset at once, with a request deadline of zero, make the deadline fire while the failed read
// ends the connection's task. Nothing may touch the task's state after it has ended.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "core/instance_coordination.h"
#include "platform/app.h"

namespace talvenor {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// The listener only hands the handle on; none of these is called for connections that send nothing.
struct NoShell final : AppHandle {
  void emit(std::string_view, const json&) override {}
  void emit_to(std::string_view, std::string_view, const json&) override {}
  ListenerId listen(std::string_view, std::function<void(const json&)>) override { return 0; }
  void unlisten(ListenerId) override {}
  void run_on_main(std::function<void()>) override {}
  Window* window(std::string_view) override { return nullptr; }
  std::vector<std::string> window_labels() override { return {}; }
  std::vector<MonitorInfo> monitors() override { return {}; }
  std::optional<PixelPoint> cursor_position() override { return std::nullopt; }
  std::optional<PointerInWindow> pointer_in_window(std::uintptr_t) override { return std::nullopt; }
  void exit(int) override {}
  void restart() override {}
  StateRegistry& states() override { return registry; }
  const AppContext& context() const override { std::abort(); }
  StateRegistry registry;
};

// The sockets this process holds.
int open_sockets() {
  int n = 0;
  for (const auto& e : fs::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    auto target = fs::read_symlink(e.path(), ec);
    if (!ec && target.string().rfind("socket:", 0) == 0) ++n;
  }
  return n;
}

// Connects to the port on 127.0.0.1 and resets the connection at once.
void connect_and_reset(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0) {
    linger reset{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
  }
  ::close(fd);
}

// Connects and waits, at most `limit`, for the server to end the connection; true when it did.
bool server_ends_connection(std::uint16_t port, std::chrono::seconds limit) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  timeval wait{static_cast<time_t>(limit.count()), 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ended = false;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0) {
    char byte;
    ssize_t n;
    while ((n = ::recv(fd, &byte, 1, 0)) > 0) {
    }
    ended = n == 0 || errno == ECONNRESET;
  }
  ::close(fd);
  return ended;
}

TEST(CoordinationServerRace, AConnectionThatFailsAsItsDeadlineFiresLeavesNothingBehind) {
  char tmpl[] = "/tmp/talvenor-asan-coord-XXXXXX";
  const fs::path dir = ::mkdtemp(tmpl);
  NoShell app;
  CoordinationOptions options;
  options.durations.request_read = 0ms;
  options.data_dir = [&]() -> Result<fs::path> { return dir; };
  auto listener = start_flush_server_listener(app, options);
  std::ifstream in(dir / "instance-coordination.json");
  std::stringstream text;
  text << in.rdbuf();
  auto record = parse_instance_coordination(text.str());
  ASSERT_TRUE(record);
  const int idle = open_sockets();
  for (int i = 0; i < 2000; ++i) connect_and_reset(record->flush_port);
  // The server accepts in order: once it has ended a last connection, it has accepted every earlier one,
  // and their tasks and deadlines have ended once it holds no socket of theirs.
  ASSERT_TRUE(server_ends_connection(record->flush_port, 120s));
  const auto limit = std::chrono::steady_clock::now() + 120s;
  while (open_sockets() > idle && std::chrono::steady_clock::now() < limit) std::this_thread::sleep_for(20ms);
  EXPECT_EQ(open_sockets(), idle) << "connections still open";
  listener->stop();
  std::error_code ec;
  fs::remove_all(dir, ec);
}

}  // namespace
}  // namespace talvenor
