/*
 * Supplies the scratchpad text used as context for a voice turn. A command keeps an in-memory copy
 * current, and readers fall back to the signed-in user's local backup when that copy is blank. One
 * mutex guards the copy, and it is released before the backup is read.
 */
#include "voice_turn/scratchpad_cache.h"

#include <mutex>

#include "commands/dispatcher.h"
#include "settings/sign_in.h"
#include "settings/user_files.h"
#include "text/scratchpad_text.h"

namespace talvenor {
namespace {

std::mutex g_cache_mu;
std::string g_cache;

bool blank(std::string_view s) {
  return s.find_first_not_of(" \t\r\n\f\v") == std::string_view::npos;
}

// Looks up bucket.scratchpadText in the backup. No active user, no backup, or a missing or wrongly
// typed level on the way gives none instead of an error.
std::optional<std::string> backup_pad(AppHandle& app) {
  std::string user = current_active_user_id(app);
  if (user.empty()) return std::nullopt;
  auto backup = load_local_backup(app, user);
  if (!backup) return std::nullopt;
  const json& record = backup.value();
  if (!record.is_object()) return std::nullopt;
  auto bucket = record.find("bucket");
  if (bucket == record.end() || !bucket->is_object()) return std::nullopt;
  auto pad = bucket->find("scratchpadText");
  if (pad == bucket->end() || !pad->is_string()) return std::nullopt;
  return pad->get<std::string>();
}

Reply cmd_update_scratchpad_voice_cache(Invocation& in) {
  std::string text;
  if (!in.text("text", text)) return in.failure();
  update_scratchpad_voice_cache(std::move(text));
  return Reply::null();
}

const CommandEntry kScratchpadCommands[] = {
    {"update_scratchpad_voice_cache", CommandKind::Sync, cmd_update_scratchpad_voice_cache},
};

}  // namespace

void update_scratchpad_voice_cache(std::string text) {
  std::lock_guard lock(g_cache_mu);
  g_cache = std::move(text);
}

void forget_scratchpad_voice_cache() {
  std::lock_guard lock(g_cache_mu);
  g_cache.clear();
}

std::string scratchpad_voice_cache() {
  std::lock_guard lock(g_cache_mu);
  return g_cache;
}

std::optional<std::string> read_scratchpad_context_text(AppHandle& app) {
  std::string pad = scratchpad_voice_cache();
  // A copy holding only white space counts as missing, so the stored pad is used even after the
  // pad was cleared in memory.
  if (blank(pad)) {
    auto stored = backup_pad(app);
    if (!stored) return std::nullopt;
    pad = std::move(*stored);
  }
  // Both sources pass through the same conversion, so callers get plain text either way.
  return text::scratchpad_plain_text(pad);
}

std::span<const CommandEntry> scratchpad_commands() { return kScratchpadCommands; }

}  // namespace talvenor
