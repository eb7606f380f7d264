/*
 * Runs one Google sign-in attempt: it listens on a loopback port, opens the authorisation page in
 * a window of the app or in the system browser, and waits for the redirect that carries a code or
 * an error. The accept loop and the window's navigation handler both feed one channel, and a
 * shared flag lets the first of them win. A global attempt number makes an older attempt stop when
 * a newer one starts. The command handler at the end runs all this on a blocking worker and
 * answers later.
 */
#include "settings/google_oauth_loopback.h"

#include <sys/socket.h>
#include <sys/time.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <future>
#include <memory>
#include <thread>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <curl/curl.h>
#include <fmt/format.h>

#include "config/build_info.h"
#include "lib/close_on_exec.h"
#include "lib/channel.h"
#include "lib/guarded.h"
#include "lib/log.h"
#include "lib/runtime.h"
#include "platform/external_window.h"

namespace talvenor {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

// Number of the newest attempt. Each attempt remembers its own number and gives up once this one
// differs.
std::atomic<std::uint64_t> g_attempts{0};

constexpr std::string_view kPage =
    "<!doctype html><html><head><meta charset=\"utf-8\"><title>Talvenor</title></head><body "
    "style=\"font-family:system-ui;text-align:center;padding:40px;color:#333\"><p>Returning to Talvenor…</p><p "
    "style=\"font-size:13px;color:#666\">You can close this tab.</p></body></html>";

// The hosts that the sign-in and consent pages navigate to (pages and frames): the in-app window loads
// nothing else. Hosts that serve what users put up (googleusercontent.com, sites.google.com, YouTube) are left
// out, and so is the rest of google.com: a page there could stand in for the consent page.
constexpr std::string_view kGoogleHosts[] = {
    "accounts.google.com",  // sign-in, account choice, consent
    "accounts.google.co.in",  // the regional step that sets the sign-in cookies
    "ssl.gstatic.com", "www.gstatic.com",  // the pages' own frames and files
    "apis.google.com",                     // the sign-in helper frame
    "oauth2.googleapis.com",               // the token address
};

// The outcome channel carries either a redirect URL or a failure text.
struct Outcome {
  bool ok;
  std::string text;
};

struct UrlParts {
  std::string scheme, host, port;
};

// Parses an absolute URL with libcurl's parser; the parser's error text on failure.
Result<UrlParts> parse_url(const std::string& url) {
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> h(curl_url(), curl_url_cleanup);
  if (!h) return fail("out of memory");
  if (CURLUcode rc = curl_url_set(h.get(), CURLUPART_URL, url.c_str(), 0); rc != CURLUE_OK)
    return fail(curl_url_strerror(rc));
  // A part the URL lacks comes back as an empty string. The text belongs to libcurl, so it is
  // copied and then released with curl_free, which accepts null.
  auto part = [&](CURLUPart what, unsigned flags) {
    char* out = nullptr;
    std::string v;
    if (curl_url_get(h.get(), what, &out, flags) == CURLUE_OK && out) v = out;
    curl_free(out);
    return v;
  };
  // The default port is filled in for a known scheme, so an https address without a port and the
  // same one with :443 compare equal.
  UrlParts p{part(CURLUPART_SCHEME, 0), part(CURLUPART_HOST, 0), part(CURLUPART_PORT, CURLU_DEFAULT_PORT)};
  // Scheme and host ignore case, so both are lowered here and later comparisons can be plain.
  for (auto& c : p.scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  for (auto& c : p.host) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return p;
}

// Closes the channel once the last holder of a sender is gone.
struct SenderGuard {
  explicit SenderGuard(std::shared_ptr<Channel<Outcome>> c) : channel(std::move(c)) {}
  SenderGuard(const SenderGuard&) = delete;
  SenderGuard& operator=(const SenderGuard&) = delete;
  // Closing wakes the waiting attempt with a definite end, where it would otherwise sit until its
  // deadline.
  ~SenderGuard() { channel->close(); }
  std::shared_ptr<Channel<Outcome>> channel;
};
using Sender = std::shared_ptr<SenderGuard>;

std::string env_text(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

// Both sides must come from parse_url, which has lowered the names and filled in default ports.
bool same_origin(const UrlParts& a, const UrlParts& b) {
  return a.scheme == b.scheme && a.host == b.host && a.port == b.port;
}

// Window work belongs on the main thread, so this only hands it over. It does nothing when no
// window has the label, which lets every exit path call it.
void destroy_oauth_window(AppHandle& app) {
  app.run_on_main([&app] {
    if (Window* w = app.window(kGoogleOAuthWindowLabel)) w->destroy();
  });
}

void set_timeout(int fd, int option, std::chrono::milliseconds d) {
  // Splits the duration into whole seconds and microseconds: 1500 ms becomes 1 s and 500000 us. A
  // zero duration would mean no timeout at all to the socket.
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(d.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>((d.count() % 1000) * 1000);
  (void)setsockopt(fd, SOL_SOCKET, option, &tv, sizeof tv);
}

// Writes everything (errors ignored: the browser may have gone).
void write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    // MSG_NOSIGNAL turns a closed peer into an error return; without it the process would get
    // SIGPIPE. A short send is continued with the rest.
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n <= 0) return;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
}

// Replaces invalid UTF-8 sequences with U+FFFD.
std::string to_valid_utf8(std::string_view in) {
  std::string out;
  out.reserve(in.size());
  std::size_t i = 0;
  while (i < in.size()) {
    auto c = static_cast<unsigned char>(in[i]);
    // The lead byte gives the sequence length, and 0 marks a byte that cannot start one. For
    // example 0xC3 shifted right by 5 is 6, so two bytes are expected.
    std::size_t len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
    bool good = len > 0 && i + len <= in.size();
    for (std::size_t k = 1; good && k < len; ++k)
      good = (static_cast<unsigned char>(in[i + k]) & 0xC0) == 0x80;
    if (good && len > 1) {
      // Decodes the value to check its range: 0xC3 0xA9 gives 0xE9 and passes, while 0xC0 0xAF
      // gives 0x2F, which fits in one byte and is refused as overlong. Surrogates and values above
      // 0x10FFFF are refused too.
      unsigned cp = len == 2 ? (c & 0x1F) : len == 3 ? (c & 0x0F) : (c & 0x07);
      for (std::size_t k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(in[i + k]) & 0x3F);
      good = !(len == 2 && cp < 0x80) && !(len == 3 && cp < 0x800) && !(len == 4 && (cp < 0x10000 || cp > 0x10FFFF)) &&
             !(cp >= 0xD800 && cp <= 0xDFFF);
    }
    if (good) {
      out.append(in.substr(i, len));
      i += len;
    } else {
      out.append("\xEF\xBF\xBD");
      // Skips one byte only, so a good character after a broken lead byte survives: 0xC3 followed
      // by A becomes U+FFFD and A.
      ++i;
    }
  }
  return out;
}

// The outcome of the browser's return: the URL for a code, our own text for an error.
Outcome outcome_of_redirect(std::string url, std::uint16_t) {
  // Cuts the URL down to what follows host and port, the form oauth_return_kind expects. The
  // search starts three characters after the scheme so the slashes of :// are not taken for the
  // path.
  std::string_view target(url);
  if (auto scheme = target.find("://"); scheme != std::string_view::npos) {
    auto path = target.find_first_of("/?#", scheme + 3);
    target = path == std::string_view::npos ? std::string_view("/") : target.substr(path);
  }
  if (oauth_return_kind(target) == OAuthReturn::code) return {true, std::move(url)};
  return {false, std::string(kGoogleSignInRefusedText)};
}

// Runs on a detached thread and holds shared copies of all it uses, so it may outlive the attempt
// that started it. It ends at the deadline, on a newer attempt, on a delivered outcome or on an
// accept error. Returning drops its sender.
void oauth_loopback_accept_loop(std::shared_ptr<tcp::acceptor> listener, Sender sender,
                                std::shared_ptr<std::atomic<bool>> delivered, std::uint64_t generation,
                                std::uint16_t port, GoogleOAuthTimings timings) {
  const auto deadline = Clock::now() + timings.wait;
  while (Clock::now() < deadline && g_attempts.load() == generation && !delivered->load()) {
    boost::system::error_code ec;
    tcp::socket conn(listener->get_executor());
    listener->accept(conn, ec);
    // The listener does not block, so an idle loop comes back here and rechecks its end conditions
    // after every accept_poll.
    if (ec == asio::error::would_block || ec == asio::error::try_again) {
      std::this_thread::sleep_for(timings.accept_poll);
      continue;
    }
    if (ec) break;
    set_close_on_exec(conn.native_handle());
    std::optional<std::string> url = handle_oauth_loopback_request(conn.native_handle(), port, timings);
    // Favicon requests, empty connections and other stray requests do not end the attempt; the
    // loop goes on listening.
    if (!url) {
      conn.close(ec);
      continue;
    }
    // The exchange is atomic, so when the window's handler sees the same return, just one of the
    // two sends an outcome.
    if (!delivered->exchange(true)) sender->channel->send(outcome_of_redirect(std::move(*url), port));
    conn.close(ec);
    break;
  }
  boost::system::error_code ignored;
  // Releases the port, which a newer attempt may already be trying to bind.
  listener->close(ignored);
}

}  // namespace

// The environment variable replaces the built-in address; an empty value counts as unset. Attempts
// compare the requested URL with this address.
GoogleOAuthConfig::GoogleOAuthConfig() : authorize_url(build::kGoogleAuthUrl) {
  if (std::string from_env = env_text("TALVENOR_GOOGLE_AUTH_URL"); !from_env.empty()) authorize_url = from_env;
}

json google_page_settings_from_env() {
  json out = json::object();
  auto put = [&](const char* key, const char* var) {
    // Unset and empty variables leave their key out, so the page can tell a missing setting from a
    // given one.
    if (std::string v = env_text(var); !v.empty()) out[key] = v;
  };
  put("clientId", "TALVENOR_GOOGLE_CLIENT_ID");
  put("clientSecret", "TALVENOR_GOOGLE_CLIENT_SECRET");
  put("tokenUrl", "TALVENOR_GOOGLE_TOKEN_URL");
  if (std::string auth = env_text("TALVENOR_GOOGLE_AUTH_URL"); !auth.empty()) {
    // The pages add the request path themselves.
    constexpr std::string_view kPath = "/o/oauth2/v2/auth";
    // A value ending in this path keeps just the part before it; any other value is passed on
    // unchanged.
    if (auth.ends_with(kPath)) auth.resize(auth.size() - kPath.size());
    out["authBase"] = auth;
  }
  // Any non-empty value other than 1 gives false, while an unset variable leaves the key out.
  if (std::string in_app = env_text("TALVENOR_IN_APP_SIGN_IN"); !in_app.empty()) out["inAppSignIn"] = in_app == "1";
  return out.empty() ? json(nullptr) : out;
}

// Tells whether a URL points at our listener under either loopback name. It looks at host and port
// alone; whether the URL carries an outcome is decided by oauth_return_kind.
bool is_oauth_loopback_redirect(std::string_view url, std::uint16_t port) {
  for (const char* host : {"http://127.0.0.1:", "http://localhost:"}) {
    const std::string prefix = fmt::format("{}{}", host, port);
    if (!url.starts_with(prefix)) continue;
    // The port ends there: 198470 is another port.
    if (url.size() == prefix.size() || std::string_view("/?#").find(url[prefix.size()]) != std::string_view::npos)
      return true;
  }
  return false;
}

std::string_view oauth_loopback_page() { return kPage; }

std::uint64_t google_oauth_attempts() { return g_attempts.load(); }

// Answers one connection and returns the full redirect URL when it carried a code or an error,
// else nothing. The caller keeps ownership of the descriptor: it is shut down here but not closed.
std::optional<std::string> handle_oauth_loopback_request(int fd, std::uint16_t port, const GoogleOAuthTimings& timings) {
  // The timeouts keep a client that connects and stays silent from holding up the accept loop,
  // which serves one connection at a time.
  set_timeout(fd, SO_RCVTIMEO, timings.read_timeout);
  set_timeout(fd, SO_SNDTIMEO, timings.write_timeout);
  // One read is made and just the first line is used, so the request line has to arrive within
  // these 8192 bytes.
  std::string buf(8192, '\0');
  ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
  if (n < 0) return std::nullopt;
  buf.resize(static_cast<std::size_t>(n));
  // Makes the text valid UTF-8 before any of it travels on as part of the URL.
  std::string text = to_valid_utf8(buf);
  std::string_view line(text);
  if (auto end = line.find_first_of("\r\n"); end != std::string_view::npos) line = line.substr(0, end);
  // The request target is the second word of the first line.
  std::vector<std::string_view> words;
  // Splits on runs of whitespace: GET /?code=abc HTTP/1.1 gives three words, the second being the
  // target. The words are views into text, which must stay unchanged while they are used.
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && std::isspace(static_cast<unsigned char>(line[i]))) ++i;
    std::size_t start = i;
    while (i < line.size() && !std::isspace(static_cast<unsigned char>(line[i]))) ++i;
    if (i > start) words.push_back(line.substr(start, i - start));
  }
  if (words.size() < 2) {  // an empty connection, a port scan, a line that is no request
    ::shutdown(fd, SHUT_RDWR);
    return std::nullopt;
  }
  std::string target(words[1]);
  // Browsers ask for an icon on their own; an empty answer satisfies them without ending the
  // attempt.
  if (target.size() > 7 && target.starts_with("/favicon")) {
    write_all(fd, "HTTP/1.1 204 No Content\r\nConnection: close\r\n\r\n");
    ::shutdown(fd, SHUT_RDWR);
    return std::nullopt;
  }
  // A refusal from Google counts as a return as well, so it gets the page below and not a 404.
  if (words[0] != "GET" || oauth_return_kind(target) == OAuthReturn::other) {
    write_all(fd, "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
    ::shutdown(fd, SHUT_RDWR);
    return std::nullopt;
  }
  std::string reply = fmt::format(
      "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\nConnection: close\r\nContent-Length: "
      "{}\r\n\r\n{}",
      kPage.size(), kPage);
  write_all(fd, reply);
  ::shutdown(fd, SHUT_RDWR);
  // Rebuilt with the numeric address, whichever loopback name the browser used.
  return fmt::format("http://127.0.0.1:{}{}", port, target);
}

// Sorts a request target by its query: /?code=abc is a code, /?error=access_denied an error, and
// /?code= or /other?code=abc is neither. The listener, the navigation handler and
// outcome_of_redirect all rely on this one decision.
OAuthReturn oauth_return_kind(std::string_view target) {
  // The fragment goes first, so a question mark inside it is not taken for the start of the query.
  if (auto hash = target.find('#'); hash != std::string_view::npos) target = target.substr(0, hash);
  const auto q = target.find('?');
  const std::string_view path = target.substr(0, q);
  if (path != "/" && !path.empty()) return OAuthReturn::other;
  if (q == std::string_view::npos) return OAuthReturn::other;
  bool code = false, error = false;
  std::string_view query = target.substr(q + 1);
  while (!query.empty()) {
    const auto amp = query.find('&');
    const std::string_view pair = query.substr(0, amp);
    const std::string_view name = pair.substr(0, pair.find('='));
    // A pair without an equals sign is all name, which leaves the value empty and the pair without
    // effect.
    const std::string_view value = pair.size() > name.size() ? pair.substr(name.size() + 1) : std::string_view();
    if (name == "code" && !value.empty()) code = true;
    if (name == "error" && !value.empty()) error = true;
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  // A code wins when both are present.
  return code ? OAuthReturn::code : error ? OAuthReturn::error : OAuthReturn::other;
}

// Hosts must match a listed name exactly, over https; a subdomain of a listed host is refused, and
// so is a URL that does not parse.
bool google_oauth_host_allowed(std::string_view url) {
  auto parts = parse_url(std::string(url));
  if (!parts.ok() || parts->host.empty()) return false;
  if (parts->scheme != "https") return false;
  for (std::string_view h : kGoogleHosts)
    if (parts->host == h) return true;
  return false;
}

// Blocks the calling thread until the attempt ends, and in window mode also waits for work done on
// the main thread, so it belongs on a worker. Success returns the redirect URL; failure returns
// text for the user.
Result<std::string> run_google_oauth_loopback(AppHandle& app, const std::string& auth_url, bool in_app,
                                              const GoogleOAuthConfig& config) {
  const GoogleOAuthTimings& t = config.timings;
  // fetch_add returns the old count, so the first attempt is number 1. From here on older attempts
  // see a different number and wind down.
  const std::uint64_t generation = g_attempts.fetch_add(1) + 1;

  // A window left by an earlier attempt goes first.
  destroy_oauth_window(app);

  auto listener = std::make_shared<tcp::acceptor>(runtime());
  // Bound to the loopback address, so other machines cannot connect.
  const tcp::endpoint endpoint(asio::ip::make_address_v4("127.0.0.1"), config.port);
  // Retries because a superseded attempt may hold the port until its accept loop notices the new
  // number. Within a try the first error skips the remaining steps and is the one reported.
  for (int attempt = 1;; ++attempt) {
    boost::system::error_code ec;
    listener->open(endpoint.protocol(), ec);
    // Keeps child processes, such as a started browser, from inheriting the listener and holding
    // the port.
    if (!ec) set_close_on_exec(listener->native_handle());
    if (!ec) listener->set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec) listener->bind(endpoint, ec);
    if (!ec) listener->listen(asio::socket_base::max_listen_connections, ec);
    if (!ec) break;
    boost::system::error_code ignored;
    // The next try opens the acceptor anew, which needs it closed first.
    listener->close(ignored);
    if (attempt >= t.bind_tries)
      return fail(fmt::format("Could not start Google sign-in listener on port {}: {}", config.port, ec.message()));
    std::this_thread::sleep_for(t.bind_retry);
  }
  auto close_listener = [&] {
    boost::system::error_code ignored;
    listener->close(ignored);
  };
  // The accept loop depends on this: a blocking accept would stop it from seeing its deadline or a
  // newer attempt.
  if (boost::system::error_code ec; listener->non_blocking(true, ec), ec) {
    close_listener();
    return fail(ec.message());
  }

  auto parsed = parse_url(auth_url);
  if (!parsed.ok()) {
    close_listener();
    return fail("Invalid Google auth URL: " + parsed.error());
  }
  // Only Google's authorisation page is opened: an address from the page that points anywhere else
  // would hand the user's browser (or our window) to a site of someone else's choosing.
  auto expected = parse_url(config.authorize_url);
  if (!expected.ok() || parsed->scheme != expected->scheme || parsed->host != expected->host ||
      parsed->port != expected->port) {
    close_listener();
    return fail("Invalid Google auth URL: not the Google sign-in address");
  }

  // Shared ownership, because the accept thread and the window's handlers can outlive this call.
  auto channel = std::make_shared<Channel<Outcome>>();
  auto sender = std::make_shared<SenderGuard>(channel);
  auto delivered = std::make_shared<std::atomic<bool>>(false);
  try {
    std::thread(oauth_loopback_accept_loop, listener, sender, delivered, generation, config.port, t).detach();
  } catch (const std::system_error& e) {
    close_listener();
    return fail(e.what());
  }

  auto finish = [&] {
    // Set before the window goes, so its Destroyed event is not reported as a cancellation. It
    // also stops the accept loop.
    delivered->store(true);
    destroy_oauth_window(app);
  };

  if (in_app) {
    ExternalWindowOptions opts;
    opts.label = kGoogleOAuthWindowLabel;
    opts.url = auth_url;
    opts.title = kGoogleOAuthWindowTitle;
    opts.width = 520;
    opts.height = 720;
    opts.min_width = 360;
    opts.min_height = 480;
    opts.parent = "main";
    const std::uint16_t port = config.port;
    // Copied into the handler, which may run after this function has returned. The app itself is
    // captured by reference and has to outlive the handlers.
    const UrlParts allowed_origin = *expected;
    const auto close_delay = t.close_window_delay;
    // The browser coming back to the loopback address is caught here, before it loads; otherwise only
    // Google's own pages (and the configured authorisation address) load.
    opts.on_navigation = [&app, sender, delivered, port, allowed_origin, close_delay](const std::string& url) {
      if (is_oauth_loopback_redirect(url, port)) {
        // Only Google's return (the redirect path with a code or an error) ends the attempt; any other
        // address on the port is not loaded either.
        const std::string_view rest = std::string_view(url).substr(url.find(':', url.find("://") + 3));
        // At this point rest starts at the port's colon: :19847?code=x yields the target ?code=x,
        // which the next check sees as /?code=x.
        const auto at = rest.find_first_of("/?#");
        const std::string target = at == std::string_view::npos ? "/" : std::string(rest.substr(at));
        if (oauth_return_kind(target.starts_with("/") ? target : "/" + target) == OAuthReturn::other) return false;
        if (!delivered->exchange(true)) sender->channel->send(outcome_of_redirect(url, port));
        try {
          // The delay runs on its own thread so that the handler can answer at once.
          std::thread([&app, close_delay] {
            std::this_thread::sleep_for(close_delay);
            destroy_oauth_window(app);
          }).detach();
        } catch (const std::system_error&) {
          destroy_oauth_window(app);
        }
        return false;
      }
      if (google_oauth_host_allowed(url)) return true;
      auto parts = parse_url(url);
      // Lets a configured authorisation address load even when its host is not in the list.
      return parts.ok() && !parts->host.empty() && same_origin(*parts, allowed_origin);
    };
    opts.on_event = [sender, delivered](const WindowEvent& ev) {
      // A window closed before any outcome means the user gave up.
      if (ev.kind == WindowEvent::Kind::Destroyed && !delivered->load())
        sender->channel->send({false, "Google sign-in was cancelled."});
    };
    // The window is built on the main thread; the senders now live in its handlers only.
    auto opened = std::make_shared<std::promise<Result<void>>>();
    auto opened_result = opened->get_future();
    // The promise is shared because this task may still run after the wait below has given up.
    app.run_on_main([&app, opts = std::move(opts), opened]() mutable {
      try {
        ExternalWindowHost* host = external_window_host(app);
        opened->set_value(host ? host->open_external_window(opts) : Result<void>(fail("the window cannot be shown here")));
      } catch (const std::exception& e) {
        opened->set_value(fail(e.what()));
      }
    });
    // With this copy gone, the channel closes once the accept loop and the window's handlers have
    // let go of theirs.
    sender.reset();
    // A bounded wait, so a busy main thread cannot hold the attempt forever.
    if (opened_result.wait_for(t.window_open_wait) != std::future_status::ready) {
      finish();
      return fail("Could not open Google sign-in: the window did not open");
    }
    if (Result<void> r = opened_result.get(); !r.ok()) {
      finish();
      return fail("Could not open Google sign-in: " + r.error());
    }
    log_out(fmt::format("[Talvenor] Opened Google OAuth in-app webview (gen={})", generation));
  } else {
    // An empty string means the browser was started.
    if (std::string err = app.open_in_browser(auth_url); !err.empty()) {
      finish();
      return fail("Could not open the browser for Google sign-in: " + err);
    }
    log_out(fmt::format("[Talvenor] Opened Google OAuth in system browser (gen={})", generation));
  }

  const auto deadline = Clock::now() + t.wait;
  for (;;) {
    if (g_attempts.load() != generation) {
      finish();
      return fail("Google sign-in was superseded by a new attempt.");
    }
    const auto now = Clock::now();
    if (now >= deadline) {
      finish();
      return fail("Google sign-in timed out. Please try again.");
    }
    auto remaining = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now);
    // Waits one poll step at most, so a newer attempt is noticed soon, and never past the
    // deadline: with 120 ms left, a 500 ms poll waits 120 ms.
    auto got = channel->recv_for(std::min(t.poll, remaining));
    if (!got) {
      // Nothing received has two meanings: a closed channel can bring no outcome any more, while
      // an open one just reached the end of a poll step.
      if (channel->closed()) {
        finish();
        return fail("Google sign-in failed.");
      }
      continue;
    }
    finish();
    if (!got->ok) return fail(got->text);
    // After the redirect the user may still be in the browser, so the main window is brought
    // forward. This happens for a code, not for a refusal.
    app.run_on_main([&app] {
      if (Window* w = app.window("main")) {
        w->unminimize();
        w->set_focus();
      }
    });
    return got->text;
  }
}

namespace {

Guarded<SignInWindowHooks> g_window_hooks;

// Checks the arguments, hands the attempt to a blocking worker and returns a deferred reply; the
// worker answers through the responder.
Reply google_oauth_loopback(Invocation& in) {
  std::string auth_url;
  std::optional<bool> in_app;
  if (!in.text("authUrl", auth_url) || !in.opt_boolean("inApp", in_app)) return in.failure();
  Responder respond = in.take_responder();
  AppHandle* app = &in.app();
  const bool window = in_app.value_or(false);
  // The overlay stays out of the way of the sign-in window for the whole attempt.
  const SignInWindowHooks hooks = g_window_hooks.get();
  // The hooks were copied once above, so opening and closed come from the same set even if they
  // are replaced during the attempt.
  if (window && hooks.opening) app->run_on_main([app, opening = hooks.opening] { opening(*app); });
  spawn_blocking([app, auth_url = std::move(auth_url), window, hooks, respond] {
    Reply reply = Reply::null();
    // An exception becomes a failure reply, so the closed hook and the answer below are still
    // reached.
    try {
      reply = Reply::from(run_google_oauth_loopback(*app, auth_url, window));
    } catch (const std::exception& e) {
      reply = Reply::failure(e.what());
    }
    // Queued after success and failure alike, and before the answer goes out.
    if (window && hooks.closed) app->run_on_main([app, closed = hooks.closed] { closed(*app); });
    respond(std::move(reply));
  });
  return Reply::deferred();
}

const CommandEntry kCommands[] = {
    {"google_oauth_loopback", CommandKind::Async, google_oauth_loopback},
};

}  // namespace

// Takes effect from the next attempt; one already running keeps its copy.
void set_sign_in_window_hooks(SignInWindowHooks hooks) { g_window_hooks.set(std::move(hooks)); }

std::span<const CommandEntry> google_oauth_commands() { return kCommands; }

}  // namespace talvenor
