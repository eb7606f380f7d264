// Speed of the self-update's parts on this machine, against a loopback HTTP server of its own:
//  - the connectivity check online (a loopback 204) and offline (targets that accept and never answer);
//  - a 100 MB program fetched by the updater: (a) the download to disk (request to last byte written)
//    against `curl -o` of the same file; (b) the whole install (download, verify, fsync, rename) against
//    `curl -o` followed by an fsync of the file (the updater makes its download durable before the rename);
//  - the signature check of 100 MB, prehashed ("ED": BLAKE2b-512 of the file, then Ed25519) and legacy
//    ("Ed": Ed25519 over the whole file).
// Keys and signatures are made here with libsodium in minisign's formats.
//   build/bench_update_speed [megabytes] [runs]
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <sodium.h>

#include <csignal>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/linux/linux_updater.h"
#include "updates/connectivity_probe.h"

using namespace talvenor;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// The 1-minute load average, so every figure carries how busy the machine was.
double load1() {
  double l = -1;
  std::ifstream("/proc/loadavg") >> l;
  return l;
}

double ms_since(Clock::time_point t0) { return std::chrono::duration<double, std::milli>(Clock::now() - t0).count(); }
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

std::string b64(const unsigned char* p, size_t n) {
  std::string out(sodium_base64_encoded_len(n, sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), p, n, sodium_base64_VARIANT_ORIGINAL);
  out.resize(std::strlen(out.c_str()));
  return out;
}
std::string b64(const std::string& s) { return b64(reinterpret_cast<const unsigned char*>(s.data()), s.size()); }

// A loopback server: GET /generate_204 answers 204, any other path the file (with its length). With
// `silent`, it accepts connections and never answers.
struct Server {
  int fd = -1;
  int port = 0;
  std::string file;
  bool silent = false;
  std::atomic<bool> stop{false};
  std::thread th;
  std::vector<int> held;

  explicit Server(std::string f, bool quiet = false) : file(std::move(f)), silent(quiet) {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd, 64);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
    th = std::thread([this] { loop(); });
  }
  ~Server() {
    stop = true;
    ::shutdown(fd, SHUT_RDWR);
    ::close(fd);
    th.join();
    for (int c : held) ::close(c);
  }
  std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port) + path; }

  void loop() {
    while (!stop) {
      int c = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) return;
      if (silent) {
        held.push_back(c);
        continue;
      }
      std::thread([this, c] { serve(c); }).detach();
    }
  }
  void serve(int c) {
    std::string req;
    char buf[4096];
    while (req.find("\r\n\r\n") == std::string::npos) {
      ssize_t n = ::read(c, buf, sizeof buf);
      if (n <= 0) break;
      req.append(buf, static_cast<size_t>(n));
    }
    if (req.rfind("GET /generate_204", 0) == 0) {
      std::string r = "HTTP/1.1 204 No Content\r\nConnection: close\r\n\r\n";
      (void)!::write(c, r.data(), r.size());
    } else {
      int f = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
      struct stat st{};
      ::fstat(f, &st);
      std::string h = "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nContent-Length: " +
                      std::to_string(st.st_size) + "\r\nConnection: close\r\n\r\n";
      (void)!::write(c, h.data(), h.size());
      off_t off = 0;
      while (off < st.st_size)
        if (::sendfile(c, f, &off, static_cast<size_t>(st.st_size - off)) <= 0) break;
      ::close(f);
    }
    ::close(c);
  }
};

struct Keys {
  unsigned char id[8];
  unsigned char pk[crypto_sign_PUBLICKEYBYTES];
  unsigned char sk[crypto_sign_SECRETKEYBYTES];
  std::string setting() const {  // Base64 of the public key file
    std::string raw = "Ed" + std::string(reinterpret_cast<const char*>(id), 8) + std::string(reinterpret_cast<const char*>(pk), 32);
    return b64("untrusted comment: bench key\n" + b64(raw) + "\n");
  }
  // The .minisig text over `data`: prehashed ("ED") or legacy ("Ed").
  std::string sign(const std::vector<unsigned char>& data, bool prehashed, const std::string& version) const {
    unsigned char sig[64];
    if (prehashed) {
      unsigned char h[64];
      crypto_generichash(h, sizeof h, data.data(), data.size(), nullptr, 0);
      crypto_sign_detached(sig, nullptr, h, sizeof h, sk);
    } else {
      crypto_sign_detached(sig, nullptr, data.data(), data.size(), sk);
    }
    std::string comment = "timestamp:0\tfile:talvenor\tversion:" + version;
    std::string global_msg = std::string(reinterpret_cast<const char*>(sig), 64) + comment;
    unsigned char global[64];
    crypto_sign_detached(global, nullptr, reinterpret_cast<const unsigned char*>(global_msg.data()), global_msg.size(), sk);
    std::string line = std::string(prehashed ? "ED" : "Ed") + std::string(reinterpret_cast<const char*>(id), 8) +
                       std::string(reinterpret_cast<const char*>(sig), 64);
    return "untrusted comment: bench\n" + b64(line) + "\ntrusted comment: " + comment + "\n" + b64(global, 64) + "\n";
  }
};

}  // namespace

int main(int argc, char** argv) {
  const size_t mb = argc > 1 ? static_cast<size_t>(std::max(1, std::atoi(argv[1]))) : 100;
  const int runs = argc > 2 ? std::max(1, std::atoi(argv[2])) : 5;
  std::signal(SIGPIPE, SIG_IGN);  // clients close early (the check abandons the slower requests)
  if (sodium_init() < 0) return 1;
  const double load_before = load1();
  fs::path dir = fs::temp_directory_path() / ("talvenor-bench-update-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  const fs::path payload = dir / "payload";
  std::vector<unsigned char> data(mb << 20);
  randombytes_buf(data.data(), data.size());
  std::ofstream(payload, std::ios::binary).write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));

  Server server(payload.string());
  Server silent(payload.string(), true);

  // The connectivity check.
  std::vector<double> online, offline;
  ::setenv("TALVENOR_PROBE_URLS", server.url("/generate_204").c_str(), 1);
  ::setenv("SUPABASE_URL", server.url("").c_str(), 1);
  (void)probe_connectivity();
  for (int i = 0; i < std::max(runs, 11); ++i) {
    auto t0 = Clock::now();
    bool ok = probe_connectivity();
    online.push_back(ms_since(t0));
    if (!ok) std::fprintf(stderr, "online probe answered false\n");
  }
  ::setenv("TALVENOR_PROBE_URLS", silent.url("/generate_204").c_str(), 1);
  ::setenv("SUPABASE_URL", silent.url("").c_str(), 1);
  for (int i = 0; i < 3; ++i) {
    auto t0 = Clock::now();
    bool ok = probe_connectivity();
    offline.push_back(ms_since(t0));
    if (ok) std::fprintf(stderr, "offline probe answered true\n");
  }

  // Signature checks.
  Keys keys;
  crypto_sign_keypair(keys.pk, keys.sk);
  randombytes_buf(keys.id, sizeof keys.id);
  auto key = parse_minisign_key(keys.setting());
  if (!key) {
    std::fprintf(stderr, "key: %s\n", key.error().c_str());
    return 1;
  }
  std::vector<double> verify_prehashed, verify_legacy;
  const std::string sig_ed = keys.sign(data, true, "1.0.1"), sig_legacy = keys.sign(data, false, "1.0.1");
  for (int i = 0; i < runs; ++i) {
    auto t0 = Clock::now();
    unsigned char h[64];
    crypto_generichash(h, sizeof h, data.data(), data.size(), nullptr, 0);
    auto sig = parse_minisign_signature(b64(sig_ed));
    if (!sig || !verify_minisign(key.value(), sig.value(), h, sizeof h, "1.0.1")) std::fprintf(stderr, "prehashed check failed\n");
    verify_prehashed.push_back(ms_since(t0));
    t0 = Clock::now();
    auto legacy = parse_minisign_signature(b64(sig_legacy));
    if (!legacy || !verify_minisign(key.value(), legacy.value(), data.data(), data.size(), "1.0.1"))
      std::fprintf(stderr, "legacy check failed\n");
    verify_legacy.push_back(ms_since(t0));
  }

  // Downloads, the updater against curl: (a) the download to disk, from the request to the last byte written
  // (the updater's last progress report, the whole file received), against `curl -o` of the same file;
  // (b) the whole install (download, hash, verify, fsync, rename, fsync of the folder) against `curl -o`
  // followed by an fsync of its file. The two alternate which goes first from run to run.
  std::vector<double> download_ms, install_ms, curl_ms, curl_own_ms, curl_sync_ms;
  const std::string url = server.url("/talvenor");
  const std::uint64_t want = data.size();
  auto run_updater = [&] {
    const fs::path target = dir / "talvenor";
    std::ofstream(target) << "old";
    UpdaterSettings s;
    s.endpoint = server.url("/latest.json");
    s.current_version = "1.0.0";
    s.pubkey = keys.setting();
    s.is_newer = [](const std::string&) { return true; };
    s.should_stop = [] { return false; };
    auto updater = make_linux_updater_at(s, target.string());
    if (!updater) {
      std::fprintf(stderr, "updater: %s\n", updater.error().c_str());
      std::exit(1);
    }
    std::uint64_t got = 0;
    double whole_at = -1;
    auto t0 = Clock::now();
    auto r = updater.value()->download_and_install(UpdateOffer{"1.0.1", url, b64(sig_ed)},
                                                   [&](std::uint64_t n, std::optional<std::uint64_t>) {
                                                     got += n;
                                                     if (got == want) whole_at = ms_since(t0);
                                                   });
    install_ms.push_back(ms_since(t0));
    download_ms.push_back(whole_at);
    if (!r) std::fprintf(stderr, "install failed: %s\n", r.error().c_str());
    if (whole_at < 0) std::fprintf(stderr, "the progress reports did not add up to the file\n");
    fs::remove(target);
  };
  auto run_curl = [&] {
    const fs::path out = dir / "curl.out", timing = dir / "curl.time";
    const std::string cmd = "curl -s -w '%{time_total}' -o '" + out.string() + "' '" + url + "' > '" + timing.string() + "'";
    auto t0 = Clock::now();
    int rc = std::system(cmd.c_str());
    curl_ms.push_back(ms_since(t0));
    if (rc != 0) std::fprintf(stderr, "curl failed\n");
    // The same file made durable, as the updater makes its download before the rename.
    int f = ::open(out.c_str(), O_RDONLY | O_CLOEXEC);
    ::fsync(f);
    ::close(f);
    curl_sync_ms.push_back(ms_since(t0));
    double own = 0;
    std::ifstream(timing) >> own;
    curl_own_ms.push_back(own * 1000);
    fs::remove(out);
  };
  for (int i = 0; i < runs; ++i) {
    if (i % 2 == 0) {
      run_updater();
      run_curl();
    } else {
      run_curl();
      run_updater();
    }
  }
  fs::remove_all(dir);
  const double load_after = load1();

  std::printf(
      "{\"probe_online_ms\":{\"median\":%.1f,\"max\":%.1f},\"probe_offline_ms\":{\"median\":%.0f,\"max\":%.0f},"
      "\"load1_before\":%.2f,\"load1_after\":%.2f,\"megabytes\":%zu,\"runs\":%d,"
      "\"a_download_to_disk\":{\"updater_ms\":%.0f,\"curl_o_ms\":%.0f,\"curl_o_own_time_total_ms\":%.0f,\"ratio\":%.2f},"
      "\"b_install\":{\"updater_ms\":%.0f,\"curl_o_fsync_ms\":%.0f,\"ratio\":%.2f},"
      "\"verify_prehashed_ms\":%.0f,\"verify_legacy_ms\":%.0f}\n",
      median(online), *std::max_element(online.begin(), online.end()), median(offline),
      *std::max_element(offline.begin(), offline.end()), load_before, load_after, mb, runs, median(download_ms), median(curl_ms),
      median(curl_own_ms), median(download_ms) / median(curl_ms), median(install_ms), median(curl_sync_ms),
      median(install_ms) / median(curl_sync_ms), median(verify_prehashed), median(verify_legacy));
  return 0;
}
