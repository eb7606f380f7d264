#pragma once
// The self-updater on Linux: a manifest with a `platforms["linux-<arch>"]` entry {url, signature}, the
// program downloaded over verified TLS, checked against a minisign key with libsodium, and put in place
// of the program file recorded at start-up.
#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "lib/result.h"
#include "platform/updater.h"

namespace talvenor {

struct MinisignKey {
  std::array<unsigned char, 8> key_id{};
  std::array<unsigned char, 32> public_key{};
};
struct MinisignSignature {
  bool prehashed = false;  // "ED": the signature covers the BLAKE2b-512 of the file; "Ed": the file itself
  std::array<unsigned char, 8> key_id{};
  std::array<unsigned char, 64> signature{};
  std::string trusted_comment;
  std::array<unsigned char, 64> global_signature{};
};

// The key setting: Base64 of the public key file (its second line is Base64 of "Ed", the key id, the key).
Result<MinisignKey> parse_minisign_key(const std::string& base64_key_file);
// The manifest's signature: Base64 of the .minisig file's text.
Result<MinisignSignature> parse_minisign_signature(const std::string& base64_sig_file);
// Checks the key id, the file's signature (over `message`: the file, or its BLAKE2b-512 when prehashed),
// the global signature over signature and trusted comment, and that the trusted comment names
// "version:<version>".
Result<void> verify_minisign(const MinisignKey& key, const MinisignSignature& sig,
                             const unsigned char* message, size_t size, const std::string& version);

struct LinuxUpdaterTimings {
  std::chrono::seconds stall{60};  // no byte for this long fails the download
  std::chrono::seconds manifest_timeout{15};
};
LinuxUpdaterTimings& linux_updater_timings();

// Builds an updater that installs over `install_path` (the recorded program path when empty).
Result<std::unique_ptr<Updater>> make_linux_updater(AppHandle& app, const UpdaterSettings& settings);
// Whether the updater takes `url` as its manifest address: https, or plain http to this machine only.
Result<void> check_linux_update_endpoint(const std::string& url);
Result<std::unique_ptr<Updater>> make_linux_updater_at(const UpdaterSettings& settings, std::string install_path);

// Removes the partial files of downloads still under way (the process is ending).
void remove_partial_update_files();

// "linux-" and the machine name (x86_64, aarch64, ...).
std::string linux_platform_key();

}  // namespace talvenor
