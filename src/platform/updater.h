#pragma once
// The updater: fetches a manifest from one endpoint, downloads the program it offers, verifies its
// signature and puts it in place of the running program.
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "lib/result.h"

namespace talvenor {

struct AppHandle;

// An update the manifest offers for this platform.
struct UpdateOffer {
  std::string version;
  std::string url;
  std::string signature;  // Base64 of the detached signature file's text
};

struct Updater {
  virtual ~Updater() = default;
  // Fetches the manifest: an offer newer than the running version, none, or an error. `cancel` set by
  // the caller ends the fetch early.
  virtual Result<std::optional<UpdateOffer>> check(const std::atomic<bool>& cancel) = 0;
  // Downloads the offer, calling `on_chunk` (bytes of the piece, total when announced) for each piece,
  // verifies it and installs it (see `UpdaterSettings::claim_install`). Returns when the new program is in
  // place.
  using ChunkFn = std::function<void(std::uint64_t bytes, std::optional<std::uint64_t> total)>;
  virtual Result<void> download_and_install(const UpdateOffer& offer, ChunkFn on_chunk) = 0;
};

struct UpdaterSettings {
  std::string endpoint;         // the manifest's address
  std::string current_version;  // the running version
  std::function<void()> before_exit;  // run before an install that ends the process (not on Linux)
  std::string pubkey;           // Base64 of the minisign public key file; empty: installs fail
  // True when a manifest version is newer than the running one.
  std::function<bool(const std::string& version)> is_newer;
  // True once the download should stop (the update was aborted).
  std::function<bool()> should_stop;
  // Asked once the download is verified, just before the new program replaces the running one: false
  // (the update was aborted meanwhile) leaves the running program in place and fails the install. From a
  // true answer on, the update counts as installed whatever arrives later.
  std::function<bool()> claim_install;
};

// Builds an updater; an error text when it cannot be built.
using UpdaterFactory = std::function<Result<std::unique_ptr<Updater>>(AppHandle&, const UpdaterSettings&)>;
// Checks the one manifest address an updater is to use before it is built; an error text when the
// updater would refuse it.
using UpdaterEndpointCheck = std::function<Result<void>(const std::string& endpoint)>;

}  // namespace talvenor
