// Commands of the settings, user data and sign-in subsystem.
#include <span>

#include "commands/dispatcher.h"
#include "settings/sign_in.h"
#include "settings/user_files.h"
#include "settings/user_settings.h"
#include "settings/voice_settings.h"

namespace talvenor {
namespace {

// The result borrows from `s`, which must outlive it. An absent id stays distinct from an empty
// one.
std::optional<std::string_view> view(const std::optional<std::string>& s) {
  return s ? std::optional<std::string_view>(*s) : std::nullopt;
}

// The handlers share one shape: read the arguments first, answer with the invocation's own failure
// when one cannot be read, and only then act, so a bad call changes nothing.
Reply cmd_update_jwt(Invocation& in) {
  std::string token;
  std::shared_ptr<AppState> st;
  if (!in.text("token", token) || !in.state("state", st)) return in.failure();
  update_jwt(*st, token);
  return Reply::null();
}

Reply cmd_update_auth_status(Invocation& in) {
  bool status = false;
  std::shared_ptr<AppState> st;
  if (!in.boolean("status", status) || !in.state("state", st)) return in.failure();
  update_auth_status(*st, status);
  return Reply::null();
}

// The reply is null whether or not the user changed; the returned flag is dropped here.
Reply cmd_update_active_user(Invocation& in) {
  std::string id;
  std::shared_ptr<AppState> st;
  if (!in.text("userId", id) || !in.state("state", st)) return in.failure();
  update_active_user(in.app(), *st, id);
  return Reply::null();
}

Reply cmd_update_dictionary(Invocation& in) {
  std::string hint;
  std::shared_ptr<AppState> st;
  if (!in.text("hint", hint) || !in.state("state", st)) return in.failure();
  update_dictionary(*st, hint);
  return Reply::null();
}

// The file commands hand their work to the file writer and answer when it is done.
LoadDone answer_load(Invocation& in) {
  // The responder moves out of the invocation into the callback, because the handler returns a
  // deferred reply before the result is known. The callback is the only place that answers from
  // then on, so the queue function must call it on failure paths too.
  return [respond = in.take_responder()](Result<json> r) {
    if (respond) respond(Reply::from(std::move(r)));
  };
}
WriteDone answer_write(Invocation& in) {
  // Same hand-over as for loads, but a write has no value to return, only success or an error.
  return [respond = in.take_responder()](const Result<void>& r) {
    if (respond) respond(Reply::from(r));
  };
}

// The file name is a template argument, so one body serves several commands and each instance is
// still a plain function that fits the command table.
template <const char* File>
Reply cmd_load_optional_id(Invocation& in) {
  std::optional<std::string> id;
  if (!in.opt_text("userId", id)) return in.failure();
  // A view into the local `id` is enough, since the queue function turns it into a path before it
  // returns. A missing or blank id is answered with an error here, not replaced by the active
  // user.
  queue_load_user_file(in.app(), view(id), File, answer_load(in));
  return Reply::deferred();
}

// Unlike the loads, a save without an id goes to the active user's directory.
template <const char* File>
Reply cmd_save_state(Invocation& in) {
  json value;
  std::optional<std::string> id;
  if (!in.value("state", value) || !in.opt_text("userId", id)) return in.failure();
  // `File` is kept as a bare pointer inside the queued job, so it has to point at static storage.
  queue_save_user_file(in.app(), view(id), File, std::move(value), answer_write(in));
  return Reply::deferred();
}

Reply cmd_load_local_backup(Invocation& in) {
  std::string id;
  if (!in.text("userId", id)) return in.failure();
  queue_load_user_file(in.app(), id, kLocalBackupFile, answer_load(in));
  return Reply::deferred();
}

// The argument called "bucket" is the whole backup record. The file code looks for a member of the
// same name inside it, so a typical value is {"bucket": {...}, "updatedAt": ...}.
Reply cmd_save_local_backup(Invocation& in) {
  std::string id;
  json record;
  if (!in.text("userId", id) || !in.value("bucket", record)) return in.failure();
  queue_save_user_file(in.app(), id, kLocalBackupFile, std::move(record), answer_write(in));
  return Reply::deferred();
}

// This and the next command read the disk directly on the calling thread, so they do not wait for
// queued file jobs.
Reply cmd_has_local_backup(Invocation&) { return Reply::of(has_local_backup()); }
Reply cmd_has_local_data(Invocation&) { return Reply::of(has_local_data()); }

// Without an id this clears the data of all users, not just the active one.
Reply cmd_clear_local_user_data(Invocation& in) {
  std::optional<std::string> id;
  if (!in.opt_text("userId", id)) return in.failure();
  queue_clear_local_user_data(in.app(), view(id), answer_write(in));
  return Reply::deferred();
}

// Here a missing id means the active user, in contrast to the command above.
Reply cmd_clear_history_log(Invocation& in) {
  std::optional<std::string> id;
  if (!in.opt_text("userId", id)) return in.failure();
  queue_clear_history_log(in.app(), view(id), answer_write(in));
  return Reply::deferred();
}

Reply cmd_load_user_settings(Invocation& in) {
  std::optional<std::string> id;
  if (!in.opt_text("userId", id)) return in.failure();
  queue_load_user_file(in.app(), view(id), kSettingsFile, answer_load(in));
  return Reply::deferred();
}

// Settings have their own queue function instead of the generic save used for the other files.
Reply cmd_save_user_settings(Invocation& in) {
  json settings;
  std::optional<std::string> id;
  if (!in.value("settings", settings) || !in.opt_text("userId", id)) return in.failure();
  queue_save_user_settings(in.app(), std::move(settings), view(id), answer_write(in));
  return Reply::deferred();
}

Reply cmd_push_voice_tones(Invocation& in) {
  VoiceTonesPush p;
  // The chain stops at the first argument that cannot be read, and nothing is pushed then, even if
  // earlier fields of `p` are already filled.
  if (!in.opt_text("conversationalTone", p.conversational_tone) || !in.opt_value("dictationalTone", p.dictational_tone) ||
      !in.opt_boolean("autoReplaceKeywords", p.auto_replace_keywords) ||
      !in.opt_boolean("autoDictationFormatting", p.auto_dictation_formatting) ||
      !in.opt_boolean("holdToRecord", p.hold_to_record) ||
      !in.opt_boolean("indexRecentInteractions", p.index_recent_interactions) ||
      !in.opt_boolean("indexScratchpad", p.index_scratchpad) || !in.opt_text("speechLanguage", p.speech_language) ||
      !in.opt_u64("settingsRevision", p.settings_revision) || !in.opt_text("ownerId", p.owner_id))
    return in.failure();
  push_voice_tones(in.app(), p);
  return Reply::null();
}

Reply cmd_get_hold_to_record(Invocation& in) {
  std::string owner;
  if (!in.text("ownerId", owner)) return in.failure();
  return Reply::from(get_hold_to_record(in.app(), owner));
}

// Named arrays, because a string literal cannot be a template argument for a `const char*`
// parameter.
constexpr char kQuorState[] = "quor_state.json";
constexpr char kTimersState[] = "timers_state.json";

// The file commands are Sync as well: their handlers only queue the work and return a deferred
// reply. The names are what callers use, so renaming one breaks them.
const CommandEntry kSettingsCommands[] = {
    {"update_jwt", CommandKind::Sync, cmd_update_jwt},
    {"update_auth_status", CommandKind::Sync, cmd_update_auth_status},
    {"update_active_user", CommandKind::Sync, cmd_update_active_user},
    {"update_dictionary", CommandKind::Sync, cmd_update_dictionary},
    {"load_quor_state", CommandKind::Sync, cmd_load_optional_id<kQuorState>},
    {"save_quor_state", CommandKind::Sync, cmd_save_state<kQuorState>},
    {"load_local_backup", CommandKind::Sync, cmd_load_local_backup},
    {"save_local_backup", CommandKind::Sync, cmd_save_local_backup},
    {"load_timers_state", CommandKind::Sync, cmd_load_optional_id<kTimersState>},
    {"save_timers_state", CommandKind::Sync, cmd_save_state<kTimersState>},
    {"has_local_backup", CommandKind::Sync, cmd_has_local_backup},
    {"has_local_data", CommandKind::Sync, cmd_has_local_data},
    {"clear_local_user_data", CommandKind::Sync, cmd_clear_local_user_data},
    {"clear_history_log", CommandKind::Sync, cmd_clear_history_log},
    {"load_user_settings", CommandKind::Sync, cmd_load_user_settings},
    {"save_user_settings", CommandKind::Sync, cmd_save_user_settings},
    {"push_voice_tones", CommandKind::Sync, cmd_push_voice_tones},
    {"get_hold_to_record", CommandKind::Sync, cmd_get_hold_to_record},
};

}  // namespace

// The span points at a static table and stays valid for the life of the program.
std::span<const CommandEntry> settings_commands() { return kSettingsCommands; }

}  // namespace talvenor
