/*
 * Gives the update tests a server whose answers they script and surroundings they can change
 * freely. The server listens as soon as it is constructed, takes connections on its own thread,
 * records each request and passes it to the callback. The fixture redirects the data and state
 * folders to a new temporary one, and on the way out restores the environment, timings, probe and
 * flags. All of these belong to the whole process, so tests using the fixture cannot run side by
 * side in one process.
 */
#pragma once
// Shared pieces of the update tests: private XDG folders, a scripted loopback HTTP server and a fake app
// with the managed states.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/core_state.h"
#include "fakes/fake_app.h"
#include "app/run.h"
#include "updates/connectivity_probe.h"
#include "updates/release_info.h"
#include "updates/update_flow.h"
#include "updates/update_timings.h"

namespace talvenor::testing {

// A loopback HTTP server: each request gets what `reply` returns (raw bytes), or no answer at all when
// it returns none (the connection is held until the server stops).
class LoopbackHttp {
 public:
  using Reply = std::function<std::optional<std::string>(const std::string& request)>;
  // The port is left at 0, so the system picks a free one and getsockname reads it back; servers
  // in one test therefore never collide. The thread starts last, in the body, when the socket is
  // ready and the members declared after thread_ exist too.
  explicit LoopbackHttp(Reply reply) : reply_(std::move(reply)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 16);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  // The serving thread is joined first because it is the one that adds to held_; only then is that
  // list final. The listening socket is closed last, when nothing polls it any more.
  ~LoopbackHttp() {
    stop_ = true;
    thread_.join();
    for (auto& t : held_) t.join();
    ::close(fd_);
  }
  std::string url(const std::string& path = "") const { return "http://127.0.0.1:" + std::to_string(port_) + path; }
  int requests() const { return requests_.load(); }
  // Returns a copy made under the lock, so a test can read it while the server is still adding
  // requests.
  std::vector<std::string> received() {
    std::lock_guard lock(mu_);
    return received_;
  }
  static std::string response(int status, const std::string& body = "", const std::string& extra = "") {
    return "HTTP/1.1 " + std::to_string(status) + " X\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\nConnection: close\r\n" + extra + "\r\n" + body;
  }

 private:
  void serve() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      // The 20 ms limit lets the loop look at stop_ regularly; without it the destructor could
      // wait for ever in join().
      if (::poll(&p, 1, 20) <= 0) continue;
      int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) continue;
      std::string req;
      char buf[8192];
      // Read the head and a body of the announced length.
      for (;;) {
        pollfd q{c, POLLIN, 0};
        // A client that sends nothing more for a second ends the reading, and what has arrived is
        // still recorded.
        if (::poll(&q, 1, 1000) <= 0) break;
        ssize_t n = ::recv(c, buf, sizeof buf, 0);
        if (n <= 0) break;
        req.append(buf, static_cast<size_t>(n));
        // A request can arrive in pieces, so the end of the head is searched for in everything
        // received so far.
        auto end = req.find("\r\n\r\n");
        if (end == std::string::npos) continue;
        size_t want = 0;
        auto cl = req.find("Content-Length: ");
        // 16 is the length of "Content-Length: ". The header must lie before the end of the head,
        // so the same words in a body do not count.
        if (cl != std::string::npos && cl < end) want = std::stoul(req.substr(cl + 16));
        // The 4 covers the blank line's CRLFCRLF. With the head ending at 120 and a body of 26,
        // the request is complete at 150 bytes.
        if (req.size() >= end + 4 + want) break;
      }
      // Counted and recorded before the reply is made, so a client that has its answer can rely on
      // finding its request here.
      ++requests_;
      {
        std::lock_guard lock(mu_);
        received_.push_back(req);
      }
      auto out = reply_(req);
      if (!out) {
        // Held by a thread of its own, so the server goes on accepting other connections
        // meanwhile.
        held_.emplace_back([this, c] {
          while (!stop_) std::this_thread::sleep_for(std::chrono::milliseconds(10));
          ::close(c);
        });
        continue;
      }
      ::send(c, out->data(), out->size(), MSG_NOSIGNAL);
      ::shutdown(c, SHUT_WR);
      ::close(c);
    }
  }
  Reply reply_;
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> requests_{0};
  std::thread thread_;
  std::vector<std::thread> held_;
  std::mutex mu_;
  std::vector<std::string> received_;
};

// Private XDG data and state folders for one test; restores the environment afterwards.
class UpdateTest : public ::testing::Test {
 protected:
  // The process id and the counter keep folder names apart between parallel processes and between
  // tests. Variables are saved before being changed, or TearDown would restore the test's own
  // values.
  void SetUp() override {
    root = std::filesystem::temp_directory_path() /
           ("talvenor-upd-" + std::to_string(::getpid()) + "-" + std::to_string(counter()++));
    std::filesystem::create_directories(root);
    save("XDG_DATA_HOME");
    save("XDG_STATE_HOME");
    save("TALVENOR_PROBE_URLS");
    save("SUPABASE_URL");
    save("SUPABASE_ANON_KEY");
    setenv("XDG_DATA_HOME", (root / "data").c_str(), 1);
    setenv("XDG_STATE_HOME", (root / "state").c_str(), 1);
    register_managed_states(app.registry, shared, "inst-1");
    set_release_info_seed_text_for_tests(std::nullopt);
    reset_flags();
  }
  void TearDown() override {
    for (auto& [k, v] : saved) {
      // A variable that did not exist before is removed again, not left as an empty one.
      if (v) setenv(k.c_str(), v->c_str(), 1);
      else unsetenv(k.c_str());
    }
    std::error_code ec;
    std::filesystem::remove_all(root, ec);
    update_timings() = UpdateTimings{};
    set_connectivity_probe_for_tests(nullptr);
    reset_flags();
  }
  static void reset_flags() {
    flags::update_flow_active = false;
    flags::update_ui_locked = false;
    flags::update_abort_requested = false;
    flags::update_abort_started = false;
    open_update_claim();
  }
  // A static local of an inline member function is shared by all sources of the program, so two
  // test files do not reuse a number.
  static int& counter() {
    static int n = 0;
    return n;
  }
  void save(const std::string& k) {
    const char* v = std::getenv(k.c_str());
    // The text is copied because a later setenv may invalidate the pointer from getenv.
    saved.emplace_back(k, v ? std::optional<std::string>(v) : std::nullopt);
  }
  std::filesystem::path data() const { return root / "data" / "Talvenor"; }
  std::filesystem::path local() const { return root / "state" / "Talvenor"; }
  void write(const std::filesystem::path& p, const std::string& text) {
    std::filesystem::create_directories(p.parent_path());
    // The temporary stream closes at the end of the statement, so the text is in the file before
    // the next step reads it.
    std::ofstream(p, std::ios::binary) << text;
  }
  std::optional<std::string> read(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    if (!in) return std::nullopt;
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  int count(const std::string& event) {
    int n = 0;
    for (auto& e : app.events())
      if (e.name == event) ++n;
    return n;
  }
  std::string version() { return running_version(app); }

  std::filesystem::path root;
  std::vector<std::pair<std::string, std::optional<std::string>>> saved;
  FakeApp app;
  SharedStates shared;
};

}  // namespace talvenor::testing
