/*
 * Finds out whether the network is reachable, sends single requests that a purge can cut short,
 * and reads a server's clock from its Date header. Transfers run on a curl multi handle in the
 * calling thread and block it; probe_connectivity_async moves the probe to a blocking worker for
 * that reason. Probes share one lazily created connection and name cache, and a test override
 * replaces them entirely. server_time_ms uses a handle of its own and sends it through
 * send_unless_purged, so a change of the purge generation voids its result.
 */
#include "updates/connectivity_probe.h"

#include <curl/curl.h>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <random>

#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/core_state.h"
#include "lib/close_on_exec.h"
#include "lib/runtime.h"
#include "settings/backend_config.h"
#include "updates/update_timings.h"

namespace talvenor {
namespace {

const char* const kPublicProbeUrls[] = {"https://www.google.com/generate_204",
                                        "https://cp.cloudflare.com/generate_204"};

std::mutex g_override_mu;
std::function<bool()> g_override;

// The probe's shared client: a connection and name cache shared by every probe of the process. A failed
// creation is tried again by the next probe.
struct ProbeClient {
  CURLSH* share = nullptr;
  // One mutex for each kind of shared data, indexed by curl's own enum, so work on the name cache
  // does not wait for the connection cache.
  std::mutex locks[CURL_LOCK_DATA_LAST];
  ~ProbeClient() {
    // curl calls the lock callbacks during this cleanup; the mutexes still exist, since members
    // are destroyed after the destructor body.
    if (share) curl_share_cleanup(share);
  }
};
std::mutex g_client_mu;
std::shared_ptr<ProbeClient> g_client;

// The access kind is ignored: shared and exclusive access both take the same mutex.
void share_lock(CURL*, curl_lock_data data, curl_lock_access, void* user) {
  static_cast<ProbeClient*>(user)->locks[data].lock();
}
void share_unlock(CURL*, curl_lock_data data, void* user) { static_cast<ProbeClient*>(user)->locks[data].unlock(); }

std::shared_ptr<ProbeClient> probe_client() {
  std::lock_guard lock(g_client_mu);
  if (g_client) return g_client;
  curl_global_init(CURL_GLOBAL_DEFAULT);
  auto c = std::make_shared<ProbeClient>();
  c->share = curl_share_init();
  if (!c->share) return nullptr;
  curl_share_setopt(c->share, CURLSHOPT_LOCKFUNC, share_lock);
  curl_share_setopt(c->share, CURLSHOPT_UNLOCKFUNC, share_unlock);
  // The raw pointer stays valid because the share is owned by the very object it points to.
  curl_share_setopt(c->share, CURLSHOPT_USERDATA, c.get());
  curl_share_setopt(c->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
  curl_share_setopt(c->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
  curl_share_setopt(c->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  g_client = c;
  return c;
}

// The body is never read: the first byte of it ends the transfer (the status is known by then).
size_t drop_body(char*, size_t, size_t, void*) { return 0; }

// Without `any_reply` only 204 counts, so a login page of a local network that answers 200 or
// redirects does not pass as online. With it, 2xx, 4xx and 5xx all show that the server was
// reached, while a redirect does not. A status of 0 fails both ways.
bool judge(long status, bool any_reply) {
  if (!any_reply) return status == 204;
  return (status >= 200 && status <= 299) || (status >= 400 && status <= 599);
}

long status_of(CURL* easy, CURLcode rc) {
  // A write error is the normal end of a reply with a body, because drop_body accepts no bytes;
  // the status is valid then. Other errors give 0.
  if (rc != CURLE_OK && rc != CURLE_WRITE_ERROR) return 0;
  long status = 0;
  curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
  return status;
}

bool real_probe() {
  auto endpoints = probe_endpoints();
  // Held until the function returns, so the share outlives the easy handles attached to it.
  auto client = probe_client();
  if (!client) return false;
  const UpdateTimings t = update_timings();
  CURLM* multi = curl_multi_init();
  if (!multi) return false;
  struct Task {
    CURL* easy;
    bool any_reply;
  };
  std::vector<Task> tasks;
  for (const auto& ep : endpoints) {
    CURL* easy = curl_easy_init();
    if (!easy) continue;
    curl_easy_setopt(easy, CURLOPT_URL, ep.url.c_str());
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    open_sockets_close_on_exec(easy);
    curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(t.probe_connect.count()));
    curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, static_cast<long>(t.probe_total.count()));
    // A redirect has to be judged by its own status, not by the page it leads to.
    curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, drop_body);
    curl_easy_setopt(easy, CURLOPT_SHARE, client->share);
    // Stores the index this task is about to get, so it must be set before the push_back. The
    // result loop reads it back to find the task.
    curl_easy_setopt(easy, CURLOPT_PRIVATE, reinterpret_cast<char*>(tasks.size()));
    tasks.push_back({easy, ep.any_reply});
    curl_multi_add_handle(multi, easy);
  }
  bool online = false;
  size_t left = tasks.size();
  while (left > 0 && !online) {
    int running = 0;
    curl_multi_perform(multi, &running);
    int queued = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi, &queued)) {
      if (msg->msg != CURLMSG_DONE) continue;
      char* priv = nullptr;
      curl_easy_getinfo(msg->easy_handle, CURLINFO_PRIVATE, &priv);
      const Task& task = tasks[reinterpret_cast<size_t>(priv)];
      if (judge(status_of(msg->easy_handle, msg->data.result), task.any_reply)) online = true;
      --left;
    }
    // Waits for socket activity, at most 100 ms, and is skipped once the answer is known so that
    // one success returns without delay.
    if (left > 0 && !online) curl_multi_poll(multi, nullptr, 0, 100, nullptr);
  }
  // Whatever still runs is abandoned here.
  for (auto& task : tasks) {
    // Each handle leaves the multi handle before it is freed, and the multi handle goes last.
    curl_multi_remove_handle(multi, task.easy);
    curl_easy_cleanup(task.easy);
  }
  curl_multi_cleanup(multi);
  return online;
}

std::string trim_trailing_slashes(std::string s) {
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

struct DateCapture {
  std::optional<std::string> date;
};

// curl calls this for each header line, without a terminating zero. It must return the full byte
// count, as anything else aborts the transfer.
size_t capture_date(char* data, size_t size, size_t n, void* user) {
  auto* cap = static_cast<DateCapture*>(user);
  std::string_view line(data, size * n);
  if (line.rfind("HTTP/", 0) == 0) cap->date.reset();  // a new reply (after a redirect)
  constexpr std::string_view kName = "date:";
  if (line.size() >= kName.size()) {
    bool match = true;
    for (size_t i = 0; i < kName.size(); ++i)
      if (std::tolower(static_cast<unsigned char>(line[i])) != kName[i]) { match = false; break; }
    if (match) {
      std::string_view v = line.substr(kName.size());
      while (!v.empty() && (v.back() == '\n' || v.back() == '\r')) v.remove_suffix(1);
      while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
      while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
      cap->date = std::string(v);
    }
  }
  return size * n;
}

}  // namespace

std::vector<std::string> public_probe_urls() {
  std::vector<std::string> urls;
  // A variable that is set replaces the built-in list even when it is empty; no public address is
  // asked then and server_time_ms has no result.
  if (const char* env = std::getenv("TALVENOR_PROBE_URLS")) {
    std::string cur;
    for (const char* p = env;; ++p) {
      // The terminating zero counts as a separator, so the last entry is stored too. Empty entries
      // are skipped: "a,, b" gives "a" and "b".
      if (*p == 0 || *p == ',' || *p == ' ' || *p == '\t' || *p == '\n') {
        if (!cur.empty()) urls.push_back(cur);
        cur.clear();
        if (*p == 0) break;
      } else {
        cur += *p;
      }
    }
    return urls;
  }
  for (const char* u : kPublicProbeUrls) urls.emplace_back(u);
  return urls;
}

std::vector<ProbeEndpoint> probe_endpoints() {
  std::vector<ProbeEndpoint> out;
  for (auto& u : public_probe_urls()) out.push_back({u, false});
  if (auto base = backend_base_url()) {
    std::string b = trim_trailing_slashes(*base);
    // A base made only of slashes is empty by now and adds no endpoint. For the others any reply
    // will do, since even a refusal such as 401 proves the backend was reached.
    if (!b.empty()) out.push_back({b + "/auth/v1/health", true});
  }
  return out;
}

// An empty function brings the real probe back.
void set_connectivity_probe_for_tests(std::function<bool()> fn) {
  std::lock_guard lock(g_override_mu);
  g_override = std::move(fn);
}

bool probe_connectivity() {
  std::function<bool()> fn;
  {
    std::lock_guard lock(g_override_mu);
    // Copied under the lock and called outside it, so a slow override blocks nobody and may itself
    // replace the override.
    fn = g_override;
  }
  if (fn) return fn();
  return real_probe();
}

boost::asio::awaitable<bool> probe_connectivity_async() {
  return boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&, void(bool)>(
      [](auto handler) {
        // The handler can only be moved; the shared pointer lets both lambdas hold it and stay
        // copyable.
        auto h = std::make_shared<decltype(handler)>(std::move(handler));
        spawn_blocking([h] {
          bool online = probe_connectivity();
          auto ex = boost::asio::get_associated_executor(*h);
          // Posting to the handler's executor resumes the coroutine there instead of on the
          // blocking worker.
          boost::asio::post(ex, [h, online]() mutable { std::move (*h)(online); });
        });
      },
      boost::asio::use_awaitable);
}

// Drives the prepared `easy` until it finishes or the purge generation differs from `snapshot`.
// The caller keeps ownership of `easy` and takes the snapshot before preparing the request. An
// HTTP error such as 500 is still a Response; Failed means that no status arrived.
SendOutcome send_unless_purged(CURL* easy, std::uint64_t snapshot) {
  const auto poll = update_timings().purge_poll;
  auto purged = [snapshot] { return flags::request_purge_generation.load() != snapshot; };
  // A purge between the snapshot and this call is seen at once.
  if (purged()) return {SendOutcome::Kind::Purged, 0, {}};
  CURLM* multi = curl_multi_init();
  if (!multi) return {SendOutcome::Kind::Failed, 0, "could not start the request"};
  curl_multi_add_handle(multi, easy);
  std::minstd_rand coin(std::random_device{}());
  SendOutcome out;
  auto finished = [&]() -> bool {
    int running = 0;
    curl_multi_perform(multi, &running);
    int queued = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi, &queued)) {
      if (msg->msg != CURLMSG_DONE) continue;
      CURLcode rc = msg->data.result;
      long status = status_of(easy, rc);
      if (status > 0) out = {SendOutcome::Kind::Response, status, {}};
      else out = {SendOutcome::Kind::Failed, 0, curl_easy_strerror(rc)};
      return true;
    }
    return false;
  };
  for (;;) {
    // Either branch may be looked at first when both are ready.
    if (coin() & 1) {
      if (purged()) { out = {SendOutcome::Kind::Purged, 0, {}}; break; }
      if (finished()) break;
    } else {
      if (finished()) break;
      if (purged()) { out = {SendOutcome::Kind::Purged, 0, {}}; break; }
    }
    // The timeout bounds how long a purge can go unnoticed while the sockets are quiet.
    curl_multi_poll(multi, nullptr, 0, static_cast<int>(poll.count()), nullptr);
  }
  curl_multi_remove_handle(multi, easy);
  curl_multi_cleanup(multi);
  return out;
}

std::optional<std::int64_t> parse_http_date_ms(std::string_view value) {
  // Control characters and bytes beyond ASCII are refused. That includes an embedded zero, which
  // would cut the value short in c_str() below.
  for (unsigned char c : value)
    if (c != '\t' && (c < 0x20 || c > 0x7E)) return std::nullopt;
  std::string v(value);
  time_t t = curl_getdate(v.c_str(), nullptr);
  if (t == static_cast<time_t>(-1)) return std::nullopt;
  // Widened before the multiplication, so a narrow time_t cannot overflow. The result has
  // whole-second precision.
  return static_cast<std::int64_t>(t) * 1000;
}

std::optional<std::int64_t> server_time_ms() {
  // Taken before anything else, so a purge during the setup below is noticed as well.
  std::uint64_t snapshot = flags::request_purge_generation.load();
  auto urls = public_probe_urls();
  if (urls.empty()) return std::nullopt;
  curl_global_init(CURL_GLOBAL_DEFAULT);
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> easy(curl_easy_init(), curl_easy_cleanup);
  if (!easy) return std::nullopt;
  DateCapture cap;
  curl_easy_setopt(easy.get(), CURLOPT_URL, urls.front().c_str());
  curl_easy_setopt(easy.get(), CURLOPT_NOSIGNAL, 1L);
  open_sockets_close_on_exec(easy.get());
  curl_easy_setopt(easy.get(), CURLOPT_TIMEOUT_MS, static_cast<long>(update_timings().server_time_total.count()));
  // Redirects are followed here, and the date kept is that of the last reply.
  curl_easy_setopt(easy.get(), CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(easy.get(), CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(easy.get(), CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(easy.get(), CURLOPT_HEADERFUNCTION, capture_date);
  curl_easy_setopt(easy.get(), CURLOPT_HEADERDATA, &cap);
  curl_easy_setopt(easy.get(), CURLOPT_WRITEFUNCTION, drop_body);
  SendOutcome out = send_unless_purged(easy.get(), snapshot);
  if (out.kind != SendOutcome::Kind::Response) return std::nullopt;
  // A purge may come after the last check inside send_unless_purged, so a reply that has already
  // arrived is dropped too.
  if (flags::request_purge_generation.load() != snapshot) return std::nullopt;
  if (!cap.date) return std::nullopt;
  return parse_http_date_ms(*cap.date);
}

}  // namespace talvenor
