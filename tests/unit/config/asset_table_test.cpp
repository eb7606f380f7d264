/*
 * Checks the table of embedded front-end files from several sides: the hash that places the paths,
 * the builder, the view used for lookups, the brotli streams, the script hashes and the MIME
 * types. Most table tests build from a small set of sample files, open a view on the result and
 * compare what is read back with the input. The generator tests run the real program in a
 * temporary folder and inspect the files it writes; they are compiled just when TALVENOR_ASSET_GEN
 * is defined.
 */
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "config/asset_table.h"
#include "config/asset_table_build.h"
#include "config/siphash.h"

namespace fs = std::filesystem;
using namespace talvenor;

namespace {

// Writes the high half of each byte first, the order in which the reference vectors below are
// printed.
std::string hex(const unsigned char* p, std::size_t n) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string s;
  for (std::size_t i = 0; i < n; ++i) {
    s += kHex[p[i] >> 4];
    s += kHex[p[i] & 15];
  }
  return s;
}

std::vector<unsigned char> bytes_of(std::string_view s) { return {s.begin(), s.end()}; }

// A fixed seed gives the same bytes on every run, since the output of mt19937 is set by the
// standard. Such bytes hardly compress, so they stand in for media files.
std::vector<unsigned char> random_bytes(std::size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::vector<unsigned char> out(n);
  for (auto& b : out) b = static_cast<unsigned char>(rng());
  return out;
}

std::string as_string(const std::vector<unsigned char>& v) { return {v.begin(), v.end()}; }

// SHA-256 and Base64 computed here on their own, to check the generator's hash texts.
std::string expected_hash_text(std::string_view text) {
  unsigned char digest[32];
  unsigned int len = 0;
  EVP_Digest(text.data(), text.size(), digest, &len, EVP_sha256(), nullptr);
  std::string b64;
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  // 32 bytes take 11 rounds of three. The last starts at index 30 with two bytes left, so the
  // missing third counts as 0 and its character becomes one '='.
  for (std::size_t i = 0; i < 32; i += 3) {
    const unsigned v = (digest[i] << 16) | ((i + 1 < 32 ? digest[i + 1] : 0) << 8) | (i + 2 < 32 ? digest[i + 2] : 0);
    b64 += kAlphabet[(v >> 18) & 63];
    b64 += kAlphabet[(v >> 12) & 63];
    b64 += i + 1 < 32 ? kAlphabet[(v >> 6) & 63] : '=';
    b64 += i + 2 < 32 ? kAlphabet[v & 63] : '=';
  }
  return "'sha256-" + b64 + "'";
}

// A front end in miniature: pages, scripts, a style sheet, text, an empty file and incompressible media.
std::vector<AssetFile> sample_files() {
  std::vector<AssetFile> files = {
      {"/index.html", bytes_of("<!doctype html><html><head><title>Talvenor</title></head><body></body></html>\n")},
      {"/overlay.html", bytes_of("<!doctype html><title>Talvenor Overlay</title>\n")},
      {"/assets/index-B7dk2LqA.js", bytes_of(std::string(5000, 'x') + "export const a = 1;\n")},
      {"/assets/overlay-Cq81Zz0e.js", bytes_of("import './shared.js';\n")},
      {"/assets/index-DaU1f9Qx.css", bytes_of("body { margin: 0; }\n")},
      {"/assets/Timer-EKULxQJD.mp3", random_bytes(70000, 1)},
      {"/auth-showcase/fire dept.png", random_bytes(4096, 2)},
      {"/auth-showcase/manifest.json", bytes_of(R"({"items":[]})")},
      {"/fonts/licenses/inter-OFL.txt", bytes_of("SIL Open Font License\n")},
      {"/fonts/empty.css", {}},
      {"/assets/sidebar-timer-active.png", random_bytes(300, 3)},
  };
  // Brings the set to 36 files. The multiplier keeps the names distinct, and each file has its own
  // length and seed, so mixed-up entries cannot read back equal.
  for (int i = 0; i < 25; ++i) {
    char name[64];
    // %020x pads to 20 hex digits, so a name has 7 + 20 + 6 = 33 characters and fits the buffer.
    std::snprintf(name, sizeof name, "/fonts/%020x.woff2", i * 7919 + 13);
    files.push_back({name, random_bytes(100 + i, 100 + i)});
  }
  return files;
}

}  // namespace

TEST(SipHash, MatchesTheReferenceVectorsOfSipHash13With128BitOutput) {
  // Key 00 01 .. 0f; message i is the bytes 00 01 .. (i-1).
  static const char* const kVectors[64] = {
      "e77ebcb22788a5befd62db6add303001", "fc6f370460d3eda85e0573cc2b2ff063", "75787f090569839b855bc9548c6aea95",
      "6bc5ccfa1edcf79f4823187712ebd743", "0c784e71ac2b285a9f8e92e78fbf2c25", "f328db89345b620c795229a42695843e",
      "dcd03d29f743e7100951b0e83985a6f8", "1084b923f2aae0c3a62f2ec80848ab77", "aa12fee1d5e3dab4724f16ab35f9c799",
      "81ddb8042cf33994f4720e0094137c42", "4faa541d5d498e89ba0ea4c387b22fb4", "723b9af3554491dbb1d6633dfc6e0c4e",
      "e53f92859e4819a8dc0695739fea8c65", "b2f858c7c9ea801d53d603596d657844", "87e76268dbc9227226b0ca665f64e378",
      "c17e5505b2bd526c2921cdec1e7e0109", "d0a8d95715518eebb513b0f83d9e1793", "234126f93fbb668d975112e8febdf7ec",
      "ef42f03db78f704d023c449f16b7092b", "abf76238c20af161b2314b4d5526bce9", "3c2c2f11bb90cf0be335ca9b2e91e9b7",
      "2a7a680f22a02a92f45149d20fece0ef", "c9a8d130231dd43e42e6456957f83779", "1d127b84405ceab99fd8775a9be6c559",
      "9e4bf837bcfd92cace09d2061a84d04a", "39031a965d73b4af5a274d18f973b1d2", "7f4d0a1209d67e4ed06f7538e1cfad64",
      "e61ee240fbdcce38969f4cd24927dd93", "4c3ba2b37b0fdd8cfa5e95c189b29414", "e06fd4ca066fecdd54068a5ad8896f86",
      "5ca84c34139c6580a88af24990720706", "42ea961c5b3c858b17c3e550dfa79010", "406c44dee67857b2943160f30c7417d3",
      "c5f57bae1320fcf4b4e868e71d56c66b", "04bf737a5b676be7c3de05017df4bff9", "5163c9c03f1907ea1044ed5c30727b4f",
      "37a110f002718edad24b3f9ee453f140", "b9877e381aedd3da08c33e75ff23ac10", "7c5004005ec5da4c5ac9440e5c723193",
      "81b8243783dbc646ca9d0cd82abdb46c", "505720543eb9b413d50b3cfad9eef938", "945f594de72411e4d335be874456d8f3",
      "37923b3e371777b21170bf9d7e62f602", "3ad4e7c85764964611eb0a6c4d62de56", "cd91396c44af4f5185578d9dd9803f0a",
      "fe28158e727b868f3903c9acda64a258", "40cc10b8288ce5f0bc3ac0b68a0eebc8", "6f1490f540699a3cd4974420ecc92737",
      "d505f1b75e1a84a603c43583b2ed0308", "491573cfd72bb4682b7ca5880e1c8d6f", "3ed69cfe45ab403f2fd2ad959ba27666",
      "8be839ef1b20b57c83ba7eb6a8c22b6a", "1409186ab42231fedee18162cf1cb4ca", "2bf3ccc24ab672cf151fb8d2f3f3069b",
      "b9b93a2882d6025cdb8c56fa13f7537b", "d97cca3694fb206db8bd1f3650c33322", "94ec2e19a40be41af3940d6b30c49384",
      "4b41603f209a045be140a341a3dffe10", "23fbcb309f1cf094890755ab1b426569", "e7d9b65690918a2b232f2f5c12c8300e",
      "ade83cf7e7f3847b36fa4b54b00dce61", "0610c5f2ee571c8ac80cbfe538bdf1c7", "271d5d00fbdb5d155d9dcea97cb40218",
      "4c5800e34efe426f079f6b0aa75260ad",
  };
  unsigned char msg[64];
  for (int i = 0; i < 64; ++i) msg[i] = static_cast<unsigned char>(i);
  // Lengths 0 to 63 cover each possible rest of an 8-byte word, after zero to seven full words.
  for (int len = 0; len < 64; ++len) {
    // The key bytes 00 to 0f are read as two little-endian words, which is why the first word is
    // written 0x0706050403020100.
    const SipHash128 h = siphash13_128(0x0706050403020100ULL, 0x0f0e0d0c0b0a0908ULL, msg, len);
    unsigned char out[16];
    // Lays out h1 before h2, lowest byte first, to match the byte order of the vectors on any
    // machine.
    for (int i = 0; i < 8; ++i) {
      out[i] = static_cast<unsigned char>(h.h1 >> (8 * i));
      out[8 + i] = static_cast<unsigned char>(h.h2 >> (8 * i));
    }
    EXPECT_EQ(hex(out, 16), kVectors[len]) << "message of " << len << " bytes";
  }
}

TEST(SipHash, GivesTheSameHashOnEveryThread) {
  const std::string text = "/assets/index-B7dk2LqA.js";
  const SipHash128 here = siphash13_128(0, 42, text.data(), text.size());
  // The vector gets its full size before the threads start. Each thread holds a reference to its
  // own element, so growing it later would leave those references dangling.
  std::vector<SipHash128> there(4);
  std::vector<std::thread> threads;
  for (auto& slot : there) {
    threads.emplace_back([&slot, &text] {
      for (int i = 0; i < 100; ++i) slot = siphash13_128(0, 42, text.data(), text.size());
    });
  }
  // All threads are joined before their results are read; without this the comparison would race
  // with the writes.
  for (auto& t : threads) t.join();
  for (const SipHash128& h : there) {
    EXPECT_EQ(h.h1, here.h1);
    EXPECT_EQ(h.h2, here.h2);
  }
}

TEST(AssetTable, EveryPathIsFoundAtItsOwnIndexAndReadsBackByteExact) {
  const std::vector<AssetFile> files = sample_files();
  const BuiltAssetTable built = build_asset_table(files);
  AssetTableView view(built);
  const AssetTable& table = view.table();

  ASSERT_EQ(table.assets.entries.size(), files.size());
  // There is one displacement for every five files, rounded up: 36 files give (36 + 4) / 5 = 8.
  EXPECT_EQ(table.assets.displacements.size(), (files.size() + 4) / 5);
  for (std::size_t i = 0; i < table.assets.entries.size(); ++i) {
    const AssetEntry& e = table.assets.entries[i];
    // An entry must sit exactly where the hash of its path points. Changing the order of the
    // entries after the build would break lookups.
    EXPECT_EQ(perfect_hash_index(table.assets.key, table.assets.displacements, files.size(), e.path), i) << e.path;
    // Comparing addresses shows that find returns the stored entry itself and not a copy.
    EXPECT_EQ(table.assets.find(e.path), &e);
  }
  for (const AssetFile& f : files) {
    // lookup returns the stored brotli stream, while read returns the decompressed content, so the
    // comparison with the input uses read.
    const auto data = table.lookup(f.path);
    ASSERT_TRUE(data) << f.path;
    const auto text = table.read(f.path);
    ASSERT_TRUE(text) << f.path;
    EXPECT_EQ(*text, as_string(f.bytes)) << f.path;
  }
  // Media that does not compress is stored as a brotli stream all the same, a few bytes longer.
  const auto mp3 = table.lookup("/assets/Timer-EKULxQJD.mp3");
  EXPECT_GT(mp3->size(), 70000u);
  // The stream overhead is held under 64 bytes for 70000 bytes of input.
  EXPECT_LT(mp3->size(), 70000u + 64);
}

// A perfect hash gives an index for unknown paths as well, so a lookup has to compare the stored
// path with the one asked for. These paths differ by case, by slashes, by length or by
// percent-encoding, which the table does not decode.
TEST(AssetTable, PathsThatDifferInAnyWayAreNotFound) {
  const std::vector<AssetFile> files = sample_files();
  const BuiltAssetTable built = build_asset_table(files);
  AssetTableView view(built);
  for (std::string_view path : {"/Index.html", "index.html", "/INDEX.HTML", "/index.html/", "/index.htm", "",
                                "/", "//index.html", "/assets/timer-EKULxQJD.mp3", "/auth-showcase/fire%20dept.png"}) {
    EXPECT_FALSE(view.table().lookup(path)) << path;
    EXPECT_FALSE(view.table().read(path)) << path;
  }
  // The length 12 takes in the zero byte after the 11 characters, so a comparison that stops at a
  // zero would wrongly match.
  EXPECT_FALSE(view.table().lookup(std::string_view("/index.html\0", 12)));
}

TEST(AssetTable, ScriptHashListHasOneTextPerScriptFromTheDecompressedBytes) {
  const std::vector<AssetFile> files = sample_files();
  const BuiltAssetTable built = build_asset_table(files);
  AssetTableView view(built);
  const AssetTable& table = view.table();

  std::vector<std::string> expected;
  for (const AssetEntry& e : table.assets.entries) {
    // Hashes the content as read back, because a browser hashes the script it receives and not the
    // compressed stream.
    if (e.path.ends_with(".js")) expected.push_back(expected_hash_text(*table.read(e.path)));
  }
  std::vector<std::string> actual(table.script_hashes.begin(), table.script_hashes.end());
  ASSERT_EQ(actual.size(), 2u);
  // The order of the hash list is not part of the contract, so both sides are sorted first.
  std::sort(expected.begin(), expected.end());
  std::sort(actual.begin(), actual.end());
  EXPECT_EQ(actual, expected);
  // The length is 8 for the opening quote and sha256-, 44 for the Base64 text and 1 for the
  // closing quote.
  for (const std::string& h : actual) EXPECT_EQ(h.size(), 53u);
  // A known answer: SHA-256 of "abc".
  EXPECT_EQ(script_hash_text(bytes_of("abc")), "'sha256-ungWv48Bz+pBQUDeXa4iI7ADYaOWF3qctBD/YfIAFa0='");
}

TEST(AssetTable, PageHashMapHoldsBothPagesWithEmptyListsAndNothingElse) {
  // The second round has no files at all: the page map must still hold both pages.
  for (const std::vector<AssetFile>& files : {sample_files(), std::vector<AssetFile>{}}) {
    const BuiltAssetTable built = build_asset_table(files);
    AssetTableView view(built);
    const AssetTable& table = view.table();
    // The map takes over the key of the asset table, so its own layout has to work with a key
    // chosen for other paths.
    EXPECT_EQ(table.page_hash_map.key, table.assets.key);
    EXPECT_EQ(table.page_hash_map.displacements.size(), 1u);
    for (std::string_view page : {"/index.html", "/overlay.html"}) {
      // page_hashes gives an empty list both for a known page and for an unknown path, so find is
      // needed to tell the two apart.
      ASSERT_NE(table.page_hash_map.find(page), nullptr) << page;
      EXPECT_TRUE(table.page_hashes(page).empty()) << page;
    }
    for (std::string_view other : {"/", "/assets/index-B7dk2LqA.js", "/Index.html", "overlay.html", ""}) {
      EXPECT_EQ(table.page_hash_map.find(other), nullptr) << other;
      EXPECT_TRUE(table.page_hashes(other).empty());
    }
  }
}

// With no entries there is no displacement to pick, so a lookup has to stop before it computes an
// index.
TEST(AssetTable, EmptyTableFindsNothing) {
  const BuiltAssetTable built = build_asset_table({});
  AssetTableView view(built);
  EXPECT_TRUE(view.table().assets.entries.empty());
  EXPECT_TRUE(view.table().assets.displacements.empty());
  EXPECT_TRUE(view.table().script_hashes.empty());
  EXPECT_FALSE(view.table().lookup("/index.html"));
  EXPECT_FALSE(view.table().read("/"));
}

TEST(AssetTable, LargeTablesArePlacedAndTheLayoutIsReproducible) {
  std::vector<AssetFile> files;
  for (int i = 0; i < 600; ++i) {
    char name[64];
    std::snprintf(name, sizeof name, "/fonts/%020x.woff2", i * 104729 + 7);
    // Each file contains its own path, so an entry that was given another file's data would be
    // noticed.
    files.push_back({name, bytes_of(name)});
  }
  const BuiltAssetTable a = build_asset_table(files);
  // The same files in reverse order must give the same key and entry order, so the layout does not
  // depend on the order in which files are supplied.
  std::reverse(files.begin(), files.end());
  const BuiltAssetTable b = build_asset_table(files);
  EXPECT_EQ(a.key, b.key);
  ASSERT_EQ(a.entries.size(), b.entries.size());
  for (std::size_t i = 0; i < a.entries.size(); ++i) EXPECT_EQ(a.entries[i].path, b.entries[i].path);
  AssetTableView view(a);
  // read returns an optional; comparing it directly with the text makes a missing path fail as
  // well.
  for (const AssetFile& f : files) EXPECT_EQ(view.table().read(f.path), as_string(f.bytes)) << f.path;
}

// The builder throws instead of repairing the input. A repeated path could not be placed, since
// equal paths have equal hashes and would need the same index.
TEST(AssetTable, RejectsPathsWithoutLeadingSlashOrTwice) {
  EXPECT_THROW(build_asset_table(std::vector<AssetFile>{{"index.html", {}}}), std::invalid_argument);
  EXPECT_THROW(build_asset_table(std::vector<AssetFile>{{"/a.js", {}}, {"/a.js", {}}}), std::invalid_argument);
}

TEST(AssetTable, DamagedDataDoesNotDecompress) {
  const std::vector<unsigned char> good = brotli_compress(bytes_of(std::string(1000, 'a') + "tail"));
  EXPECT_EQ(brotli_decompress(good), std::string(1000, 'a') + "tail");
  // Cutting off one byte leaves the stream unfinished, and the part decoded so far must not be
  // returned.
  std::vector<unsigned char> truncated(good.begin(), good.end() - 1);
  EXPECT_FALSE(brotli_decompress(truncated));
  // Bytes after a complete stream are refused too, so the input must be used up exactly.
  std::vector<unsigned char> trailing = good;
  trailing.push_back(0x42);
  EXPECT_FALSE(brotli_decompress(trailing));
  EXPECT_FALSE(brotli_decompress(bytes_of("not brotli at all, surely")));
}

TEST(AssetTable, MimeTypesByExtension) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"/index.html", "text/html"},
      {"/assets/index-B7dk2LqA.js", "text/javascript"},
      {"/worker.mjs", "text/javascript"},
      {"/assets/index-DaU1f9Qx.css", "text/css"},
      {"/auth-showcase/manifest.json", "application/json"},
      {"/assets/ivra-pfp-DZc8gzap.png", "image/png"},
      {"/a.jpg", "image/jpeg"},
      {"/logo.svg", "image/svg+xml"},
      {"/favicon.ico", "image/x-icon"},
      {"/fonts/x.woff", "font/woff"},
      {"/fonts/0123456789abcdef0123.woff2", "font/woff2"},
      {"/fonts/x.ttf", "font/ttf"},
      {"/assets/Timer-EKULxQJD.mp3", "audio/mpeg"},
      {"/auth-showcase/showcase-ad.mp4", "video/mp4"},
      {"/a.wav", "audio/wav"},
      {"/fonts/licenses/inter-OFL.txt", "text/plain"},
      {"/a.wasm", "application/wasm"},
      {"/UPPER.PNG", "image/png"},
      {"/no-extension", "application/octet-stream"},
      {"/assets.d/file", "application/octet-stream"},
      {"/archive.tar.gz", "application/octet-stream"},
  };
  // The extension is compared without regard to case and is what follows the last dot of the file
  // name. The dot in "/assets.d/file" belongs to the folder, so that path gets the default, as
  // does the unknown "gz" of "/archive.tar.gz".
  for (const auto& [path, mime] : cases) EXPECT_EQ(mime_type_for(path), mime) << path;
}

#ifdef TALVENOR_ASSET_GEN
namespace {

// Owns a new folder for one test and deletes it with its content at the end.
struct TempDir {
  fs::path path;
  TempDir() {
    // mkdtemp replaces the six X in the string itself, so it needs a writable buffer. The name it
    // returns points into that buffer and is copied into path before the buffer goes away.
    std::string tmpl = (fs::temp_directory_path() / "talvenor-assets-XXXXXX").string();
    path = ::mkdtemp(tmpl.data());
  }
  ~TempDir() {
    // The error code overloads report failures without throwing, which a destructor must not do.
    std::error_code ec;
    fs::permissions(path, fs::perms::owner_all, fs::perm_options::add, ec);
    fs::remove_all(path, ec);
  }
};

void write(const fs::path& p, const std::vector<unsigned char>& bytes) {
  // An ofstream does not create missing folders, so they are made first.
  fs::create_directories(p.parent_path());
  // The stream is a temporary and closes at the end of the statement, so the bytes are in the file
  // before the generator runs.
  std::ofstream(p, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Runs the generator; returns its exit status and leaves its standard error in dir/stderr.txt.
int run_generator(const TempDir& dir, const fs::path& dist) {
  // The quotes keep paths with spaces in one piece for the shell. Nothing here creates the "out"
  // folder, so the generator has to.
  const std::string cmd = std::string("'") + TALVENOR_ASSET_GEN + "' '" + dist.string() + "' '" +
                          (dir.path / "out/table.cpp").string() + "' '" + (dir.path / "out/asset_blob.bin").string() +
                          "' >/dev/null 2>'" + (dir.path / "stderr.txt").string() + "'";
  const int status = std::system(cmd.c_str());
  // system returns an encoded status. A generator ended by a signal has no exit status and is
  // reported as -1, which also counts as a failure.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace

TEST(AssetGen, WritesTheTableSourceAndTheBlob) {
  TempDir dir;
  const fs::path dist = dir.path / "dist";
  std::size_t compressed_total = 0;
  for (const AssetFile& f : sample_files()) {
    // The leading slash is removed because joining an absolute path with / would discard dist and
    // write to the root of the file system.
    write(dist / f.path.substr(1), f.bytes);
    compressed_total += brotli_compress(f.bytes).size();
  }
  ASSERT_EQ(run_generator(dir, dist), 0) << slurp(dir.path / "stderr.txt");

  const std::string source = slurp(dir.path / "out/table.cpp");
  EXPECT_NE(source.find("const AssetTable& embedded_asset_table()"), std::string::npos);
  // A space in a file name must reach the table unchanged, in the same form that lookups use.
  EXPECT_NE(source.find("\"/auth-showcase/fire dept.png\""), std::string::npos);
  EXPECT_NE(source.find("\"/assets/index-B7dk2LqA.js\""), std::string::npos);
  // The blob is the compressed files end to end with nothing between them. The sum matches just as
  // long as the generator and brotli_compress use the same settings.
  EXPECT_EQ(fs::file_size(dir.path / "out/asset_blob.bin"), compressed_total);
  // No temporary file may remain beside the finished source.
  EXPECT_FALSE(fs::exists(dir.path / "out/table.cpp.tmp"));
}

TEST(AssetGen, EmptyOrMissingFolderGivesAnEmptyTable) {
  TempDir dir;
  fs::create_directories(dir.path / "empty");
  // A missing folder is treated like an empty one and still ends with status 0, so a build without
  // a front end gets a table it can link.
  for (const fs::path& dist : {dir.path / "empty", dir.path / "missing"}) {
    ASSERT_EQ(run_generator(dir, dist), 0) << slurp(dir.path / "stderr.txt");
    const std::string source = slurp(dir.path / "out/table.cpp");
    EXPECT_NE(source.find("embedded_asset_table()"), std::string::npos);
    // No asset array is written at all, since C++ has no arrays of length zero.
    EXPECT_EQ(source.find("kAssets"), std::string::npos);
    EXPECT_NE(source.find("\"/index.html\", {}"), std::string::npos);  // the page map is always there
    EXPECT_EQ(fs::file_size(dir.path / "out/asset_blob.bin"), 0u);
  }
}

TEST(AssetGen, UnreadableFileFailsWithAClearMessage) {
  TempDir dir;
  const fs::path dist = dir.path / "dist";
  write(dist / "index.html", bytes_of("<html></html>"));
  // The link points to a file that does not exist: the folder lists it, but opening it fails.
  fs::create_symlink(dir.path / "nowhere.js", dist / "assets-broken.js");
  EXPECT_NE(run_generator(dir, dist), 0);
  const std::string err = slurp(dir.path / "stderr.txt");
  EXPECT_NE(err.find("asset_gen: error: cannot read"), std::string::npos) << err;
  EXPECT_NE(err.find("assets-broken.js"), std::string::npos) << err;
  // The output folder had no table before the run, so this shows that a failed run leaves no
  // source that a build could pick up.
  EXPECT_FALSE(fs::exists(dir.path / "out/table.cpp"));

  if (::geteuid() != 0) {  // permissions do not stop root
    // The broken link goes first; otherwise it could cause the failure in place of the file
    // without permissions.
    fs::remove(dist / "assets-broken.js");
    write(dist / "secret.css", bytes_of("body{}"));
    // Deleting a file needs rights on its folder and not on the file, so TempDir can still clean
    // up afterwards.
    fs::permissions(dist / "secret.css", fs::perms::none);
    EXPECT_NE(run_generator(dir, dist), 0);
    EXPECT_NE(slurp(dir.path / "stderr.txt").find("secret.css"), std::string::npos);
  }
}
#endif
