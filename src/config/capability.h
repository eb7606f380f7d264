#pragma once
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace talvenor {

// One grant of a shell command: local pages of the named windows.
struct CommandGrant {
  bool local = true;
  std::vector<std::string> windows;   // exact labels ("main", "overlay")
};

// Which shell commands ("plugin:<module>|<command>") the pages may call, and the opener's URL scope.
struct CommandAccessList {
  bool app_permissions = false;
  std::map<std::string, std::vector<CommandGrant>> allowed;
  std::map<std::string, std::vector<CommandGrant>> denied;
  std::vector<std::string> opener_allow;  // URL patterns, "*" = any rest
  std::vector<std::string> opener_deny;
};

CommandAccessList build_command_access_list();

// The access rule: may a page (local or remote) of window `label` call `name`?
// Program commands (no "plugin:" prefix) are allowed for local pages only.
bool command_allowed(const CommandAccessList& list, std::string_view name, std::string_view window_label,
                     bool local_page);

// The opener's scope: may this URL be opened by the system's handler?
bool opener_url_allowed(const CommandAccessList& list, std::string_view url);

}  // namespace talvenor
