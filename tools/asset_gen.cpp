// asset_gen <dist-dir> <out.cpp> <out-blob.bin>
// Turns the front end's build output folder into the embedded asset table: the C++ source that defines
// embedded_asset_table() and the blob of compressed data that src/config/asset_blob.S embeds.
// A missing or empty folder gives an empty table; any file that cannot be read fails the build.
#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#include "config/asset_table_build.h"

namespace fs = std::filesystem;
using talvenor::AssetFile;

namespace {

// Runs as a single pass in memory: collect() loads the files, build_asset_table() makes the table
// from them, and verify() reads every file back out of it. Only then does render_asset_table()
// produce the source and the blob, which write_file() puts in place one after the other. The
// helpers share no state and report failure by throwing Error, which main() prints before it
// returns 1, so a build step can rely on the exit code.
struct Error : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Reads in chunks of 64 KiB until fread returns 0. A file of 150000 bytes arrives as 65536, 65536
// and 18928 bytes; an empty file gives an empty vector.
std::vector<unsigned char> read_file(const fs::path& path) {
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) throw Error(fmt::format("cannot read {}: {}", path.string(), std::strerror(errno)));
  std::vector<unsigned char> bytes;
  unsigned char chunk[64 * 1024];
  std::size_t got;
  while ((got = std::fread(chunk, 1, sizeof chunk, f)) > 0) bytes.insert(bytes.end(), chunk, chunk + got);
  // fread returns 0 both at the end and on an error, and only ferror tells them apart. errno is
  // saved next because fclose may overwrite it.
  const bool failed = std::ferror(f) != 0;
  const int err = errno;
  std::fclose(f);
  if (failed) throw Error(fmt::format("cannot read {}: {}", path.string(), std::strerror(err)));
  return bytes;
}

std::vector<AssetFile> collect(const fs::path& root) {
  std::vector<AssetFile> files;
  std::error_code ec;
  if (!fs::exists(root, ec)) {
    std::fprintf(stderr, "asset_gen: %s does not exist; the asset table is empty\n", root.c_str());
    return files;
  }
  if (!fs::is_directory(root, ec)) throw Error(fmt::format("{} is not a folder", root.string()));

  // Links to folders are followed, so files behind them are collected under the link's path.
  fs::recursive_directory_iterator it(root, fs::directory_options::follow_directory_symlink, ec);
  if (ec) throw Error(fmt::format("cannot list {}: {}", root.string(), ec.message()));
  // A failed increment turns the iterator into the end iterator, so the loop may simply stop. The
  // check of ec after the loop keeps a partial listing from passing as a full one.
  for (; it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const fs::path& path = it->path();
    if (it->is_directory(ec)) continue;
    if (!it->is_regular_file(ec)) {
      throw Error(fmt::format("cannot read {}: not a regular file (a broken link?)", path.string()));
    }
    // Paths are relative to the root with a leading slash: with root "dist", "dist/js/a.js"
    // becomes "/js/a.js".
    files.push_back(AssetFile{"/" + path.lexically_relative(root).generic_string(), read_file(path)});
  }
  if (ec) throw Error(fmt::format("cannot list {}: {}", root.string(), ec.message()));
  // Directory order is unspecified; sorting makes the table's input order the same on every run.
  std::sort(files.begin(), files.end(), [](const AssetFile& a, const AssetFile& b) { return a.path < b.path; });
  return files;
}

// Writes the whole file next to its place and renames it there, so a failed run leaves no half output.
template <class Bytes>
void write_file(const fs::path& path, const Bytes& bytes) {
  std::error_code ec;
  // The error is not checked here, because a folder that could not be made shows up when the file
  // is opened.
  if (path.has_parent_path()) fs::create_directories(path.parent_path(), ec);
  // Kept in the target's own folder so that the rename stays within one file system.
  const fs::path tmp = path.string() + ".tmp";
  std::FILE* f = std::fopen(tmp.c_str(), "wb");
  if (f == nullptr) throw Error(fmt::format("cannot write {}: {}", tmp.string(), std::strerror(errno)));
  // Empty data counts as written without calling fwrite, as data() may then be null; the result is
  // a file of zero bytes.
  const bool written = bytes.empty() || std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
  const int err = errno;
  // fclose comes first so that it runs in every case. It also flushes buffered data, so a full
  // disk may only be noticed here.
  if (std::fclose(f) != 0 || !written) {
    fs::remove(tmp, ec);
    throw Error(fmt::format("cannot write {}: {}", tmp.string(), std::strerror(written ? errno : err)));
  }
  fs::rename(tmp, path, ec);
  if (ec) {
    fs::remove(tmp, ec);
    throw Error(fmt::format("cannot write {}: {}", path.string(), ec.message()));
  }
}

// Every path must be found at its own index and decompress to the file's bytes, or the table is not used.
void verify(const talvenor::BuiltAssetTable& built, const std::vector<AssetFile>& files) {
  talvenor::AssetTableView view(built);
  for (const AssetFile& f : files) {
    const auto text = view.table().read(f.path);
    // The sizes are compared first, since std::equal would otherwise read past a shorter text. The
    // cast matters where char is signed: byte 233 would compare as -23.
    if (!text || text->size() != f.bytes.size() || !std::equal(f.bytes.begin(), f.bytes.end(), text->begin(),
                                                              [](unsigned char a, char b) { return a == static_cast<unsigned char>(b); })) {
      throw Error(fmt::format("the generated table does not give back {}", f.path));
    }
  }
  // The pages are looked up even when there are no files, so an empty table must hold them too.
  for (std::string_view page : talvenor::kTablePages) {
    if (view.table().page_hash_map.find(page) == nullptr) {
      throw Error(fmt::format("the generated page map does not hold {}", page));
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: asset_gen <dist-dir> <out.cpp> <out-blob.bin>\n");
    return 2;
  }
  try {
    const std::vector<AssetFile> files = collect(argv[1]);
    const talvenor::BuiltAssetTable built = talvenor::build_asset_table(files);
    // Must stay ahead of both writes, so that a table that fails the check leaves the existing
    // outputs alone.
    verify(built, files);
    const talvenor::GeneratedAssetTable generated = talvenor::render_asset_table(built);
    // The blob is the third argument but is written first; if that fails, the source file is not
    // touched.
    write_file(argv[3], generated.blob);
    write_file(argv[2], generated.source);
    std::size_t raw = 0;
    for (const AssetFile& f : files) raw += f.bytes.size();
    std::printf("asset_gen: %zu files, %zu bytes, %zu compressed, %zu scripts\n", files.size(), raw,
                generated.blob.size(), built.script_hashes.size());
    return 0;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "asset_gen: error: %s\n", e.what());
    return 1;
  }
}
