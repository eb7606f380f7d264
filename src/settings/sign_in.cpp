/*
 * Stores and hands out the token, sign-in flag, dictionary hint and user id held in AppState, each
 * text under its own mutex. A change of user id also resets what the process keeps for the
 * previous user. That reset wipes the token, hint and flag, so after a switch they have to be
 * pushed again, following the user id.
 */
#include "settings/sign_in.h"

#include "settings/app_state.h"
#include "lib/log.h"
#include "platform/app.h"
#include "settings/neighbours.h"
#include "settings/text_util.h"
#include "settings/user_settings.h"
#include "settings/voice_settings.h"

namespace talvenor {

void update_jwt(AppState& state, const std::string& token) {
  std::lock_guard lock(state.token_mu);
  if (state.access_token != token) state.access_token = token;
}

void update_auth_status(AppState& state, bool status) {
  // The exchange reads the old value and sets the new one in a single step, so just real changes
  // are logged.
  bool previous = state.is_authenticated.exchange(status);
  if (previous != status) log_out(std::string("[RUST] Auth Sync: ") + (status ? "true" : "false"));
}

void update_dictionary(AppState& state, const std::string& hint) {
  std::lock_guard lock(state.hint_mu);
  state.dictionary_hint = hint;
}

bool update_active_user(AppHandle& app, AppState& state, std::string_view user_id) {
  std::string id = trimmed(user_id);
  {
    // The lock covers only the compare and store. The resets below run without it, so they may
    // read the active user id, and they already see the new one.
    std::lock_guard lock(state.user_mu);
    bool changed = state.active_user_id != id;
    state.active_user_id = id;
    // Pushing the same user again must not end a running turn or drop the token.
    if (!changed) return false;
  }
  // Everything the process holds for the previous user, in this order.
  call_neighbour(Neighbour::AbortVoiceActivity, app);
  call_neighbour(Neighbour::ClearEphemeralKeyPools, app);
  call_neighbour(Neighbour::CancelVoiceRequestForAccount, app);
  call_neighbour(Neighbour::CancelPendingAssistantTyping, app);
  call_neighbour(Neighbour::ForgetVoiceTurnMemories, app);
  clear_voice_settings_cache();
  store_hold_to_record(app, true);
  hold_to_record_explicit.store(false);
  clear_transcription_language_cache();
  // Skipped when no tray settings are registered.
  if (auto tray = app.state<TraySettings>()) tray->minimize_to_tray.store(false);
  {
    std::lock_guard lock(state.token_mu);
    state.access_token.clear();
  }
  {
    std::lock_guard lock(state.hint_mu);
    state.dictionary_hint.clear();
  }
  state.is_authenticated.store(false);
  return true;
}

std::string current_access_token(AppHandle& app) {
  auto st = app.state<AppState>();
  if (!st) return {};
  std::lock_guard lock(st->token_mu);
  // The copy is made before the guard releases the mutex.
  return st->access_token;
}

std::string current_dictionary_hint(AppHandle& app) {
  auto st = app.state<AppState>();
  if (!st) return {};
  std::lock_guard lock(st->hint_mu);
  return st->dictionary_hint;
}

std::string current_active_user_id(AppHandle& app) {
  auto st = app.state<AppState>();
  if (!st) return {};
  std::lock_guard lock(st->user_mu);
  return st->active_user_id;
}

}  // namespace talvenor
