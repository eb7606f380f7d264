// The command table: every subsystem contributes its list here, one line each.
#include <vector>

#include "commands/dispatcher.h"

namespace talvenor {

// Each provider is declared here directly, so its definition must match this signature and
// namespace or linking fails. Adding a subsystem takes both a declaration here and an entry in
// kProviders.
std::span<const CommandEntry> core_commands();
std::span<const CommandEntry> typing_commands();
std::span<const CommandEntry> settings_commands();
std::span<const CommandEntry> hotkey_commands();
std::span<const CommandEntry> overlay_commands();
std::span<const CommandEntry> window_commands();
std::span<const CommandEntry> ai_session_commands();
std::span<const CommandEntry> audio_commands();
std::span<const CommandEntry> google_oauth_commands();
std::span<const CommandEntry> update_commands();
std::span<const CommandEntry> pre_update_flush_commands();
std::span<const CommandEntry> scratchpad_commands();

namespace {
using Provider = std::span<const CommandEntry> (*)();
// Array order is the order of the entries in the finished table.
const Provider kProviders[] = {
    core_commands,
    settings_commands,
    hotkey_commands,
    overlay_commands,
    typing_commands,
    window_commands,
    ai_session_commands,
    audio_commands,
    google_oauth_commands,
    update_commands,
    pre_update_flush_commands,
    scratchpad_commands,
};
}  // namespace

std::span<const CommandEntry> command_table() {
  // Built once on the first call, with thread-safe initialization; later calls return a view of
  // the same vector. Entries are copied in without checking for duplicates, and the vector never
  // changes afterwards, so the span stays valid.
  static const std::vector<CommandEntry> table = [] {
    std::vector<CommandEntry> all;
    for (Provider p : kProviders) {
      auto list = p();
      all.insert(all.end(), list.begin(), list.end());
    }
    return all;
  }();
  return table;
}

}  // namespace talvenor
