// The command table: every subsystem contributes its list here, one line each.
#include <vector>

#include "commands/dispatcher.h"

namespace talvenor {

std::span<const CommandEntry> core_commands();
std::span<const CommandEntry> google_oauth_commands();
std::span<const CommandEntry> settings_commands();

std::span<const CommandEntry> command_table() {
  static const std::vector<CommandEntry> table = [] {
    std::vector<CommandEntry> all;
    for (auto list : {core_commands(), settings_commands(), google_oauth_commands()})
      all.insert(all.end(), list.begin(), list.end());
    return all;
  }();
  return table;
}

}  // namespace talvenor
