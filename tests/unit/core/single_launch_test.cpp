/*
 * Checks what a starting copy of the program does about copies already running. A plain start asks
 * each earlier copy to flush its data, then ends it, in up to three rounds; a start with a deep
 * link hands the link over and leaves. The scan is tested on real processes, the rule on a
 * scripted process table with a real coordination server in the same process, and the two clients
 * on a scripted server. Copies find each other through coordination records in a data folder, so
 * every test uses its own.
 */
#include "core/single_launch.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <filesystem>
#include <thread>

#include "core/instance_coordination.h"
#include "unit/core/loopback_client.h"
#include "fakes/fake_app.h"
#include "app/run.h"
#include "platform/linux/proc_processes.h"
#include "platform/processes.h"
#include "updates/pre_update_flush.h"
#include "updates/update_state.h"

// POSIX leaves it to the program to declare this variable; it is passed on so the children get the
// test's own environment.
extern char** environ;

namespace talvenor {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

class TempDir {
 public:
  TempDir() {
    char tmpl[] = "/tmp/talvenor-launch-XXXXXX";
    path = ::mkdtemp(tmpl);
  }
  ~TempDir() {
    // The error code overload keeps a failed removal from throwing out of the destructor.
    std::error_code ec;
    fs::remove_all(path, ec);
  }
  fs::path path;
};

// The argument makes sleep run for 30 seconds, longer than the test needs. The caller owns the
// child and has to kill it and wait for it.
pid_t start(const fs::path& exe) {
  pid_t pid = -1;
  std::string p = exe.string();
  char arg1[] = "30";
  char* argv[] = {p.data(), arg1, nullptr};
  EXPECT_EQ(::posix_spawn(&pid, p.c_str(), nullptr, nullptr, argv, environ), 0);
  return pid;
}

void copy_exe(const fs::path& from, const fs::path& to) {
  fs::copy_file(from, to, fs::copy_options::overwrite_existing);
  fs::permissions(to, fs::perms::owner_all);
}

// With WNOHANG a result of 0 means the child exists and has not ended. If it has ended, this call
// reaps it, and its exit status can no longer be read later.
bool alive(pid_t pid) { return ::waitpid(pid, nullptr, WNOHANG) == 0; }

// Real processes: copies of /bin/sleep started directly, through a symbolic link, after the file was
// replaced, and from a second copy elsewhere.
TEST(SingleLaunchScan, ListsEveryCopyOfTheSameFileAndEndsThem) {
  TempDir tmp;
  fs::create_directories(tmp.path / "a");
  fs::create_directories(tmp.path / "b");
  const fs::path exe = tmp.path / "a" / "sleep";
  copy_exe("/bin/sleep", exe);
  copy_exe("/bin/sleep", tmp.path / "b" / "sleep");
  fs::create_symlink(exe, tmp.path / "link");

  pid_t direct = start(exe);
  pid_t via_link = start(tmp.path / "link");
  pid_t elsewhere = start(tmp.path / "b" / "sleep");
  // The file is replaced (as an update does) while copies run, and one more starts from the new file.
  copy_exe("/bin/sleep", tmp.path / "a" / "sleep.new");
  // A rename swaps the directory entry while the running copies keep the old file. Writing into a
  // running executable would be refused by the kernel.
  fs::rename(tmp.path / "a" / "sleep.new", exe);
  pid_t after_replace = start(exe);
  std::this_thread::sleep_for(100ms);  // the exec has happened

  auto table = make_proc_process_table();
  const auto own = table->own_pid();
  std::vector<std::uint32_t> want{static_cast<std::uint32_t>(direct), static_cast<std::uint32_t>(via_link),
                                  static_cast<std::uint32_t>(after_replace)};
  // The list is expected in ascending order, and process ids may wrap around, so start order
  // proves nothing.
  std::sort(want.begin(), want.end());
  EXPECT_EQ(list_other_instances(*table, own, exe.string()), want);
  EXPECT_EQ(list_other_instances(*table, own, (tmp.path / "link").string()), want);  // resolved first
  // The own pid is never listed.
  EXPECT_EQ(list_other_instances(*table, want[0], exe.string()), (std::vector<std::uint32_t>{want[1], want[2]}));
  EXPECT_TRUE(table->same_executable(exe.string(), (tmp.path / "link").string()));
  // Both files have the same bytes; what counts is being the same file after links are resolved,
  // not equal content.
  EXPECT_FALSE(table->same_executable(exe.string(), (tmp.path / "b" / "sleep").string()));
  EXPECT_FALSE(table->same_executable(exe.string(), (tmp.path / "missing").string()));

  ::testing::internal::CaptureStderr();
  EXPECT_EQ(terminate_instances(*table, own, exe.string()), 3);
  std::string log = ::testing::internal::GetCapturedStderr();
  for (auto pid : want) EXPECT_NE(log.find(fmt::format("[Talvenor] single-launch: killed pid {}\n", pid)), std::string::npos);
  // Killed children stay zombies until reaped here; a zombie counts as gone.
  EXPECT_TRUE(wait_for_instances_exit(*table, own, exe.string(), 2s, 20ms));
  // The copy from the other folder must survive, since only instances of this very file are ended.
  EXPECT_TRUE(alive(elsewhere));
  for (pid_t p : {direct, via_link, after_replace}) {
    int status = 0;
    ASSERT_EQ(::waitpid(p, &status, 0), p);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
  }
  ::kill(elsewhere, SIGKILL);
  ::waitpid(elsewhere, nullptr, 0);
}

// The match is an exact, case-sensitive prefix with both slashes and no trimming, and the first
// matching argument wins.
TEST(SingleLaunch, FindDeepLinkArg) {
  using Args = std::vector<std::string>;
  EXPECT_EQ(find_deep_link_arg(Args{"/usr/bin/talvenor", "talvenor://"}), "talvenor://");
  EXPECT_EQ(find_deep_link_arg(Args{"/usr/bin/talvenor", "--x", "talvenor://a b", "talvenor://c"}), "talvenor://a b");
  for (const char* no : {"Talvenor://x", "\"talvenor://x\"", " talvenor://x", "talvenor:/", "talvenor:"})
    EXPECT_FALSE(find_deep_link_arg(Args{"/usr/bin/talvenor", no})) << no;
  EXPECT_EQ(find_deep_link_arg(Args{"talvenor://self"}), "talvenor://self");  // the program's own slot counts too
}

// A process table whose copies are made up: it records the terminations.
struct ScriptedTable : ProcessTable {
  std::vector<std::uint32_t> running;
  // When set, each attempt to end a process fails and the running list stays as it is.
  bool refuse = false;
  std::vector<std::uint32_t> terminated;
  // Counts how often the rule asked for the running copies, which reveals whether it waited or
  // went another round.
  int lists = 0;
  std::uint32_t own_pid() override { return 1; }
  Result<std::string> own_executable() override { return std::string("/opt/talvenor/talvenor"); }
  std::vector<std::uint32_t> processes_running(const std::string&, std::uint32_t) override {
    ++lists;
    return running;
  }
  bool same_executable(const std::string& a, const std::string& b) override { return a == b; }
  bool terminate(std::uint32_t pid) override {
    if (refuse) return false;
    terminated.push_back(pid);
    // The ended process leaves the list, so the next scan sees it gone, as with a real one.
    std::erase(running, pid);
    return true;
  }
};

// Runs the whole rule with made-up process ids and waits cut to fractions of a second or a few
// seconds. The exit is only recorded and returns to the caller, so the rule itself has to stop
// after asking for it.
class SingleLaunchRuleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    register_managed_states(app.registry, shared, "inst-1");
    app.add_window("main");
    env.processes = &table;
    env.data_dir = [this]() -> Result<fs::path> { return tmp.path; };
    env.exit = [this](int code) { exit_code = code; };
    env.durations.flush_read = 2s;
    env.durations.hand_off_read = 1s;
    env.durations.round_wait = 300ms;
    env.durations.poll = 20ms;
    env.durations.round_pause = 20ms;
  }
  void TearDown() override {
    // The listener stops before the global handshake is removed; in the other order a request
    // still being served could find no handshake.
    if (listener) listener->stop();
    std::this_thread::sleep_for(50ms);
    set_instance_flush_handshake(nullptr);
  }
  // A running copy with the made-up pid: a real coordination server whose front end answers at once.
  void serve_as(std::uint32_t pid) {
    // The flush counts as done unless the wait ran into its deadline.
    set_instance_flush_handshake([](AppHandle& a, std::chrono::milliseconds limit) -> boost::asio::awaitable<bool> {
      co_return co_await request_pre_update_flush(a, limit) != FlushWaitEnd::Deadline;
    });
    auto state = app.registry.try_get<PreUpdateFlushState>();
    // This listener plays the page: it confirms as soon as the event arrives, so the flush does
    // not use up its limit.
    app.listen("pre-update-flush-required", [state](const json&) { ack_pre_update_flush(*state); });
    ::testing::internal::CaptureStderr();
    // Starting the listener writes the record for the given pid into the test's folder, where the
    // rule looks for an endpoint.
    listener = start_flush_server_listener(
        app, {.durations = {}, .data_dir = [this]() -> Result<fs::path> { return tmp.path; }, .pid = pid});
    ::testing::internal::GetCapturedStderr();
  }
  std::string run(const std::vector<std::string>& args) {
    ::testing::internal::CaptureStderr();
    enforce_single_launch(args, env);
    return ::testing::internal::GetCapturedStderr();
  }

  // Members are destroyed in reverse order, so the listener goes first and the folder last, after
  // those that use it.
  TempDir tmp;
  testing::FakeApp app;
  SharedStates shared;
  ScriptedTable table;
  SingleLaunchEnv env;
  std::optional<int> exit_code;
  std::shared_ptr<CoordinationListener> listener;
};

TEST_F(SingleLaunchRuleTest, AlonePlainOrWithALinkStartUpGoesOn) {
  EXPECT_EQ(run({"talvenor"}), "");
  EXPECT_EQ(run({"talvenor", "talvenor://auth/callback?code=x"}), "");
  EXPECT_FALSE(exit_code);
  // The path is remembered even when nothing else is running.
  EXPECT_EQ(launch_executable_path(), "/opt/talvenor/talvenor");
}

// The order matters: all flushes come before the first kill, or a copy could lose data not yet
// written. The copy without a record cannot be asked, so it is only logged and then ended with the
// rest.
TEST_F(SingleLaunchRuleTest, EarlierCopiesAreFlushedThenEnded) {
  serve_as(4242);
  table.running = {4242, 4343};
  std::string log = run({"talvenor"});
  EXPECT_EQ(log,
            "[Talvenor] single-launch: requesting data flush from 2 previous instance(s)\n"
            "[Talvenor] single-launch: flushing pid 4242 via 127.0.0.1:" +
                std::to_string(find_instance_flush_port(tmp.path, 4242)->port) +
                "\n"
                "[Talvenor] single-launch: flush completed for pid 4242\n"
                "[Talvenor] single-launch: no flush endpoint for pid 4343 (old build or still booting)\n"
                "[Talvenor] single-launch: killed pid 4242\n"
                "[Talvenor] single-launch: killed pid 4343\n"
                "[Talvenor] single-launch: terminated 2 previous instance(s)\n");
  EXPECT_EQ(table.terminated, (std::vector<std::uint32_t>{4242, 4343}));
  EXPECT_FALSE(exit_code);
  int flushes = 0;
  for (const auto& e : app.events()) flushes += e.name == "pre-update-flush-required";
  EXPECT_EQ(flushes, 1);
}

TEST_F(SingleLaunchRuleTest, ACopyThatCannotBeEndedStopsTheRoundsAtOnce) {
  table.running = {77};
  table.refuse = true;
  auto t0 = std::chrono::steady_clock::now();
  std::string log = run({"talvenor"});
  // The limit is below the 300 ms a single round would wait, so a passing test means that wait was
  // skipped.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 200ms);  // no wait, no further round
  EXPECT_EQ(log.find("terminated"), std::string::npos);
  EXPECT_EQ(table.lists, 2);  // the rule's list and the one round's
}

// A kill reported as successful is not believed until the process leaves the list. It never does
// here, so each round waits its 300 ms and tries again, and after the third the start goes on
// regardless.
TEST_F(SingleLaunchRuleTest, ACopyThatWillNotGoCostsThreeRounds) {
  struct Stubborn : ScriptedTable {
    bool terminate(std::uint32_t pid) override {
      terminated.push_back(pid);
      return true;  // reported ended, yet it stays listed
    }
  } stubborn;
  stubborn.running = {88};
  env.processes = &stubborn;
  std::string log = run({"talvenor"});
  EXPECT_EQ(stubborn.terminated.size(), 3u);
  size_t rounds = 0;
  for (size_t p = 0; (p = log.find("terminated 1 previous instance(s)", p)) != std::string::npos; ++p) ++rounds;
  EXPECT_EQ(rounds, 3u);
}

// With a link the running copies are kept: nothing is flushed or ended, and exit code 0 tells the
// desktop that the launch went well.
TEST_F(SingleLaunchRuleTest, ADeepLinkIsHandedToTheRunningCopyAndTheLaunchLeaves) {
  serve_as(4242);
  table.running = {4242, 4343};
  std::string log = run({"talvenor", "talvenor://auth/callback?code=x"});
  EXPECT_EQ(exit_code, 0);
  EXPECT_TRUE(table.terminated.empty());
  EXPECT_NE(log.find("[Talvenor] deep-link handoff: delivered to pid 4242\n"), std::string::npos);
  EXPECT_NE(log.find("[Talvenor] deep-link handoff: no endpoint for pid 4343 (old build or still booting)\n"),
            std::string::npos);
  EXPECT_NE(log.find("[Talvenor] deep-link: existing instance running (pids [4242, 4343]), yielding\n"), std::string::npos);
  EXPECT_EQ(log.find("not delivered"), std::string::npos);
  int links = 0;
  for (const auto& e : app.events())
    if (e.name == "talvenor-deep-link") {
      ++links;
      EXPECT_EQ(e.payload, json({{"urls", {"talvenor://auth/callback?code=x"}}}));
    }
  // Only pid 4242 has an endpoint, so both events come from the one delivered link and carry the
  // same list of urls.
  EXPECT_EQ(links, 2);
}

// The launch leaves even though the link is lost; the log line is the only trace of it.
TEST_F(SingleLaunchRuleTest, ALinkNoCopyAcceptedIsReportedLostAndTheLaunchStillLeaves) {
  table.running = {4242};
  std::string log = run({"talvenor", "talvenor://x"});
  EXPECT_EQ(exit_code, 0);
  EXPECT_NE(log.find("(pids [4242]), yielding\n[Talvenor] deep-link: no running instance accepted the link; it was "
                     "not delivered\n"),
            std::string::npos);
}

// A server that answers what the test scripts and may keep the connection open.
class ScriptedServer {
 public:
  ScriptedServer(std::string answer, bool close_after) {
    acceptor_.open(boost::asio::ip::tcp::v4());
    // Port 0 lets the system choose a free one, which is read back below. Listening starts before
    // the thread does, so a client may connect right after construction.
    acceptor_.bind({boost::asio::ip::make_address_v4("127.0.0.1"), 0});
    acceptor_.listen();
    port = acceptor_.local_endpoint().port();
    // The answer is copied into the thread, because the constructor's parameter is gone by the
    // time a client connects.
    thread_ = std::thread([this, answer, close_after] {
      boost::system::error_code ec;
      auto sock = acceptor_.accept(ec);
      if (ec) return;
      char buf[8192];
      sock.read_some(boost::asio::buffer(buf), ec);
      boost::asio::write(sock, boost::asio::buffer(answer), ec);
      if (close_after) {
        sock.shutdown(boost::asio::ip::tcp::socket::shutdown_both, ec);
        return;
      }
      std::this_thread::sleep_for(1500ms);  // past the client's shortened read limit
    });
  }
  // The thread waits in accept until someone connects, so each server needs exactly one client or
  // this join does not return.
  ~ScriptedServer() { thread_.join(); }
  std::uint16_t port = 0;

 private:
  // Must stand before the acceptor, which is built from it.
  boost::asio::io_context io_;
  boost::asio::ip::tcp::acceptor acceptor_{io_};
  std::thread thread_;
};

// The client looks for the 200 answer in whatever it has read, and running into the read limit is
// not a failure by itself. The first two servers stay open for 1500 ms against a limit of 400, so
// success must come from the bytes already received.
TEST(SingleLaunchClients, OkAnywhereInTheAnswerCountsEvenAfterTheReadLimit) {
  TempDir tmp;
  SingleLaunchDurations d;
  d.flush_read = 400ms;
  d.hand_off_read = 400ms;
  auto publish = [&](std::uint16_t port) {
    ASSERT_TRUE(write_instance_coordination(tmp.path, 99, port, std::string(64, 'c')).ok());
  };
  ::testing::internal::CaptureStderr();
  {
    ScriptedServer s("garbage then HTTP/1.1 200 OK and more", /*close_after=*/false);
    publish(s.port);
    EXPECT_TRUE(request_instance_flush(tmp.path, 99, d));
  }
  {
    ScriptedServer s("HTTP/1.1 200 OK\r\n\r\n", false);
    publish(s.port);
    EXPECT_TRUE(hand_off_deep_link(tmp.path, 99, "talvenor://x", d));
  }
  {
    ScriptedServer s("HTTP/1.1 404 Not Found\r\n\r\n", true);
    publish(s.port);
    EXPECT_FALSE(request_instance_flush(tmp.path, 99, d));
  }
  std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("[Talvenor] single-launch: flush completed for pid 99\n"), std::string::npos);
  EXPECT_NE(log.find("[Talvenor] deep-link handoff: delivered to pid 99\n"), std::string::npos);
  EXPECT_NE(log.find("[Talvenor] single-launch: flush failed for pid 99, proceeding with purge\n"), std::string::npos);

  // Nobody listens on the port: the connect error is logged.
  boost::asio::io_context io;
  // Binding and closing at once yields a port number that was free a moment ago, so connecting to
  // it is refused.
  boost::asio::ip::tcp::acceptor closed(io, {boost::asio::ip::make_address_v4("127.0.0.1"), 0});
  std::uint16_t dead = closed.local_endpoint().port();
  closed.close();
  publish(dead);
  ::testing::internal::CaptureStderr();
  EXPECT_FALSE(request_instance_flush(tmp.path, 99, d));
  log = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("[Talvenor] single-launch: flush request error for pid 99: connect failed: Connection refused"),
            std::string::npos)
      << log;
  // A record of another pid, or one without a token, is no endpoint.
  EXPECT_FALSE(find_instance_flush_port(tmp.path, 98));
  ASSERT_TRUE(write_instance_coordination(tmp.path, 99, dead, "").ok());
  EXPECT_FALSE(find_instance_flush_port(tmp.path, 99));
}

}  // namespace
}  // namespace talvenor
