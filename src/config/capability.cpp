/*
 * Decides whether a page may run a shell command and whether a URL may be handed to the system. A
 * fixed table of modules and commands is expanded into a CommandAccessList, and the two check
 * functions work from the list passed to them without any other state. For plugin commands and for
 * URLs a deny entry beats an allow entry, and whatever matches nothing is refused. Commands
 * without the plugin prefix take a separate route that does not consult the deny map.
 */
#include "config/capability.h"

#include <initializer_list>

namespace talvenor {
namespace {
// An initializer_list does not own its elements. The command arrays here live as long as kGranted
// because they are written inside its own initialiser; filling such a struct from a temporary list
// and keeping it would leave a dangling pointer.
struct ModuleGrants {
  const char* module;
  std::initializer_list<const char*> commands;
};

// Each module and command pair becomes one map key, for example "plugin:opener|open_url". A
// command that is not listed gets no entry and is therefore refused.
const ModuleGrants kGranted[] = {
    {"app", {"bundle_type", "identifier", "name", "register_listener", "remove_listener",
             "supports_multiple_windows", "version", "shell_version"}},
    {"autostart", {"disable", "enable", "is_enabled"}},
    {"deep-link", {"get_current"}},
    {"event", {"emit", "emit_to", "listen", "unlisten"}},
    {"image", {"from_bytes", "from_path", "new", "rgba", "size"}},
    {"menu", {"append", "create_default", "get", "insert", "is_checked", "is_enabled", "items", "new", "popup",
              "prepend", "remove", "remove_at", "set_accelerator", "set_as_app_menu", "set_as_help_menu_for_nsapp",
              "set_as_window_menu", "set_as_windows_menu_for_nsapp", "set_checked", "set_enabled", "set_icon",
              "set_text", "text"}},
    {"notification", {"batch", "cancel", "check_permissions", "create_channel", "delete_channel", "get_active",
                      "get_pending", "is_permission_granted", "list_channels", "notify", "permission_state",
                      "register_action_types", "register_listener", "remove_active", "request_permission", "show"}},
    {"opener", {"open_url", "reveal_item_in_dir"}},
    {"path", {"basename", "dirname", "extname", "is_absolute", "join", "normalize", "resolve", "resolve_directory"}},
    {"resources", {"close"}},
    {"tray", {"get_by_id", "new", "remove_by_id", "set_icon", "set_icon_as_template", "set_icon_with_as_template",
              "set_menu", "set_show_menu_on_left_click", "set_temp_dir_path", "set_title", "set_tooltip",
              "set_visible"}},
    {"updater", {"check", "download", "download_and_install", "install"}},
    {"webview", {"create_webview_window", "get_all_webviews", "internal_toggle_devtools", "webview_position",
                 "webview_size"}},
    {"window", {"activity_name", "available_monitors", "current_monitor", "cursor_position", "get_all_windows",
                "inner_position", "inner_size", "internal_toggle_maximize", "is_always_on_top", "is_closable",
                "is_decorated", "is_enabled", "is_focused", "is_fullscreen", "is_maximizable", "is_maximized",
                "is_minimizable", "is_minimized", "is_resizable", "is_visible", "monitor_from_point",
                "outer_position", "outer_size", "primary_monitor", "scale_factor", "scene_identifier", "theme",
                "title"}},
};

// The page kind must be equal, so a local grant does not cover a remote page. Labels are compared
// whole, and a grant with no windows matches nothing.
bool grant_matches(const CommandGrant& g, std::string_view label, bool local_page) {
  if (g.local != local_page) return false;
  for (const auto& w : g.windows)
    if (w == label) return true;
  return false;
}

bool any_grant(const std::map<std::string, std::vector<CommandGrant>>& m, std::string_view name,
               std::string_view label, bool local_page) {
  auto it = m.find(std::string(name));
  if (it == m.end()) return false;
  for (const auto& g : it->second)
    if (grant_matches(g, label, local_page)) return true;
  return false;
}

// "*" stands for any run of characters.
bool pattern_matches(std::string_view pattern, std::string_view text) {
  auto star = pattern.find('*');
  if (star == std::string_view::npos) return pattern == text;
  if (text.size() < star || text.substr(0, star) != pattern.substr(0, star)) return false;
  auto rest = pattern.substr(star + 1);
  // The loop includes i == text.size(), so the star can also stand for nothing and a trailing star
  // can swallow the whole rest. For "mailto:*" and "mailto:a" the star is at 7: i = 7 compares ""
  // with "a" and fails, i = 8 compares "" with "" and succeeds.
  for (std::size_t i = star; i <= text.size(); ++i)
    if (pattern_matches(rest, text.substr(i))) return true;
  return false;
}
}  // namespace

CommandAccessList build_command_access_list() {
  CommandAccessList list;
  for (const auto& m : kGranted) {
    for (const char* c : m.commands) {
      // Both windows share one local grant per command. The deny lists stay empty and
      // app_permissions stays false.
      list.allowed[std::string("plugin:") + m.module + "|" + c].push_back(CommandGrant{true, {"main", "overlay"}});
    }
  }
  list.opener_allow = {"mailto:*", "tel:*", "http://*", "https://*"};
  return list;
}

bool command_allowed(const CommandAccessList& list, std::string_view name, std::string_view window_label,
                     bool local_page) {
  if (name.starts_with("plugin:")) {
    if (any_grant(list.denied, name, window_label, local_page)) return false;
    return any_grant(list.allowed, name, window_label, local_page);
  }
  // While app_permissions is false, local pages may call any unprefixed command without a lookup.
  // Once it is true they need an entry in `allowed`, as remote pages do in either case.
  if (local_page && !list.app_permissions) return true;
  return any_grant(list.allowed, name, window_label, local_page);
}

bool opener_url_allowed(const CommandAccessList& list, std::string_view url) {
  for (const auto& d : list.opener_deny)
    if (pattern_matches(d, url)) return false;
  for (const auto& a : list.opener_allow)
    if (pattern_matches(a, url)) return true;
  return false;
}

}  // namespace talvenor
