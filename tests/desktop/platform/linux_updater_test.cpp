// The Linux updater against loopback servers, with minisign keys and signatures made by the minisign tool.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdio>
#include <random>

#include <sodium.h>

#include "platform/linux/linux_updater.h"
#include "unit/updates/update_fixture.h"

namespace talvenor {
namespace {

using testing::LoopbackHttp;
namespace fs = std::filesystem;

// A file that cannot be opened gives an empty string, so comparing with known content also catches
// a missing file.
std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}
// The temporary stream closes at the end of the statement, so a command run next sees the whole
// file.
void spit(const fs::path& p, const std::string& s) { std::ofstream(p, std::ios::binary) << s; }
std::string b64(const std::string& s) {
  // The encoded length counts a terminating NUL: 3 bytes need 5 characters here, and the resize
  // below leaves the 4 of Base64.
  std::string out(sodium_base64_ENCODED_LEN(s.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(s.data()), s.size(),
                    sodium_base64_VARIANT_ORIGINAL);
  out.resize(std::strlen(out.c_str()));
  return out;
}
int sh(const std::string& cmd) { return std::system((cmd + " >/dev/null 2>&1").c_str()); }

// Runs the updater against a throwaway install folder. The suite shares one folder with two key
// pairs and a random payload; SetUp() adds a fresh "installed" program and a server for the
// manifest and the download. A test signs the payload, passes the signature to install_with(),
// then looks at the result, the progress reports and the folder. Tests with several rounds call
// SetUp() again before each, so no round sees the program another one installed.
class LinuxUpdaterTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir() = fs::temp_directory_path() / ("talvenor-updater-" + std::to_string(::getpid()));
    fs::create_directories(dir());
    // -W makes keys without a password, so that signing never stops at a prompt. The second pair,
    // "o", gives a valid key that did not sign the payload.
    ASSERT_EQ(sh("minisign -G -W -p " + (dir() / "k.pub").string() + " -s " + (dir() / "k.sec").string()), 0);
    ASSERT_EQ(sh("minisign -G -W -p " + (dir() / "o.pub").string() + " -s " + (dir() / "o.sec").string()), 0);
    // 307217 bytes, which is no multiple of 1024, so reading in whole blocks ends with a short
    // one. The fixed seed gives the same bytes on each run.
    std::string payload(300 * 1024 + 17, '\0');
    std::mt19937 rng(7);
    for (auto& c : payload) c = static_cast<char>(rng());
    spit(dir() / "payload", payload);
  }
  static void TearDownTestSuite() {
    // With an error code remove_all() does not throw, so a failed cleanup does not fail the suite.
    std::error_code ec;
    fs::remove_all(dir(), ec);
  }
  static fs::path& dir() {
    static fs::path d;
    return d;
  }
  // Signs the payload; returns the Base64 of the .minisig text.
  static std::string sign(const std::string& key, const std::string& comment, bool legacy) {
    fs::path sig = dir() / "payload.minisig";
    // Without this, a signing that fails would hand back the signature of the call before.
    fs::remove(sig);
    // The comment stands in single quotes on the shell line, so it must not hold one itself. -l
    // asks minisign for its legacy signature format.
    EXPECT_EQ(sh("minisign -S " + std::string(legacy ? "-l " : "") + "-s " + (dir() / (key + ".sec")).string() + " -m " +
                 (dir() / "payload").string() + " -t '" + comment + "'"),
              0);
    return b64(slurp(sig));
  }
  static std::string pubkey(const std::string& key) { return b64(slurp(dir() / (key + ".pub"))); }

 public:
  void SetUp() override {
    // The first folder is app-0, the next app-1: a new number for each call, also when one test
    // calls SetUp() several times.
    install = dir() / ("app-" + std::to_string(n++));
    served.clear();
    fs::create_directories(install);
    spit(install / "talvenor", "old program");
    // The manifest is read when a request comes in, so install_with() can fill it in after the
    // server has started. Requests that do not begin with "GET /payload" get the manifest.
    files = std::make_unique<LoopbackHttp>([this](const std::string& req) -> std::optional<std::string> {
      if (req.rfind("GET /payload", 0) == 0) return LoopbackHttp::response(200, served.empty() ? slurp(dir() / "payload") : served);
      return LoopbackHttp::response(200, manifest.dump());
    });
  }

  // Goes through a whole update, from check to install, and returns the error of the first step
  // that fails. The signature goes into the manifest as given, so a caller can pair it with a key
  // or a download that does not fit. An empty url means the payload on the loopback server.
  Result<void> install_with(const std::string& key, const std::string& signature, std::string url = "",
                            std::function<bool()> claim = nullptr) {
    if (url.empty()) url = files->url("/payload");
    manifest = {{"version", "1.0.1"},
                {"platforms", {{linux_platform_key(), {{"url", url}, {"signature", signature}}}}}};
    UpdaterSettings s;
    s.endpoint = files->url("/latest.json");
    s.current_version = "1.0.0";
    s.pubkey = key;
    // The manifest offers 1.0.1, which differs from 1.0.0 and so counts as newer.
    s.is_newer = [](const std::string& v) { return v != "1.0.0"; };
    s.claim_install = std::move(claim);
    // The program to replace is passed as a path, which keeps the running test binary out of it.
    auto built = make_linux_updater_at(s, (install / "talvenor").string());
    if (!built) return fail(built.error());
    std::atomic<bool> cancel{false};
    auto offer = built.value()->check(cancel);
    if (!offer) return fail(offer.error());
    EXPECT_TRUE(offer.value());
    // Emptied here so that a sum over the pieces covers this download alone.
    pieces.clear();
    return built.value()->download_and_install(*offer.value(), [this](std::uint64_t bytes, std::optional<std::uint64_t> total) {
      pieces.push_back(bytes);
      totals.push_back(total);
    });
  }
  // Counting the entries also catches a partial download left beside the program, which comparing
  // the content alone would miss.
  bool untouched() {
    size_t entries = 0;
    for ([[maybe_unused]] auto& e : fs::directory_iterator(install)) ++entries;
    return slurp(install / "talvenor") == "old program" && entries == 1;
  }

  // Static, because GoogleTest builds a new fixture object for each test; a plain member would
  // start at 0 again and reuse a folder.
  inline static int n = 0;
  fs::path install;
  json manifest;
  // What the server sends as the download; while empty, it sends the payload from disk.
  std::string served;
  std::unique_ptr<LoopbackHttp> files;
  std::vector<std::uint64_t> pieces;
  std::vector<std::optional<std::uint64_t>> totals;
};

TEST_F(LinuxUpdaterTest, ASignedProgramReplacesTheInstalledOne) {
  // Both signature formats of minisign must be accepted.
  for (bool legacy : {false, true}) {
    SetUp();
    auto r = install_with(pubkey("k"), sign("k", "timestamp:1 version:1.0.1", legacy));
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(slurp(install / "talvenor"), slurp(dir() / "payload"));
    struct stat st {};
    ::stat((install / "talvenor").c_str(), &st);
    // spit() creates the old program without execute permission, so 0755 has to come from the
    // install.
    EXPECT_EQ(st.st_mode & 0777, 0755u);
    std::uint64_t sum = 0;
    // Each report holds the bytes since the one before, not a running total, so they add up to the
    // file size.
    for (auto p : pieces) sum += p;
    EXPECT_EQ(sum, fs::file_size(dir() / "payload"));
    EXPECT_GE(pieces.front(), 64u * 1024);
    EXPECT_EQ(totals.front(), fs::file_size(dir() / "payload"));
  }
}

// Each case breaks one thing and must fail with its own message, so that a failure for some other
// reason does not pass. The signed version 1.0.10 begins with the offered 1.0.1: a comparison by
// prefix would let it through.
TEST_F(LinuxUpdaterTest, EveryFaultLeavesTheProgramAsItWas) {
  std::string good = sign("k", "version:1.0.1", false);
  struct Case {
    const char* name;
    std::function<Result<void>(LinuxUpdaterTest&)> run;
    const char* error;
  } cases[] = {
      {"another key", [&](LinuxUpdaterTest& t) { return t.install_with(pubkey("o"), good); }, "signed with another key"},
      {"tampered file", [&](LinuxUpdaterTest& t) {
         // The change goes into a copy that only the server sends; the signed payload on disk
         // stays intact for the later cases.
         t.served = slurp(dir() / "payload");
         t.served[1000] ^= 1;
         return t.install_with(pubkey("k"), good);
       }, "does not match"},
      {"another version", [&](LinuxUpdaterTest& t) { return t.install_with(pubkey("k"), sign("k", "version:1.0.10", false)); },
       "another version"},
      {"tampered comment", [&](LinuxUpdaterTest& t) {
         std::string text = slurp(dir() / "payload.minisig");
         // The case before left a signature for 1.0.10 in this file, so the payload is signed
         // again for 1.0.1.
         sign("k", "version:1.0.1", false);
         text = slurp(dir() / "payload.minisig");
         auto at = text.find("version:1.0.1");
         // 13 is the length of "version:1.0.1". Only the trusted comment changes and the signature
         // over the file still fits, so the error must come from the check of the comment.
         text.replace(at, 13, "version:1.0.2");
         t.manifest.clear();
         return t.install_with(pubkey("k"), b64(text));
       }, "trusted comment is not signed"},
      {"plain http elsewhere", [&](LinuxUpdaterTest& t) { return t.install_with(pubkey("k"), good, "http://example.com/payload"); },
       "refusing to fetch the update over http from example.com"},
      {"no key", [&](LinuxUpdaterTest& t) { return t.install_with("", good); }, "no update key"},
      {"unwritable folder", [&](LinuxUpdaterTest& t) {
         // (root writes any folder: there, a folder that cannot be created stands in for it)
         fs::path keep = t.install;
         if (::geteuid() == 0) t.install = t.install / "missing";
         ::chmod(keep.c_str(), 0500);
         // Mode 0500 lets the folder be read and entered, but no file can be created in it.
         auto r = t.install_with(pubkey("k"), good);
         ::chmod(keep.c_str(), 0700);
         // untouched() runs after this and must look at the real folder, not the missing one used
         // for root.
         t.install = keep;
         return r;
       }, "cannot write the program's folder"},
  };
  for (auto& c : cases) {
    SetUp();
    auto r = c.run(*this);
    ASSERT_FALSE(r) << c.name;
    EXPECT_NE(r.error().find(c.error), std::string::npos) << c.name << ": " << r.error();
    EXPECT_TRUE(untouched()) << c.name;
  }
}

// The install is asked for once the file is verified, right before the rename: refused (the update was
// aborted meanwhile), the old program stays; a file that fails its check never asks.
TEST_F(LinuxUpdaterTest, TheProgramIsReplacedOnlyWhenTheInstallIsClaimed) {
  std::string good = sign("k", "version:1.0.1", false);
  for (bool granted : {false, true}) {
    SetUp();
    int asked = 0;
    auto r = install_with(pubkey("k"), good, "", [&] {
      ++asked;
      // Asked with the whole, verified file beside the program, before the rename.
      EXPECT_EQ(slurp(install / "talvenor"), "old program");
      return granted;
    });
    // Asked exactly once, whether the answer is yes or no.
    EXPECT_EQ(asked, 1);
    EXPECT_EQ(r.ok(), granted);
    if (granted) EXPECT_EQ(slurp(install / "talvenor"), slurp(dir() / "payload"));
    else {
      EXPECT_NE(r.error().find("stopped before it was installed"), std::string::npos) << r.error();
      EXPECT_TRUE(untouched());
    }
  }
  SetUp();
  served = slurp(dir() / "payload");
  served[10] ^= 1;
  int asked = 0;
  // This claim would say yes if asked, so the failure can only come from the updater's own check.
  EXPECT_FALSE(install_with(pubkey("k"), good, "", [&] { return ++asked > 0; }));
  EXPECT_EQ(asked, 0);
  EXPECT_TRUE(untouched());
}

// A program of several writeback windows and many hash reads: the hash is taken from the file as it is
// written, so the whole file must be covered, up to its last byte.
TEST_F(LinuxUpdaterTest, ALargeProgramIsCheckedToItsLastByte) {
  // The payload on disk is shared by the whole suite, so the small one is kept here and written
  // back at the end.
  const std::string small = slurp(dir() / "payload");
  // 20971533 bytes: the 13 beyond 20 MiB leave a short piece at the end.
  std::string large((20u << 20) + 13, '\0');
  std::mt19937 rng(11);
  for (auto& c : large) c = static_cast<char>(rng());
  spit(dir() / "payload", large);
  // Signed once over the unchanged file; the cases below alter only what the server sends.
  const std::string signature = sign("k", "version:1.0.1", false);
  struct Case {
    const char* name;
    long changed_at;  // the byte served changed, or -1
  } cases[] = {{"whole", -1}, {"its last byte changed", static_cast<long>(large.size()) - 1},
               {"a byte in its first window changed", 4096}};
  for (auto& c : cases) {
    SetUp();
    served = large;
    if (c.changed_at >= 0) served[static_cast<size_t>(c.changed_at)] ^= 1;
    auto r = install_with(pubkey("k"), signature);
    if (c.changed_at < 0) {
      ASSERT_TRUE(r) << c.name << ": " << r.error();
      // Compared inside EXPECT_TRUE, since EXPECT_EQ would print both 20 MiB strings on a
      // mismatch.
      EXPECT_TRUE(slurp(install / "talvenor") == large) << c.name;
      std::uint64_t sum = 0;
      for (auto p : pieces) sum += p;
      EXPECT_EQ(sum, large.size()) << c.name;
    } else {
      ASSERT_FALSE(r) << c.name;
      EXPECT_NE(r.error().find("does not match"), std::string::npos) << c.name << ": " << r.error();
      EXPECT_TRUE(untouched()) << c.name;
    }
  }
  spit(dir() / "payload", small);
}

TEST_F(LinuxUpdaterTest, AManifestWithoutThisPlatformIsAnError) {
  // Offers a build for Windows alone, under a version that the first is_newer below accepts.
  manifest = {{"version", "1.0.1"}, {"platforms", {{"windows-x86_64", {{"url", "u"}, {"signature", "s"}}}}}};
  UpdaterSettings s;
  s.endpoint = files->url("/latest.json");
  s.is_newer = [](const std::string&) { return true; };
  auto built = make_linux_updater_at(s, (install / "talvenor").string());
  ASSERT_TRUE(built);
  std::atomic<bool> cancel{false};
  auto offer = built.value()->check(cancel);
  ASSERT_FALSE(offer);
  EXPECT_EQ(offer.error(), "the update has no build for " + linux_platform_key());
  s.is_newer = [](const std::string&) { return false; };
  // The manifest is the same, but its version no longer counts as newer: the check succeeds
  // without an offer, and the missing build is no error.
  auto same = make_linux_updater_at(s, (install / "talvenor").string()).value()->check(cancel);
  ASSERT_TRUE(same);
  EXPECT_FALSE(same.value());
}

}  // namespace
}  // namespace talvenor

namespace talvenor {
namespace {

// Plain http is accepted by the whole host name: 127.0.0.1.example.com begins like the loopback
// address but is another host. The scheme counts too, so ftp is refused even to 127.0.0.1.
TEST(LinuxUpdateEndpoint, TakesHttpsAndPlainHttpToThisMachineOnly) {
  const std::pair<const char*, bool> cases[] = {
      {"https://updates.example.com/latest.json", true},
      {"http://127.0.0.1:4711/latest.json", true},
      {"http://localhost:4711/latest.json", true},
      {"http://[::1]:4711/latest.json", true},
      {"http://example.com/latest.json", false},
      {"http://127.0.0.1.example.com/latest.json", false},
      {"ftp://127.0.0.1/latest.json", false},
      {"not an address", false},
  };
  for (const auto& [url, ok] : cases) EXPECT_EQ(static_cast<bool>(check_linux_update_endpoint(url)), ok) << url;
}

}  // namespace
}  // namespace talvenor
