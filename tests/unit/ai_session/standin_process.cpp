/*
 * Starts a Node server as a child process, learns its port from its standard output and then sends
 * it HTTP requests through libcurl. The constructor does the whole start in order: check packages,
 * fork, wait for the port, fetch the key. A start that fails leaves port_ at 0 and a reason in
 * error_. The destructor ends and reaps the child.
 */
#include "unit/ai_session/standin_process.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <regex>

namespace talvenor::testing {
namespace {

// libcurl aborts the transfer when this returns another count than it was given, so the full size
// is reported.
size_t collect(char* p, size_t size, size_t n, void* out) {
  static_cast<std::string*>(out)->append(p, size * n);
  return size * n;
}

}  // namespace

StandinProcess::StandinProcess() {
  namespace fs = std::filesystem;
  fs::path dir = fs::path(TALVENOR_SOURCE_DIR) / "tests" / "standin";
  if (!fs::exists(dir / "node_modules" / "ws")) {
    error_ = "the stand-in's packages are not installed (npm ci in tests/standin)";
    return;
  }
  int out[2];
  if (pipe(out) != 0) {
    error_ = "pipe failed";
    return;
  }
  pid_ = fork();
  if (pid_ == 0) {
    dup2(out[1], 1);
    int devnull = open("/dev/null", O_WRONLY);
    if (devnull >= 0 && !getenv("STANDIN_VERBOSE")) dup2(devnull, 2);
    close(out[0]);
    std::string server = (dir / "server.mjs").string();
    execlp("node", "node", server.c_str(), "--port", "0", "--host", "127.0.0.1", static_cast<char*>(nullptr));
    // Reached only when execlp fails; _exit skips the exit handlers and stdio buffers copied from
    // the test process.
    _exit(127);
  }
  // With the parent's write end closed, read returns 0 once the child is gone, instead of waiting
  // out the 15 seconds.
  close(out[1]);
  std::string text;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
  std::smatch m;
  std::regex re("STANDIN_PORT=(\\d+)");
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd p{out[0], POLLIN, 0};
    if (poll(&p, 1, 200) > 0) {
      char buf[256];
      ssize_t n = read(out[0], buf, sizeof buf);
      if (n <= 0) break;
      text.append(buf, static_cast<size_t>(n));
      if (std::regex_search(text, m, re)) {
        port_ = std::stoi(m[1].str());
        break;
      }
    }
  }
  close(out[0]);
  if (!port_) {
    error_ = "the stand-in did not start (is node installed?)";
    return;
  }
  // Needs port_ set first, because control builds its address from it.
  auto cfg = control("GET", "/config");
  if (cfg.is_object()) anon_key_ = cfg.value("anonKey", "");
}

StandinProcess::~StandinProcess() {
  // pid_ stays -1 without a child, and kill(-1) would signal every process it may reach.
  if (pid_ > 0) {
    kill(pid_, SIGTERM);
    int status = 0;
    waitpid(pid_, &status, 0);
  }
}

nlohmann::json StandinProcess::control(const std::string& method, const std::string& path,
                                       const std::optional<nlohmann::json>& body) const {
  CURL* c = curl_easy_init();
  if (!c) return nullptr;
  std::string url = this->url() + "/__control" + path, reply, payload;
  curl_slist* headers = curl_slist_append(nullptr, "content-type: application/json");
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, method.c_str());
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &reply);
  curl_easy_setopt(c, CURLOPT_TIMEOUT, 10L);
  if (body) {
    // libcurl keeps only the pointer, so payload must outlive curl_easy_perform.
    payload = body->dump();
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, payload.c_str());
  }
  CURLcode rc = curl_easy_perform(c);
  curl_slist_free_all(headers);
  curl_easy_cleanup(c);
  if (rc != CURLE_OK) return nullptr;
  auto v = nlohmann::json::parse(reply, nullptr, false);
  return v.is_discarded() ? nlohmann::json(nullptr) : v;
}

}  // namespace talvenor::testing
