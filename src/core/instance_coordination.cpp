#include "core/instance_coordination.h"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <charconv>
#include <mutex>
#include <set>
#include <variant>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <openssl/crypto.h>
#include <openssl/rand.h>

#include "lib/close_on_exec.h"
#include "lib/log.h"
#include "lib/runtime.h"
#include "platform/app.h"
#include "settings/file_store.h"
#include "settings/file_writer.h"
#include "settings/text_util.h"
#include "lib/app_paths.h"

namespace talvenor {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
namespace fs = std::filesystem;

namespace {

// Caps head and body together: each read asks only for the space left, so the buffer never grows
// past it.
constexpr std::size_t kRequestBuffer = 8192;
constexpr std::string_view kDeepLinkScheme = "talvenor://";

constexpr std::string_view kOk =
    "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nConnection: close\r\nContent-Length: 2\r\n\r\nok";
constexpr std::string_view kBadRequest = "HTTP/1.1 400 Bad Request\r\nConnection: close\r\n\r\n";
constexpr std::string_view kForbidden = "HTTP/1.1 403 Forbidden\r\nConnection: close\r\n\r\n";
constexpr std::string_view kNotFound = "HTTP/1.1 404 Not Found\r\nConnection: close\r\n\r\n";

std::mutex g_handshake_mu;
// Allocated once and never freed, so a connection on a runtime thread can still read it while
// static objects are destroyed at exit.
InstanceFlushHandshake& handshake_slot() {
  static auto* fn = new InstanceFlushHandshake;
  return *fn;
}

enum class Route { DeepLink, Flush, None };

// Compares the start of the request line only, case-sensitively, so "GET /flush?x=1" is a flush
// while "GET /deeplink" is no route and ends as 404.
Route route_of(std::string_view request) {
  if (request.starts_with("POST /deeplink")) return Route::DeepLink;
  if (request.starts_with("GET /flush") || request.starts_with("POST /flush")) return Route::Flush;
  return Route::None;
}

bool iequals(std::string_view a, std::string_view b) {
  // The casts matter: tolower is undefined for a negative char, which a header byte above 127 can
  // be.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

std::string_view trim_ows(std::string_view v) {
  while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
  while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
  return v;
}

// The header fields of a request head (the request line skipped), names as sent.
std::vector<std::pair<std::string_view, std::string_view>> header_fields(std::string_view head) {
  // The views point into the caller's buffer, which must outlive them. The head comes without its
  // blank line, so the last field has no line end and is taken up to the end of the text.
  std::vector<std::pair<std::string_view, std::string_view>> out;
  size_t pos = head.find("\r\n");
  while (pos != std::string_view::npos) {
    pos += 2;
    size_t end = head.find("\r\n", pos);
    std::string_view line = head.substr(pos, end == std::string_view::npos ? std::string_view::npos : end - pos);
    size_t colon = line.find(':');
    if (colon != std::string_view::npos) out.emplace_back(line.substr(0, colon), trim_ows(line.substr(colon + 1)));
    pos = end;
  }
  return out;
}

// The request acts only with the published token, sent once, and without an `Origin` (a web page).
bool authorised(std::string_view head, const std::string& token) {
  int tokens = 0;
  bool match = false;
  for (const auto& [name, value] : header_fields(head)) {
    if (iequals(name, "origin")) return false;
    if (iequals(name, kInstanceTokenHeader)) {
      ++tokens;
      // The lengths are compared first because CRYPTO_memcmp reads the same count from both sides;
      // it takes the same time wherever the first difference is. An empty token matches nothing.
      match = !token.empty() && value.size() == token.size() &&
              CRYPTO_memcmp(value.data(), token.data(), token.size()) == 0;
    }
  }
  return tokens == 1 && match;
}

// The announced body length: none when absent; -1 when malformed or given twice with other values.
std::optional<long> content_length(std::string_view head) {
  std::optional<long> found;
  for (const auto& [name, value] : header_fields(head)) {
    if (!iequals(name, "content-length")) continue;
    long n = 0;
    auto [p, ec] = std::from_chars(value.data(), value.data() + value.size(), n);
    // from_chars stops at the first character that is no digit, so "12x" leaves p short of the end
    // and gives -1, as does a number too large for long.
    if (ec != std::errc() || p != value.data() + value.size() || n < 0 || value.empty()) return -1;
    // Repeating the same value is accepted: "5" and "5" give 5, "5" and "6" give -1.
    if (found && *found != n) return -1;
    found = n;
  }
  return found;
}

// Whole seconds print as seconds: 2000 ms gives "2 s", 1500 ms gives "1500 ms".
std::string format_limit(std::chrono::milliseconds d) {
  if (d.count() % 1000 == 0) return fmt::format("{} s", d.count() / 1000);
  return fmt::format("{} ms", d.count());
}

// Each connection holds a shared_ptr to this, so it outlives the listener if need be; the
// application is only pointed to and must outlive them all.
struct ServerShared {
  AppHandle* app;
  std::string token;
  CoordinationDurations durations;
};

// What the deep-link route makes of the request: the link, or the answer to give instead.
std::variant<std::string, std::string_view> deep_link_of(std::string_view buf, bool complete_body) {
  size_t blank = buf.find("\r\n\r\n");
  if (blank == std::string_view::npos) return kBadRequest;
  std::string_view body = buf.substr(blank + 4);
  if (auto len = content_length(buf.substr(0, blank))) {
    // An announced length must have arrived in full; bytes beyond it are cut off below. Without a
    // length the body is whatever came with the head.
    if (*len < 0 || !complete_body || body.size() < static_cast<size_t>(*len)) return kBadRequest;
    body = body.substr(0, static_cast<size_t>(*len));
  }
  if (body.empty() || !is_valid_utf8(body)) return kBadRequest;
  std::string_view link = trim_unicode(body);
  if (!link.starts_with(kDeepLinkScheme)) return kBadRequest;
  // The link is copied because the view points into the request buffer; the refusals can stay
  // views, since they refer to constants.
  return std::string(link);
}

// True once every file job queued before the call has run (what the front end saved is on disk), false
// when `limit` passed first.
asio::awaitable<bool> file_jobs_done(std::chrono::milliseconds limit) {
  auto ex = co_await asio::this_coro::executor;
  // The timer serves both as the limit and as the wake-up: cancelling it ends the wait early.
  // Timer and flag are shared because the job may run after the limit, when this coroutine is
  // gone.
  auto wake = std::make_shared<asio::steady_timer>(ex, limit);
  auto done = std::make_shared<std::atomic<bool>>(false);
  queue_file_job({}, [wake, done] {
    done->store(true);
    // A timer must not be touched from two threads, so the cancel is posted to the connection's
    // strand. It cannot run before the wait below has begun, as this coroutine holds the strand
    // until then.
    asio::post(wake->get_executor(), [wake] { wake->cancel(); });
  });
  boost::system::error_code ec;
  co_await wake->async_wait(asio::redirect_error(asio::use_awaitable, ec));
  // The flag decides, not the timer's error code, so a job that finishes just as the limit passes
  // still counts.
  co_return done->load();
}

asio::awaitable<void> serve_connection(tcp::socket accepted, std::shared_ptr<ServerShared> shared) {
  auto ex = co_await asio::this_coro::executor;
  // The whole request must arrive within the limit, counted from the accept. The deadline's handler may
  // run after this task has ended (it fires as a failed read ends the task), so it owns what it touches.
  auto sock = std::make_shared<tcp::socket>(std::move(accepted));
  auto timed_out = std::make_shared<bool>(false);
  asio::steady_timer deadline(ex);
  deadline.expires_after(shared->durations.request_read);
  deadline.async_wait([sock, timed_out](boost::system::error_code ec) {
    if (ec) return;
    *timed_out = true;
    boost::system::error_code ignored;
    // Makes the pending read complete with an error, which wakes the loop below.
    sock->cancel(ignored);
  });

  std::string buf;
  buf.reserve(kRequestBuffer);
  std::array<char, kRequestBuffer> chunk{};
  bool body_complete = false, read_failed = false;
  for (;;) {
    // Searched again after each read, because the blank line may be split between two of them.
    size_t blank = buf.find("\r\n\r\n");
    if (blank != std::string::npos) {
      // The other routes use no body, so the head is enough.
      if (route_of(buf) != Route::DeepLink) break;
      auto len = content_length(std::string_view(buf).substr(0, blank));
      if (!len) {
        body_complete = true;  // without a length the body is what came with the head
        break;
      }
      // A length that is malformed or cannot fit stops the reading with body_complete still false,
      // which becomes a 400. With the blank line at 200 and a length of 8000, 200 + 4 + 8000 =
      // 8204 exceeds 8192.
      if (*len < 0 || blank + 4 + static_cast<size_t>(*len) > kRequestBuffer) break;
      if (buf.size() >= blank + 4 + static_cast<size_t>(*len)) {
        body_complete = true;
        break;
      }
    }
    // Must come before the read: with no space left it would ask for zero bytes, complete at once
    // and loop for ever.
    if (buf.size() >= kRequestBuffer) break;
    boost::system::error_code ec;
    size_t n = co_await sock->async_read_some(asio::buffer(chunk.data(), kRequestBuffer - buf.size()),
                                              asio::redirect_error(asio::use_awaitable, ec));
    buf.append(chunk.data(), n);
    if (ec == asio::error::eof) break;
    if (ec) {
      // Only an error before the first byte goes unanswered. After a timeout, or with part of a
      // request, the code goes on to the routing, so a client that sent nothing in time gets 404.
      read_failed = !*timed_out && buf.empty();
      break;
    }
  }
  // The limit covers the reading only; left running, the timer could cancel the write of the
  // answer after a long flush.
  deadline.cancel();
  if (read_failed) co_return;  // nothing to answer

  std::string_view answer = kNotFound;
  Route route = route_of(buf);
  if (route != Route::None) {
    size_t blank = buf.find("\r\n\r\n");
    std::string_view head = std::string_view(buf).substr(0, blank);
    if (!authorised(head, shared->token)) {
      answer = kForbidden;
    } else if (route == Route::DeepLink) {
      auto got = deep_link_of(buf, body_complete);
      if (auto* link = std::get_if<std::string>(&got)) {
        AppHandle& app = *shared->app;
        json payload = {{"urls", json::array({*link})}};
        app.emit("talvenor-deep-link", payload);
        app.emit_to("main", "talvenor-deep-link", payload);
        // This coroutine runs on a runtime thread, so the window work is handed to the main
        // thread.
        app.run_on_main([&app] { show_main_window(app); });
        answer = kOk;
      } else {
        answer = std::get<std::string_view>(got);
      }
    } else {
      InstanceFlushHandshake flush;
      {
        // The function is copied out so that the lock is not held across the co_await and a
        // replacement can be installed meanwhile.
        std::lock_guard lock(g_handshake_mu);
        flush = handshake_slot();
      }
      const auto started = std::chrono::steady_clock::now();
      // A missing acknowledgement is logged and the flush goes on; with no handshake installed
      // this step is skipped.
      if (flush && !co_await flush(*shared->app, shared->durations.flush_wait)) {
        log_err(fmt::format("[Talvenor] instance flush: no acknowledgement from the front end within {}",
                            format_limit(shared->durations.flush_wait)));
      }
      // The newer copy ends this one as soon as it has the answer: what the front end saved is written
      // first, within what is left of the limit.
      auto left = shared->durations.flush_wait -
                  std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
      if (left.count() > 0 && !co_await file_jobs_done(left))
        log_err("[Talvenor] instance flush: saves still being written at the end of the limit");
      answer = kOk;
    }
  }
  // A failed write is ignored, since the client may have gone and the work is already done.
  boost::system::error_code ec;
  co_await asio::async_write(*sock, asio::buffer(answer.data(), answer.size()),
                             asio::redirect_error(asio::use_awaitable, ec));
  sock->shutdown(tcp::socket::shutdown_send, ec);
}

// The accept loop and a posted stop each hold a shared_ptr to the listener, so it lives until both
// have finished, even when the caller drops its own.
class Listener final : public CoordinationListener, public std::enable_shared_from_this<Listener> {
 public:
  explicit Listener(asio::io_context& io) : strand_(asio::make_strand(io)), acceptor_(strand_) {}

  void stop() override {
    // Closing on the strand keeps it from racing with the accept loop. stop() returns before the
    // port is closed; the pending accept then fails and ends the loop, while connections already
    // accepted run on.
    asio::post(strand_, [self = shared_from_this()] {
      boost::system::error_code ec;
      self->acceptor_.close(ec);
    });
  }

  // Steps 1 to 6; the error text when one failed.
  std::optional<std::string> open(AppHandle& app, const CoordinationOptions& options) {
    boost::system::error_code ec;
    // Port 0 lets the system choose a free port, which is read back after the bind.
    tcp::endpoint where(asio::ip::make_address_v4("127.0.0.1"), 0);
    acceptor_.open(where.protocol(), ec);
    // Keeps a child process from inheriting the listening socket and holding the port after this
    // process ends.
    if (!ec) set_close_on_exec(acceptor_.native_handle());
    if (!ec) acceptor_.bind(where, ec);
    if (!ec) acceptor_.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) return fmt::format("instance flush bind failed: {}", ec.message());
    auto local = acceptor_.local_endpoint(ec);
    if (ec) return ec.message();
    port_ = local.port();
    std::uint32_t pid = options.pid.value_or(static_cast<std::uint32_t>(::getpid()));
    auto dir = options.data_dir ? options.data_dir() : app_data_dir();
    if (!dir) return dir.error();
    auto token = make_instance_token();
    if (!token) return token.error();
    // Written once the socket listens, so whoever reads the record can connect at once; such a
    // connection waits in the backlog until the accept loop starts.
    if (auto w = write_instance_coordination(dir.value(), pid, port_, token.value()); !w) return w.error();
    // The token is moved here, so this has to follow the write, and it must precede
    // start_accepting, whose connections use shared_.
    shared_ = std::make_shared<ServerShared>(ServerShared{&app, std::move(token.value()), options.durations});
    log_err(fmt::format("[Talvenor] instance flush server listening on 127.0.0.1:{} (pid {})", port_, pid));
    return std::nullopt;
  }

  void start_accepting() {
    asio::co_spawn(strand_, accept_loop(shared_from_this()), asio::detached);
  }

 private:
  static asio::awaitable<void> accept_loop(std::shared_ptr<Listener> self) {
    for (;;) {
      boost::system::error_code ec;
      // A strand for each socket lets connections run side by side while the handlers of one, such
      // as read and deadline, never overlap.
      tcp::socket sock = co_await self->acceptor_.async_accept(asio::make_strand(runtime()),
                                                               asio::redirect_error(asio::use_awaitable, ec));
      if (ec) {
        log_err(fmt::format("[Talvenor] instance flush server stopped: instance flush accept failed: {}",
                            ec.message()));
        co_return;
      }
      set_close_on_exec(sock.native_handle());
      // Taken before the call, because the order of evaluating arguments is unspecified and the
      // socket may be moved from first.
      auto ex = sock.get_executor();
      asio::co_spawn(ex, serve_connection(std::move(sock), self->shared_), asio::detached);
    }
  }

  // Declared before the acceptor, which is constructed on it.
  asio::strand<asio::io_context::executor_type> strand_;
  tcp::acceptor acceptor_;
  std::uint16_t port_ = 0;
  std::shared_ptr<ServerShared> shared_;
};

// Returned when opening failed, so callers get a listener they can stop without testing for null.
class StoppedListener final : public CoordinationListener {
 public:
  void stop() override {}
};

}  // namespace

std::optional<InstanceCoordination> parse_instance_coordination(std::string_view text) {
  std::set<std::string> seen;
  bool duplicate = false;
  json::parser_callback_t note_keys = [&](int depth, json::parse_event_t event, json& parsed) {
    // The parser would silently keep one of two equal keys, so they are noted as they are read.
    // Depth 1 means the keys of the outermost object; repeats deeper down are not counted.
    if (depth == 1 && event == json::parse_event_t::key && !seen.insert(parsed.get<std::string>()).second)
      duplicate = true;
    return true;
  };
  json v = json::parse(text.begin(), text.end(), note_keys, /*allow_exceptions=*/false);
  if (duplicate || v.is_discarded() || !v.is_object()) return std::nullopt;
  auto pid = v.find("pid");
  auto port = v.find("flush_port");
  if (pid == v.end() || port == v.end() || !pid->is_number_unsigned() || !port->is_number_unsigned())
    return std::nullopt;
  auto p = pid->get<std::uint64_t>();
  auto q = port->get<std::uint64_t>();
  // Checked before narrowing, as a port of 65536 would otherwise turn into 0.
  if (p > 0xffffffffULL || q > 0xffffULL) return std::nullopt;
  InstanceCoordination rec{static_cast<std::uint32_t>(p), static_cast<std::uint16_t>(q), {}};
  // A record without a token is still valid and leaves it empty; a token that is not a string
  // rejects the record.
  if (auto token = v.find("token"); token != v.end()) {
    if (!token->is_string()) return std::nullopt;
    rec.token = token->get<std::string>();
  }
  return rec;
}

Result<void> write_instance_coordination(const fs::path& dir, std::uint32_t pid, std::uint16_t port,
                                         const std::string& token) {
  if (auto r = ensure_private_dir(dir); !r) return r;
  // The ordered variant keeps the keys in the order they are set here; plain json would sort them.
  nlohmann::ordered_json rec;
  rec["pid"] = pid;
  rec["flush_port"] = port;
  rec["token"] = token;
  return write_file_whole(dir / kInstanceCoordinationFile, rec.dump());
}

Result<std::string> make_instance_token() {
  std::array<unsigned char, 32> bytes{};
  if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1)
    return fail("could not make the instance token: no random bytes");
  std::string out;
  out.reserve(64);
  // Two digits per byte, zero-padded (10 becomes "0a"), so 32 bytes always give 64 characters.
  for (unsigned char b : bytes) out += fmt::format("{:02x}", b);
  return out;
}

// Takes effect with the next flush request; one already running keeps its copy. An empty function
// removes the handshake.
void set_instance_flush_handshake(InstanceFlushHandshake fn) {
  std::lock_guard lock(g_handshake_mu);
  handshake_slot() = std::move(fn);
}

std::shared_ptr<CoordinationListener> start_flush_server_listener(AppHandle& app, CoordinationOptions options) {
  auto listener = std::make_shared<Listener>(runtime());
  if (auto error = listener->open(app, options)) {
    log_err(fmt::format("[Talvenor] instance flush server stopped: {}", *error));
    return std::make_shared<StoppedListener>();
  }
  listener->start_accepting();
  return listener;
}

// The handle can be dropped because the running accept loop keeps the listener alive.
void flush_server_listener(AppHandle& app) { (void)start_flush_server_listener(app); }

void show_main_window(AppHandle& app) {
  Window* w = app.window("main");
  if (!w) {
    // Without a "main" window the first other one that exists is used, but not the overlay.
    for (const auto& label : app.window_labels()) {
      if (label == "overlay") continue;
      if ((w = app.window(label))) break;
    }
  }
  if (!w) return;
  w->unminimize();
  w->show();
  w->set_focus();
}

}  // namespace talvenor
