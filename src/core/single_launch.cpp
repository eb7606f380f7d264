/*
 * Makes sure that one copy of the program runs per executable, by finding other processes of the
 * same executable and either yielding to them or replacing them. With a deep link among the
 * arguments, the new process offers the link to the running copies over loopback HTTP and exits.
 * Without one, it asks each copy to flush its data, then terminates them in rounds until none is
 * left or the rounds run out. Port and token for both requests come from the coordination file in
 * the data directory, and are used only when the record there names the pid being addressed.
 */
#include "core/single_launch.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "core/instance_coordination.h"
#include "lib/log.h"
#include "platform/processes.h"
#include "settings/file_store.h"
#include "lib/app_paths.h"

namespace talvenor {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

std::mutex g_exe_mu;
// The string is allocated once and never destroyed, so a read during process exit still finds it.
// Hold g_exe_mu while using the reference.
std::optional<std::string>& launch_exe_slot() {
  static auto* exe = new std::optional<std::string>;
  return *exe;
}

// Splits into whole seconds and the remaining microseconds: 1500 ms gives 1 s and 500000 µs. A
// zero duration gives a zero timeval, which the socket timeout options take as no limit.
timeval to_timeval(std::chrono::milliseconds d) {
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(d.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>((d.count() % 1000) * 1000);
  return tv;
}

// Closes the descriptor on every way out of the scope, including the early returns in exchange. It
// must keep a single owner, since a copy would close the same descriptor again.
struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// A blocking connection to 127.0.0.1:port within the limit.
Result<void> connect_loopback(int fd, std::uint16_t port, std::chrono::milliseconds limit) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The socket is non-blocking only while connecting, since a blocking connect could not be held
  // to the limit. The saved flags are put back on success, because send_all and the read loop rely
  // on blocking calls with timeouts. After a failure the caller just closes the socket.
  int flags = ::fcntl(fd, F_GETFL, 0);
  ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
  int rc = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  if (rc != 0 && errno != EINPROGRESS) return fail(fmt::format("connect failed: {}", std::strerror(errno)));
  if (rc != 0) {
    pollfd p{fd, POLLOUT, 0};
    int n;
    do {
      // A signal restarts the wait with the full limit.
      n = ::poll(&p, 1, static_cast<int>(limit.count()));
    } while (n < 0 && errno == EINTR);
    if (n == 0) return fail(fmt::format("connect failed: {}", std::strerror(ETIMEDOUT)));
    if (n < 0) return fail(fmt::format("connect failed: {}", std::strerror(errno)));
    // A socket also becomes writable when its connection is refused, so writability alone proves
    // nothing. SO_ERROR holds the actual outcome.
    int err = 0;
    socklen_t len = sizeof err;
    ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
    if (err != 0) return fail(fmt::format("connect failed: {}", std::strerror(err)));
  }
  ::fcntl(fd, F_SETFL, flags);
  return {};
}

// send may take only part of the bytes, so the view shrinks by what was accepted until it is
// empty. MSG_NOSIGNAL turns a closed peer into an EPIPE error, where the default SIGPIPE would end
// the process.
Result<void> send_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return fail(std::strerror(n < 0 ? errno : EPIPE));
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

// One request: connect, set the limits, send each part as its own write, then read until the peer
// closes, an error or the read limit. Only the steps before the reading can fail.
Result<std::string> exchange(std::uint16_t port, const std::vector<std::string>& parts,
                             std::chrono::milliseconds read_limit, const SingleLaunchDurations& d) {
  Fd sock{::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)};
  if (sock.fd < 0) return fail(fmt::format("connect failed: {}", std::strerror(errno)));
  if (auto c = connect_loopback(sock.fd, port, d.connect); !c) return fail(c.error());
  // These limits apply to each send or recv call, not to the whole exchange, so a peer that keeps
  // sending small pieces can hold the loop longer than read_limit.
  timeval rt = to_timeval(read_limit), wt = to_timeval(d.write);
  if (::setsockopt(sock.fd, SOL_SOCKET, SO_RCVTIMEO, &rt, sizeof rt) != 0 ||
      ::setsockopt(sock.fd, SOL_SOCKET, SO_SNDTIMEO, &wt, sizeof wt) != 0)
    return fail(std::strerror(errno));
  for (const auto& part : parts)
    if (auto s = send_all(sock.fd, part); !s) return fail(s.error());
  std::string answer;
  char buf[4096];
  for (;;) {
    ssize_t n = ::recv(sock.fd, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    // End of stream, a read timeout and an error all end the loop alike. What has arrived so far
    // is returned, possibly nothing, and answered_ok decides what it is worth.
    if (n <= 0) break;
    answer.append(buf, static_cast<size_t>(n));
  }
  ::shutdown(sock.fd, SHUT_RDWR);
  return answer;
}

bool answered_ok(std::string_view answer) { return answer.find("200 OK") != std::string_view::npos; }

std::optional<InstanceEndpoint> endpoint_for(const std::optional<fs::path>& dir, std::uint32_t pid) {
  if (!dir) return std::nullopt;
  return find_instance_flush_port(*dir, pid);
}

}  // namespace

// Returns a copy made under the lock. It is empty until enforce_single_launch has read the
// executable's path.
std::optional<std::string> launch_executable_path() {
  std::lock_guard lock(g_exe_mu);
  return launch_exe_slot();
}

std::optional<std::string> find_deep_link_arg(const std::vector<std::string>& args) {
  for (const auto& a : args)
    if (a.starts_with("talvenor://")) return a;
  return std::nullopt;
}

std::vector<std::uint32_t> list_other_instances(ProcessTable& table, std::uint32_t own_pid, const std::string& exe) {
  return table.processes_running(exe, own_pid);
}

// The list is checked before the deadline, so even a zero limit gets one look. The last sleep may
// overrun the limit by up to one poll interval.
bool wait_for_instances_exit(ProcessTable& table, std::uint32_t own_pid, const std::string& exe,
                             std::chrono::milliseconds limit, std::chrono::milliseconds poll) {
  auto deadline = Clock::now() + limit;
  for (;;) {
    if (list_other_instances(table, own_pid, exe).empty()) return true;
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(poll);
  }
}

// Counts only the processes that terminate() reported as ended or signalled successfully. Zero
// therefore means either that no copy was found or that none could be terminated.
int terminate_instances(ProcessTable& table, std::uint32_t own_pid, const std::string& exe) {
  int count = 0;
  for (std::uint32_t pid : list_other_instances(table, own_pid, exe)) {
    if (!table.terminate(pid)) continue;
    log_err(fmt::format("[Talvenor] single-launch: killed pid {}", pid));
    ++count;
  }
  return count;
}

std::optional<InstanceEndpoint> find_instance_flush_port(const fs::path& dir, std::uint32_t pid) {
  auto text = read_text_file(dir / kInstanceCoordinationFile);
  if (!text || !text.value()) return std::nullopt;
  auto rec = parse_instance_coordination(*text.value());
  // The file holds a single record, which may belong to another copy or to a process that has
  // since ended. Comparing the pid keeps a request for one process from going to another's port,
  // and with several copies running at most one of them can match.
  if (!rec || rec->pid != pid || rec->token.empty()) return std::nullopt;
  return InstanceEndpoint{rec->flush_port, rec->token};
}

// True only when the copy answered 200 OK. Every failure is logged and comes back as false, which
// enforce_single_launch ignores: the copy is terminated either way.
bool request_instance_flush(const fs::path& dir, std::uint32_t pid, const SingleLaunchDurations& d) {
  auto ep = find_instance_flush_port(dir, pid);
  if (!ep) {
    log_err(fmt::format("[Talvenor] single-launch: no flush endpoint for pid {} (old build or still booting)", pid));
    return false;
  }
  log_err(fmt::format("[Talvenor] single-launch: flushing pid {} via 127.0.0.1:{}", pid, ep->port));
  std::string request = fmt::format("GET /flush HTTP/1.1\r\nHost: 127.0.0.1\r\n{}: {}\r\nConnection: close\r\n\r\n",
                                    kInstanceTokenHeader, ep->token);
  auto answer = exchange(ep->port, {request}, d.flush_read, d);
  if (!answer) {
    log_err(fmt::format("[Talvenor] single-launch: flush request error for pid {}: {}", pid, answer.error()));
    return false;
  }
  if (answered_ok(answer.value())) {
    log_err(fmt::format("[Talvenor] single-launch: flush completed for pid {}", pid));
    return true;
  }
  log_err(fmt::format("[Talvenor] single-launch: flush failed for pid {}, proceeding with purge", pid));
  return false;
}

bool hand_off_deep_link(const fs::path& dir, std::uint32_t pid, const std::string& link,
                        const SingleLaunchDurations& d) {
  auto ep = find_instance_flush_port(dir, pid);
  if (!ep) {
    log_err(fmt::format("[Talvenor] deep-link handoff: no endpoint for pid {} (old build or still booting)", pid));
    return false;
  }
  log_err(fmt::format("[Talvenor] deep-link handoff: forwarding to pid {} via 127.0.0.1:{}", pid, ep->port));
  // Content-Length counts the bytes of the link, which follows unchanged as the body in a second
  // write.
  std::string head = fmt::format(
      "POST /deeplink HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: text/plain\r\nContent-Length: {}\r\n{}: "
      "{}\r\nConnection: close\r\n\r\n",
      link.size(), kInstanceTokenHeader, ep->token);
  auto answer = exchange(ep->port, {head, link}, d.hand_off_read, d);
  if (!answer) {
    log_err(fmt::format("[Talvenor] deep-link handoff error for pid {}: {}", pid, answer.error()));
    return false;
  }
  if (answered_ok(answer.value())) {
    log_err(fmt::format("[Talvenor] deep-link handoff: delivered to pid {}", pid));
    return true;
  }
  log_err(fmt::format("[Talvenor] deep-link handoff: failed for pid {}", pid));
  return false;
}

void enforce_single_launch(const std::vector<std::string>& args, SingleLaunchEnv env) {
  std::shared_ptr<ProcessTable> installed;
  // A table passed in env is only borrowed. The installed one is held through the shared pointer
  // so that it lives until this function returns.
  ProcessTable* table = env.processes;
  if (!table) {
    installed = installed_process_table();
    table = installed.get();
  }
  if (!table) return;
  const SingleLaunchDurations& d = env.durations;
  // 1-2. Own id and executable.
  std::uint32_t own = table->own_pid();
  auto exe_read = table->own_executable();
  if (!exe_read) {
    log_err(fmt::format("[Talvenor] single-launch: could not read current_exe: {}", exe_read.error()));
    return;
  }
  const std::string exe = exe_read.value();
  {
    // Stored before looking for other copies, so launch_executable_path has its answer even when
    // this is the only one.
    std::lock_guard lock(g_exe_mu);
    launch_exe_slot() = exe;
  }
  // 3-4. A deep link, and the other copies.
  bool has_link = find_deep_link_arg(args).has_value();
  auto others = list_other_instances(*table, own, exe);
  std::optional<fs::path> dir;
  // The data directory is looked up only when there is a copy to talk to. If it cannot be found,
  // dir stays empty and each copy is treated as having no endpoint.
  if (!others.empty()) {
    auto found = env.data_dir ? env.data_dir() : app_data_dir();
    if (found) dir = found.value();
  }
  // 5. Hand the link to the running copies and leave.
  if (has_link && !others.empty()) {
    std::string link = *find_deep_link_arg(args);
    bool delivered = false;
    for (std::uint32_t pid : others) {
      // Each copy is tried, even after one has accepted the link. The call is made before the ||
      // below, which would otherwise skip it once delivered is true.
      bool ok = dir ? hand_off_deep_link(*dir, pid, link, d) : false;
      if (!dir)
        log_err(fmt::format("[Talvenor] deep-link handoff: no endpoint for pid {} (old build or still booting)", pid));
      delivered = delivered || ok;
    }
    log_err(fmt::format("[Talvenor] deep-link: existing instance running (pids [{}]), yielding",
                        fmt::join(others, ", ")));
    if (!delivered) log_err("[Talvenor] deep-link: no running instance accepted the link; it was not delivered");
    // The process leaves even when nobody took the link, so a launch with a link never terminates
    // a running copy. _Exit skips destructors and does not have to flush stdio, hence the explicit
    // flushes. An env.exit that returns is followed by the plain return.
    if (env.exit) {
      env.exit(0);
    } else {
      std::fflush(stdout);
      std::fflush(stderr);
      std::_Exit(0);
    }
    return;
  }
  // 6. Ask every earlier copy to save its data, one after the other.
  if (!others.empty()) {
    log_err(fmt::format("[Talvenor] single-launch: requesting data flush from {} previous instance(s)", others.size()));
    // Flushing must come before the rounds below, since a terminated copy can no longer answer.
    // The requests run one at a time, so their waits add up.
    for (std::uint32_t pid : others) {
      if (dir) {
        request_instance_flush(*dir, pid, d);
      } else {
        log_err(fmt::format("[Talvenor] single-launch: no flush endpoint for pid {} (old build or still booting)", pid));
      }
    }
  }
  // 7. End them, in up to three rounds.
  for (int round = 0; round < d.rounds; ++round) {
    int n = terminate_instances(*table, own, exe);
    // Each round lists the processes afresh. With nothing terminated, another round would have
    // nothing to wait for, so start-up goes on.
    if (n == 0) return;
    log_err(fmt::format("[Talvenor] single-launch: terminated {} previous instance(s)", n));
    if (wait_for_instances_exit(*table, own, exe, d.round_wait, d.poll)) return;
    std::this_thread::sleep_for(d.round_pause);
  }
}

}  // namespace talvenor
