/*
 * Decides whether a manifest offers a newer version, and stores the latest release manifest in the
 * data directory. A comparison first checks the syntax strictly and then converts to three
 * numbers, so malformed text is refused before its zero fallback could count. A timestamp
 * formatter for UTC is kept here as well.
 */
#include "updates/release_versions.h"

#include <chrono>
#include <ctime>
#include <vector>

#include <fmt/format.h>

#include "settings/file_store.h"
#include "settings/text_util.h"
#include "lib/app_paths.h"

namespace talvenor {
namespace {
// Empty parts are kept, so "1..2" gives three parts and can be rejected. The views point into the
// argument, which must outlive them.
std::vector<std::string_view> split_dots(std::string_view s) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  for (;;) {
    size_t dot = s.find('.', start);
    parts.push_back(s.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return parts;
}
}  // namespace

bool parse_dotted_version(std::string_view text) {
  std::string trimmed(trim_unicode(text));
  auto parts = split_dots(trimmed);
  if (parts.size() < 2 || parts.size() > 4) return false;
  for (auto p : parts) {
    if (p.empty()) return false;
    for (char c : p)
      if (c < '0' || c > '9') return false;
  }
  return true;
}

// Missing or unusable parts become 0 and a fourth is ignored: "1.2" gives (1, 2, 0).
std::tuple<std::uint32_t, std::uint32_t, std::uint32_t> version_triple(std::string_view text) {
  std::string trimmed(trim_unicode(text));
  auto parts = split_dots(trimmed);
  std::uint32_t out[3] = {0, 0, 0};
  for (size_t i = 0; i < 3 && i < parts.size(); ++i) {
    std::uint64_t v = 0;
    bool ok = !parts[i].empty();
    for (char c : parts[i]) {
      if (c < '0' || c > '9') { ok = false; break; }
      v = v * 10 + static_cast<unsigned>(c - '0');
      // Checked after each digit, so the 64-bit value cannot overflow; 4294967296 turns into 0.
      if (v > 0xFFFFFFFFull) { ok = false; break; }
    }
    out[i] = ok ? static_cast<std::uint32_t>(v) : 0;
  }
  return {out[0], out[1], out[2]};
}

bool compare_release_version(const json& manifest, std::string_view client_version) {
  if (!parse_dotted_version(client_version)) return false;
  if (!manifest.is_object()) return false;
  auto it = manifest.find("version");
  if (it == manifest.end() || !it->is_string()) return false;
  const std::string& offered = it->get_ref<const std::string&>();
  if (!parse_dotted_version(offered)) return false;
  return version_triple(offered) > version_triple(client_version);
}

Result<std::filesystem::path> latest_release_path() {
  auto dir = app_data_dir();
  if (!dir) return dir;
  return dir.value() / "update" / "latest.json";
}

Result<std::filesystem::path> write_latest_release(const json& manifest) {
  auto path = latest_release_path();
  if (!path) return path;
  if (auto r = ensure_private_dir(path.value().parent_path()); !r) return fail(r.error());
  auto text = serialize_json(manifest, JsonLayout::Pretty);
  if (!text) return fail(text.error());
  if (auto r = write_file_whole(path.value(), text.value()); !r) return fail(r.error());
  return path.value();
}

std::string rfc3339_utc(std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  auto ns = duration_cast<nanoseconds>(t.time_since_epoch()).count();
  long long secs = ns / 1'000'000'000;
  long long frac = ns % 1'000'000'000;
  // Division truncates toward zero, so times before 1970 need a borrow: -1.5 s starts as -1 and
  // -500000000 and becomes -2 and 500000000.
  if (frac < 0) { frac += 1'000'000'000; --secs; }
  std::time_t tt = static_cast<std::time_t>(secs);
  std::tm tm{};
  gmtime_r(&tt, &tm);
  char base[32];
  std::strftime(base, sizeof base, "%Y-%m-%dT%H:%M:%S", &tm);
  std::string out = base;
  if (frac != 0) {
    // Uses the shortest of 3, 6 or 9 digits that loses nothing: 120000000 ns gives ".120", 250000
    // ns gives ".000250".
    if (frac % 1'000'000 == 0) out += fmt::format(".{:03}", frac / 1'000'000);
    else if (frac % 1'000 == 0) out += fmt::format(".{:06}", frac / 1'000);
    else out += fmt::format(".{:09}", frac);
  }
  return out + "+00:00";
}

}  // namespace talvenor
