/*
 * Fetches an update manifest, decides whether it offers a newer program, and replaces the program
 * file with a download whose minisign signature matches. check() produces the offer;
 * download_and_install() parses key and signature, streams the file to a temporary name beside the
 * target, verifies it and renames it over the target. While libcurl delivers bytes, one thread may
 * hash them and another pushes them to the disk; both are joined before verification begins.
 * Temporary names are kept in a process-wide set so that an ending program can delete them. The
 * factory initialises libsodium before an updater exists, since the hashing relies on it.
 */
#include "platform/linux/linux_updater.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <sodium.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <thread>
#include <vector>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <random>
#include <set>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "lib/close_on_exec.h"
#include "platform/linux/executable_path.h"

namespace talvenor {
namespace {
namespace fs = std::filesystem;
using json = nlohmann::json;

constexpr size_t kPiece = 64 * 1024;            // progress is reported in pieces of this size
constexpr size_t kReceiveBuffer = 512 * 1024;  // libcurl's receive buffer: fewer, larger writes

// Guards g_partial, which the installing thread and remove_partial_update_files may touch at the
// same time.
std::mutex g_partial_mu;
std::set<std::string> g_partial;

std::string errno_text(int err) { return fmt::format("{} (os error {})", std::strerror(err), err); }

// Decoded data is shorter than its Base64 text, so a buffer of the text's length is enough and is
// cut to the real length afterwards. Spaces, tabs and line ends are skipped; with no end pointer
// passed, any other leftover character makes libsodium refuse the whole text.
Result<std::vector<unsigned char>> base64_decode(const std::string& text) {
  std::vector<unsigned char> out(text.size());
  size_t len = 0;
  if (sodium_base642bin(out.data(), out.size(), text.data(), text.size(), " \t\r\n", &len, nullptr,
                        sodium_base64_VARIANT_ORIGINAL) != 0)
    return fail("not valid Base64");
  out.resize(len);
  return out;
}

// Accepts both LF and CRLF. A final newline yields one more, empty line ("a\r\nb\n" gives "a",
// "b", ""), and empty text gives a single empty line, so callers check the count before they
// index.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start <= text.size()) {
    size_t nl = text.find('\n', start);
    std::string line = text.substr(start, nl == std::string::npos ? std::string::npos : nl - start);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(line);
    if (nl == std::string::npos) break;
    start = nl + 1;
  }
  return lines;
}

// Plain http only to this machine; everything else must be https.
Result<void> check_transport(const std::string& url) {
  // The address is taken apart by libcurl's own parser, so the host judged here is the one the
  // transfer would use. An address without a scheme is refused, as no default is asked for.
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> u(curl_url(), curl_url_cleanup);
  if (!u || curl_url_set(u.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) return fail("invalid update address: " + url);
  char* scheme = nullptr;
  char* host = nullptr;
  curl_url_get(u.get(), CURLUPART_SCHEME, &scheme, 0);
  curl_url_get(u.get(), CURLUPART_HOST, &host, 0);
  std::string s = scheme ? scheme : "", h = host ? host : "";
  curl_free(scheme);
  curl_free(host);
  if (s == "https") return {};
  // The host is compared whole: "localhost.example.org" is not this machine. IPv6 hosts come back
  // from the parser in brackets.
  if (s == "http" && (h == "127.0.0.1" || h == "[::1]" || h == "::1" || h == "localhost")) return {};
  return fail(fmt::format("refusing to fetch the update over {} from {}", s.empty() ? "an unknown scheme" : s, h));
}

// What on_progress consults: check() sets only the flag, download() only the callback. One that is
// unset does not stop the transfer.
struct Transfer {
  const std::atomic<bool>* cancel = nullptr;
  std::function<bool()> should_stop;
};

// libcurl calls this during the whole transfer, also while no data arrives, so a stop need not
// wait for the next byte. A non-zero return ends the transfer with CURLE_ABORTED_BY_CALLBACK.
int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* t = static_cast<Transfer*>(user);
  if (t->cancel && t->cancel->load()) return 1;
  if (t->should_stop && t->should_stop()) return 1;
  return 0;
}

// Any return other than the delivered length would make libcurl fail the transfer.
size_t collect(char* data, size_t size, size_t n, void* user) {
  static_cast<std::string*>(user)->append(data, size * n);
  return size * n;
}

// The hash computed by download() stays in hash_ for verify_file(), so one object carries one
// installation at a time.
class LinuxUpdater : public Updater {
 public:
  LinuxUpdater(UpdaterSettings s, std::string install_path) : s_(std::move(s)), install_path_(std::move(install_path)) {}

  // An empty optional means there is nothing newer; errors are kept for a manifest that could not
  // be fetched or used.
  Result<std::optional<UpdateOffer>> check(const std::atomic<bool>& cancel) override {
    if (auto r = check_transport(s_.endpoint); !r) return fail(r.error());
    std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> easy(curl_easy_init(), curl_easy_cleanup);
    if (!easy) return fail("could not create the HTTP client");
    std::string body;
    Transfer t{&cancel, nullptr};
    curl_easy_setopt(easy.get(), CURLOPT_URL, s_.endpoint.c_str());
    // Keeps libcurl from using signals for its timeouts, which would not suit a program with
    // several threads.
    curl_easy_setopt(easy.get(), CURLOPT_NOSIGNAL, 1L);
    open_sockets_close_on_exec(easy.get());
    curl_easy_setopt(easy.get(), CURLOPT_PROTOCOLS_STR, "http,https");
    // A redirect is not followed, so the address checked above is the one that answers; a 302 then
    // fails the status test below.
    curl_easy_setopt(easy.get(), CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(easy.get(), CURLOPT_TIMEOUT, static_cast<long>(linux_updater_timings().manifest_timeout.count()));
    curl_easy_setopt(easy.get(), CURLOPT_WRITEFUNCTION, collect);
    curl_easy_setopt(easy.get(), CURLOPT_WRITEDATA, &body);
    curl_easy_setopt(easy.get(), CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(easy.get(), CURLOPT_XFERINFOFUNCTION, on_progress);
    curl_easy_setopt(easy.get(), CURLOPT_XFERINFODATA, &t);
    CURLcode rc = curl_easy_perform(easy.get());
    if (rc != CURLE_OK) return fail(std::string("could not fetch the update manifest: ") + curl_easy_strerror(rc));
    long status = 0;
    curl_easy_getinfo(easy.get(), CURLINFO_RESPONSE_CODE, &status);
    if (status < 200 || status > 299) return fail(fmt::format("the update manifest answered HTTP {}", status));
    // Parsing without exceptions: malformed text gives a discarded value, which is not an object
    // and so fails the next test.
    json m = json::parse(body, nullptr, false);
    if (!m.is_object() || !m.contains("version") || !m["version"].is_string())
      return fail("the update manifest has no version");
    std::string version = m["version"];
    // Decided before the platform entry is looked at, so a manifest without a build for this
    // machine is an error only when its version is newer. With no is_newer callback nothing is
    // offered.
    if (!s_.is_newer || !s_.is_newer(version)) return std::optional<UpdateOffer>();
    std::string key = linux_platform_key();
    auto platforms = m.find("platforms");
    if (platforms == m.end() || !platforms->is_object() || !platforms->contains(key) || !(*platforms)[key].is_object())
      return fail("the update has no build for " + key);
    const json& entry = (*platforms)[key];
    if (!entry.contains("url") || !entry["url"].is_string() || !entry.contains("signature") || !entry["signature"].is_string())
      return fail("the update's entry for " + key + " needs a url and a signature");
    return std::optional<UpdateOffer>(UpdateOffer{version, entry["url"], entry["signature"]});
  }

  // Everything that can be refused without the network or the disk is refused first: a missing or
  // malformed key, a malformed signature, another key's id, a forbidden address. After that the
  // temporary file exists, and each way out passes through the clean-up at the end.
  Result<void> download_and_install(const UpdateOffer& offer, ChunkFn on_chunk) override {
    if (s_.pubkey.empty()) return fail("this build has no update key, so it cannot install updates; install the new version by hand");
    auto key = parse_minisign_key(s_.pubkey);
    if (!key) return fail("the update key of this build is unusable: " + key.error());
    auto sig = parse_minisign_signature(offer.signature);
    if (!sig) return fail("the update's signature is unusable: " + sig.error());
    if (sig->key_id != key->key_id) return fail("the update is signed with another key");
    if (auto r = check_transport(offer.url); !r) return r;

    fs::path target(install_path_);
    fs::path folder = target.parent_path();
    std::string temp;
    int fd = -1;
    std::mt19937_64 rng(std::random_device{}());
    // The file lies in the target's own folder because rename replaces a file in one step only
    // within a file system. O_EXCL makes sure that the name is new; a name already taken is tried
    // again with another random number, up to 16 times, while any other error ends the loop at
    // once. Mode 0600 keeps the file from being executable until it has been verified.
    for (int i = 0; i < 16 && fd < 0; ++i) {
      temp = (folder / fmt::format(".{}.update-{:016x}", target.filename().string(), rng())).string();
      fd = ::open(temp.c_str(), O_CREAT | O_EXCL | O_RDWR | O_CLOEXEC, 0600);
      if (fd < 0 && errno != EEXIST) break;
    }
    if (fd < 0) return fail(fmt::format("cannot write the program's folder {}: {}", folder.string(), errno_text(errno)));
    {
      // Registered before the first byte arrives, so the file can be removed if the program ends
      // in mid-download.
      std::lock_guard lock(g_partial_mu);
      g_partial.insert(temp);
    }
    // Each step runs only if the one before succeeded: the file gets its executable mode and the
    // program's name only after its signature has matched.
    auto r = download(offer, *sig, fd, on_chunk);
    if (r) r = verify_file(*key, *sig, fd, temp, offer.version);
    if (r) r = put_in_place(fd, temp, target, folder);
    ::close(fd);
    // After a successful rename the temporary name no longer exists, so only a failure leaves
    // something to delete.
    if (!r) ::unlink(temp.c_str());
    {
      std::lock_guard lock(g_partial_mu);
      g_partial.erase(temp);
    }
    return r;
  }

 private:
  // BLAKE2b-512 of the file as it is written, read back from the page cache on a thread of its own: the
  // receiving side only says how far the file is written, and never copies or waits for the hash.
  class Hasher {
   public:
    // The hash state is set up before the thread starts, because from then on only the worker
    // touches it until it is joined.
    explicit Hasher(int fd) : fd_(fd), buf_(1u << 20) {
      crypto_generichash_init(&state_, nullptr, 0, crypto_generichash_BYTES_MAX);
      worker_ = std::thread([this] { run(); });
    }
    ~Hasher() { stop(true); }
    // `end` is the total length written so far, not the size of the last piece. The bytes must
    // already be in the file, since the worker reads up to this offset.
    void written(std::uint64_t end) {
      {
        std::lock_guard lock(mu_);
        end_ = end;
        // A busy worker needs no wake-up: it tests end_ again under the lock before it sleeps, so
        // the new value is not missed.
        if (!waiting_) return;
      }
      more_.notify_one();
    }
    // Hashes the rest of what was written and gives the hash, or the read's error.
    Result<void> finish(unsigned char* out, size_t size) {
      // The join in stop() makes the worker's state_ and read_errno_ readable here without the
      // lock.
      stop(false);
      if (read_errno_) return fail("could not read the update back: " + errno_text(read_errno_));
      crypto_generichash_final(&state_, out, size);
      return {};
    }

   private:
    // With `abandon` false the worker first hashes all that was written; with true it returns the
    // next time it looks at the flags, leaving the rest unread. The destructor's call after
    // finish() finds no joinable thread and changes nothing.
    void stop(bool abandon) {
      {
        std::lock_guard lock(mu_);
        done_ = true;
        abandon_ = abandon;
      }
      more_.notify_one();
      if (worker_.joinable()) worker_.join();
    }
    void run() {
      std::uint64_t at = 0;
      for (;;) {
        std::uint64_t end;
        {
          std::unique_lock lock(mu_);
          waiting_ = true;
          more_.wait(lock, [&] { return done_ || end_ > at; });
          waiting_ = false;
          // Being done is not enough to leave: with end_ at 5 MiB and `at` at 3 MiB, the last 2
          // MiB are hashed first and the following round returns.
          if (abandon_ || (done_ && end_ == at)) return;
          end = end_;
        }
        // Runs without the lock, so the receiving thread can report more data during a read. pread
        // leaves the descriptor's file offset alone, which the writes on the same descriptor
        // depend on.
        while (at < end) {
          size_t want = static_cast<size_t>(std::min<std::uint64_t>(buf_.size(), end - at));
          ssize_t got = ::pread(fd_, buf_.data(), want, static_cast<off_t>(at));
          if (got < 0 && errno == EINTR) continue;
          if (got <= 0) {
            // End of file before `end` means that the file is shorter than reported. It counts as
            // an I/O error, so finish() does not return the hash of a part.
            read_errno_ = got < 0 ? errno : EIO;
            return;
          }
          crypto_generichash_update(&state_, buf_.data(), static_cast<size_t>(got));
          at += static_cast<std::uint64_t>(got);
        }
      }
    }
    int fd_;
    std::vector<unsigned char> buf_;
    crypto_generichash_state state_;
    std::mutex mu_;
    std::condition_variable more_;
    std::uint64_t end_ = 0;
    bool waiting_ = false, done_ = false, abandon_ = false;
    int read_errno_ = 0;
    // Started in the constructor's body, when the mutex, the condition and the flags it uses
    // already exist.
    std::thread worker_;
  };

  // Starts the disk's writeback of each window of the file as it fills, on a thread of its own, and waits
  // for older windows to reach the disk, so that the fsync before the rename finds little left to write.
  class Flusher {
   public:
    explicit Flusher(int fd) : fd_(fd) { worker_ = std::thread([this] { run(); }); }
    ~Flusher() { stop(); }
    void written(std::uint64_t end) {
      {
        std::lock_guard lock(mu_);
        end_ = end;
      }
      more_.notify_one();
    }
    // Called by the destructor, so the thread has ended before the descriptor is closed by
    // download_and_install().
    void stop() {
      {
        std::lock_guard lock(mu_);
        done_ = true;
      }
      more_.notify_one();
      if (worker_.joinable()) worker_.join();
    }
   private:
    static constexpr std::uint64_t kWindow = 8u << 20;
    void run() {
      std::uint64_t started = 0;
      for (;;) {
        std::uint64_t end;
        {
          std::unique_lock lock(mu_);
          // Sleeps until a whole window is filled; smaller amounts are left to gather.
          more_.wait(lock, [&] { return done_ || end_ >= started + kWindow; });
          // Leaves at once, even with windows not yet started: this thread only spreads the work,
          // and the fsync in put_in_place() writes whatever remains.
          if (done_) return;
          end = end_;
        }
        // With 20 MiB written and `started` at 0, the first round starts 0-8 MiB, the second
        // starts 8-16 MiB and waits for 0-8 MiB, and the last 4 MiB stay for later. Waiting one
        // window behind keeps the unwritten data from piling up.
        while (end >= started + kWindow) {
          ::sync_file_range(fd_, static_cast<off64_t>(started), kWindow, SYNC_FILE_RANGE_WRITE);
          if (started >= kWindow)
            ::sync_file_range(fd_, static_cast<off64_t>(started - kWindow), kWindow,
                              SYNC_FILE_RANGE_WAIT_BEFORE | SYNC_FILE_RANGE_WRITE | SYNC_FILE_RANGE_WAIT_AFTER);
          started += kWindow;
        }
      }
    }
    int fd_;
    std::mutex mu_;
    std::condition_variable more_;
    std::uint64_t end_ = 0;
    bool done_ = false;
    std::thread worker_;
  };

  // Where the received bytes go: written to the file at once (no copy of our own), then the hasher and the
  // flusher are told how far the file goes, and the progress is reported every kPiece bytes.
  struct Sink {
    int fd;
    Hasher* hasher;  // none for a legacy signature (the file is checked whole afterwards)
    Flusher* flusher;
    ChunkFn* on_chunk;
    CURL* easy;
    std::uint64_t written = 0;
    bool reserved = false;
    std::uint64_t pending = 0;
    bool write_failed = false;
    int write_errno = 0;
    // libcurl gives -1 when the server announced no length; the progress is then reported without
    // a total.
    std::optional<std::uint64_t> total() const {
      curl_off_t len = -1;
      curl_easy_getinfo(easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &len);
      return len >= 0 ? std::optional<std::uint64_t>(static_cast<std::uint64_t>(len)) : std::nullopt;
    }
    // Also called once after the transfer, for the last bytes that did not fill a piece.
    void flush_piece() {
      if (pending == 0) return;
      if (*on_chunk) (*on_chunk)(pending, total());
      pending = 0;
    }
  };
  // libcurl's write callback, on the thread that runs the transfer. The two helpers hear of the
  // new length only after all of the delivery is in the file.
  static size_t sink_write(char* data, size_t size, size_t n, void* user) {
    auto* s = static_cast<Sink*>(user);
    size_t len = size * n;
    if (!s->reserved) {
      // The announced length is reserved on the disk at once (the file's size still grows with the writes).
      s->reserved = true;
      // The length is known once the first body bytes arrive, hence here and not before the
      // transfer. A failure is ignored: the writes work without the reservation.
      if (auto t = s->total(); t && *t > 0) (void)::fallocate(s->fd, FALLOC_FL_KEEP_SIZE, 0, static_cast<off_t>(*t));
    }
    const char* p = data;
    size_t left = len;
    // write may take only part of the data, so the rest is offered again from where it stopped.
    while (left > 0) {
      ssize_t w = ::write(s->fd, p, left);
      if (w < 0) {
        if (errno == EINTR) continue;
        s->write_failed = true;
        s->write_errno = errno;
        // A short return makes libcurl stop with its general write error; the saved errno lets
        // download() name the real cause.
        return 0;
      }
      p += w;
      left -= static_cast<size_t>(w);
    }
    s->written += len;
    s->flusher->written(s->written);
    if (s->hasher) s->hasher->written(s->written);
    s->pending += len;
    // Reports hold at least kPiece bytes, not exactly that: deliveries of 40 KiB give nothing
    // after the first and one report of 80 KiB after the second.
    if (s->pending >= kPiece) s->flush_piece();
    return len;
  }

  // Fills the file behind `fd` and, for a prehashed signature, hash_. The helpers are declared
  // after the curl handle and before the sink that points to them; on every return their
  // destructors join the threads while `fd` is still open.
  Result<void> download(const UpdateOffer& offer, MinisignSignature& sig, int fd, ChunkFn& on_chunk) {
    std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> easy(curl_easy_init(), curl_easy_cleanup);
    if (!easy) return fail("could not create the HTTP client");
    std::optional<Hasher> hasher;
    if (sig.prehashed) hasher.emplace(fd);
    Flusher flusher(fd);
    Sink sink{fd, hasher ? &*hasher : nullptr, &flusher, &on_chunk, easy.get()};
    Transfer t{nullptr, s_.should_stop};
    curl_easy_setopt(easy.get(), CURLOPT_URL, offer.url.c_str());
    curl_easy_setopt(easy.get(), CURLOPT_NOSIGNAL, 1L);
    open_sockets_close_on_exec(easy.get());
    curl_easy_setopt(easy.get(), CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(easy.get(), CURLOPT_FOLLOWLOCATION, 1L);
    // Plain http is accepted for the first address on this machine only; wherever it redirects to
    // must be https.
    curl_easy_setopt(easy.get(), CURLOPT_REDIR_PROTOCOLS_STR, "https");
    // There is no limit on the whole duration, so a slow download may go on as long as bytes
    // arrive. Below one byte per second for the stall time, libcurl gives up with
    // CURLE_OPERATION_TIMEDOUT.
    curl_easy_setopt(easy.get(), CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(easy.get(), CURLOPT_LOW_SPEED_TIME, static_cast<long>(linux_updater_timings().stall.count()));
    curl_easy_setopt(easy.get(), CURLOPT_BUFFERSIZE, static_cast<long>(kReceiveBuffer));
    curl_easy_setopt(easy.get(), CURLOPT_WRITEFUNCTION, sink_write);
    curl_easy_setopt(easy.get(), CURLOPT_WRITEDATA, &sink);
    curl_easy_setopt(easy.get(), CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(easy.get(), CURLOPT_XFERINFOFUNCTION, on_progress);
    curl_easy_setopt(easy.get(), CURLOPT_XFERINFODATA, &t);
    CURLcode rc = curl_easy_perform(easy.get());
    // Looked at before `rc`, which would only say that writing failed, without the reason.
    if (sink.write_failed) return fail("could not write the update: " + errno_text(sink.write_errno));
    if (rc == CURLE_ABORTED_BY_CALLBACK) return fail("the download was stopped");
    if (rc == CURLE_OPERATION_TIMEDOUT)
      return fail(fmt::format("the download stalled: no data for {} s", linux_updater_timings().stall.count()));
    if (rc != CURLE_OK) return fail(std::string("the download failed: ") + curl_easy_strerror(rc));
    long status = 0;
    curl_easy_getinfo(easy.get(), CURLINFO_RESPONSE_CODE, &status);
    // An error page's body has been written to the file like any other; this test keeps it from
    // going further.
    if (status < 200 || status > 299) return fail(fmt::format("the download answered HTTP {}", status));
    sink.flush_piece();
    // Waits until the worker has caught up with the last byte.
    if (hasher) return hasher->finish(hash_.data(), hash_.size());
    return {};
  }

  Result<void> verify_file(const MinisignKey& key, const MinisignSignature& sig, int fd, const std::string& temp,
                           const std::string& version) {
    // Relies on download() having filled hash_ for this same file.
    if (sig.prehashed) return verify_minisign(key, sig, hash_.data(), hash_.size(), version);
    int rd = ::open(temp.c_str(), O_RDONLY | O_CLOEXEC);
    if (rd < 0) return fail("could not read the update back: " + errno_text(errno));
    struct stat st {};
    ::fstat(rd, &st);
    size_t size = static_cast<size_t>(st.st_size);
    // A legacy signature covers the file itself, so all of its bytes must be in one range of
    // memory; mapping avoids a copy on the heap. mmap refuses a length of zero, so an empty file
    // is passed as a pointer to a dummy byte with size 0.
    void* map = size ? ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, rd, 0) : nullptr;
    if (size && map == MAP_FAILED) {
      ::close(rd);
      return fail("could not read the update back: " + errno_text(errno));
    }
    static const unsigned char empty = 0;
    auto r = verify_minisign(key, sig, size ? static_cast<const unsigned char*>(map) : &empty, size, version);
    if (size) ::munmap(map, size);
    ::close(rd);
    return r;
  }

  Result<void> put_in_place(int fd, const std::string& temp, const fs::path& target, const fs::path& folder) {
    // The contents must be on the disk before the name changes; otherwise a power cut after the
    // rename could leave the program's name on an incomplete file.
    if (::fchmod(fd, 0755) != 0 || ::fsync(fd) != 0) return fail("could not finish the update file: " + errno_text(errno));
    // Asked as late as possible, after the slow fsync: the last point at which the update can
    // still be called off.
    if (s_.claim_install && !s_.claim_install()) return fail("the update was stopped before it was installed");
    // Replaces the name in one step. A program still running from the old file keeps it until it
    // exits.
    if (::rename(temp.c_str(), target.c_str()) != 0)
      return fail(fmt::format("could not replace {}: {}", target.string(), errno_text(errno)));
    // Syncing the folder makes the rename itself last through a power cut. A failure is not
    // reported, as the new program is already in place.
    int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir >= 0) {
      ::fsync(dir);
      ::close(dir);
    }
    return {};
  }

  UpdaterSettings s_;
  std::string install_path_;
  std::array<unsigned char, crypto_generichash_BYTES_MAX> hash_{};
};

}  // namespace

// Returns the one shared instance by reference, so a changed value applies to transfers set up
// afterwards.
LinuxUpdaterTimings& linux_updater_timings() {
  static LinuxUpdaterTimings t;
  return t;
}

// Must equal a key under the manifest's `platforms`, for example "linux-x86_64". The fallback
// leads check() to report that there is no build unless the manifest has that very key.
std::string linux_platform_key() {
  utsname u{};
  if (::uname(&u) != 0) return "linux-unknown";
  return std::string("linux-") + u.machine;
}

Result<MinisignKey> parse_minisign_key(const std::string& base64_key_file) {
  auto file = base64_decode(base64_key_file);
  if (!file) return fail("the key is " + file.error());
  // Base64 is undone twice: once for the whole file's text, then for its second line. The first
  // line is a comment and is not examined.
  auto lines = lines_of(std::string(file.value().begin(), file.value().end()));
  if (lines.size() < 2) return fail("the key file has no key line");
  auto raw = base64_decode(lines[1]);
  // 42 bytes are 2 for the algorithm, 8 for the key id and 32 for the key, which gives the offsets
  // 2 and 10 below.
  if (!raw || raw.value().size() != 42 || raw.value()[0] != 'E' || raw.value()[1] != 'd')
    return fail("the key line is not an Ed25519 minisign key");
  MinisignKey k;
  std::memcpy(k.key_id.data(), raw.value().data() + 2, 8);
  std::memcpy(k.public_key.data(), raw.value().data() + 10, 32);
  return k;
}

Result<MinisignSignature> parse_minisign_signature(const std::string& base64_sig_file) {
  auto file = base64_decode(base64_sig_file);
  if (!file) return fail("the signature is " + file.error());
  auto lines = lines_of(std::string(file.value().begin(), file.value().end()));
  if (lines.size() < 4) return fail("the signature file is incomplete");
  auto raw = base64_decode(lines[1]);
  // 74 bytes are 2 for the algorithm, 8 for the key id and 64 for the signature. The second
  // letter's case decides whether the file or its hash is what was signed.
  if (!raw || raw.value().size() != 74 || raw.value()[0] != 'E' ||
      (raw.value()[1] != 'd' && raw.value()[1] != 'D'))
    return fail("the signature line is not a minisign signature");
  MinisignSignature s;
  s.prehashed = raw.value()[1] == 'D';
  std::memcpy(s.key_id.data(), raw.value().data() + 2, 8);
  std::memcpy(s.signature.data(), raw.value().data() + 10, 64);
  constexpr std::string_view kTrusted = "trusted comment: ";
  if (lines[2].rfind(kTrusted, 0) != 0) return fail("the signature has no trusted comment");
  // The prefix is cut off because the global signature covers only the text behind it.
  s.trusted_comment = lines[2].substr(kTrusted.size());
  auto global = base64_decode(lines[3]);
  if (!global || global.value().size() != 64) return fail("the signature's global signature is malformed");
  std::memcpy(s.global_signature.data(), global.value().data(), 64);
  return s;
}

// `message` must match sig.prehashed: the 64-byte hash if it is set, the whole file otherwise. The
// function cannot tell which of them it was given; a mix-up shows as a signature that does not
// match.
Result<void> verify_minisign(const MinisignKey& key, const MinisignSignature& sig, const unsigned char* message,
                             size_t size, const std::string& version) {
  // Repeated calls are harmless (they return 1), so this function also works without an updater
  // having been made.
  if (sodium_init() < 0) return fail("the signature library could not start");
  if (sig.key_id != key.key_id) return fail("the update is signed with another key");
  if (crypto_sign_verify_detached(sig.signature.data(), message, size, key.public_key.data()) != 0)
    return fail("the update's signature does not match the downloaded file");
  // The global signature is made over the 64 signature bytes followed directly by the comment.
  // Only after this check may the comment's version be relied on.
  std::vector<unsigned char> global(sig.signature.begin(), sig.signature.end());
  global.insert(global.end(), sig.trusted_comment.begin(), sig.trusted_comment.end());
  if (crypto_sign_verify_detached(sig.global_signature.data(), global.data(), global.size(), key.public_key.data()) != 0)
    return fail("the update's trusted comment is not signed");
  // The signed comment must name exactly this version.
  const std::string want = "version:" + version;
  size_t at = 0;
  bool named = false;
  // Looks for the version as a whole word, so that a correctly signed file of another release
  // cannot pass as this one. For version 1.2.3, "version:1.2.30" is passed over because a "0"
  // follows, while "file:app version:1.2.3" matches. A rejected hit moves the search on past it.
  while ((at = sig.trusted_comment.find(want, at)) != std::string::npos) {
    bool start_ok = at == 0 || sig.trusted_comment[at - 1] == ' ' || sig.trusted_comment[at - 1] == '\t';
    size_t end = at + want.size();
    bool end_ok = end == sig.trusted_comment.size() || sig.trusted_comment[end] == ' ' || sig.trusted_comment[end] == '\t';
    if (start_ok && end_ok) {
      named = true;
      break;
    }
    at = end;
  }
  if (!named) return fail("the update's signature is for another version (trusted comment: " + sig.trusted_comment + ")");
  return {};
}

// A bad endpoint is reported here, when the updater is made, rather than at the first check.
Result<std::unique_ptr<Updater>> make_linux_updater_at(const UpdaterSettings& settings, std::string install_path) {
  if (sodium_init() < 0) return fail("the signature library could not start");
  if (auto r = check_transport(settings.endpoint); !r) return fail(r.error());
  if (install_path.empty()) install_path = recorded_executable_path();
  return std::unique_ptr<Updater>(std::make_unique<LinuxUpdater>(settings, std::move(install_path)));
}

Result<void> check_linux_update_endpoint(const std::string& url) { return check_transport(url); }

Result<std::unique_ptr<Updater>> make_linux_updater(AppHandle&, const UpdaterSettings& settings) {
  return make_linux_updater_at(settings, "");
}

// A download that is still running after this fails at the latest at its rename, since the
// temporary name is gone. Its own unlink and erase then find nothing, which does no harm.
void remove_partial_update_files() {
  std::lock_guard lock(g_partial_mu);
  for (auto& p : g_partial) ::unlink(p.c_str());
  g_partial.clear();
}

}  // namespace talvenor
