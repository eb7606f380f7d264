/*
 * Writes the desktop entry that identifies the application, makes it the default handler for the
 * deep-link scheme, and sends notifications that name it. Registration and notifications share one
 * writer, which compares before it writes, so repeated calls leave a current file untouched. The
 * entry is written first in both paths because the handler list and the notification refer to it
 * by name.
 */
#include "core/notifications.h"

#include <algorithm>
#include <vector>

#include <fmt/format.h>

#include "config/app_config.h"
#include "core/xdg_files.h"
#include "platform/notifications.h"

namespace talvenor {
namespace fs = std::filesystem;

namespace {
std::string entry_file_name() { return std::string(kDesktopEntryName) + ".desktop"; }

Result<void> write_app_desktop_entry() {
  auto exe = current_executable();
  if (!exe) return fail(exe.error());
  auto data = xdg_data_home();
  if (!data) return fail(data.error());
  fs::path path = data.value() / "applications" / entry_file_name();
  std::string text = app_desktop_entry_text(exe.value());
  auto old = read_xdg_file(path);
  // A missing or unreadable file falls through to the write. The text holds the executable's path,
  // so a moved program gets a fresh entry.
  if (old && old.value() == text) return {};
  return write_xdg_file(path, text);
}
}  // namespace

std::string app_desktop_entry_text(const fs::path& exe) {
  std::string mime;
  for (const char* scheme : {kDeepLinkScheme}) mime += fmt::format("x-scheme-handler/{};", scheme);
  // The %u stands outside the quoted path, as an argument of its own, where the launcher puts the
  // link.
  return set_desktop_entry_values("", {{"Type", "Application"},
                                       {"Name", kProductName},
                                       {"Comment", "Voice dictation and assistant"},
                                       {"Exec", quote_exec_argument(exe.string()) + " %u"},
                                       {"Terminal", "false"},
                                       {"Categories", "Utility;"},
                                       {"MimeType", mime},
                                       {"StartupWMClass", kProductName},
                                       {"X-GNOME-UsesNotifications", "true"}});
}

void register_app_user_model_id() { (void)write_app_desktop_entry(); }

std::string mimeapps_with_default(std::string_view text, std::string_view mime_type, std::string_view entry) {
  // Reuses the desktop-entry editor on the "[Default Applications]" group by renaming it in and out.
  const std::string group = "[Default Applications]";
  std::string in(text);
  // Mark our group with the name the editor works on; the real "[Desktop Entry]" never occurs here.
  size_t at = in.find(group);
  std::string renamed = in;
  if (at != std::string::npos) renamed.replace(at, group.size(), "[Desktop Entry]");
  // The value names our entry alone; handlers already listed for the type are not merged in here.
  std::string out = set_desktop_entry_values(renamed, {{std::string(mime_type), std::string(entry) + ";"}});
  // Searched afresh instead of reusing the earlier position, since the edit may have shifted the
  // text or the input may have had no such group.
  size_t back = out.find("[Desktop Entry]");
  if (back != std::string::npos) out.replace(back, std::string("[Desktop Entry]").size(), group);
  return out;
}

Result<void> register_deep_link_schemes() {
  auto wrote = write_app_desktop_entry();
  if (!wrote) return wrote;
  auto cfg = xdg_config_home();
  if (!cfg) return fail(cfg.error());
  fs::path list = cfg.value() / "mimeapps.list";
  std::error_code ec;
  std::string text;
  if (fs::exists(list, ec)) {
    auto r = read_xdg_file(list);
    // A list that exists but cannot be read must stop here: going on with empty text would write a
    // list without the user's other defaults.
    if (!r) return fail(r.error());
    text = r.value();
  }
  std::string updated = text;
  for (const char* scheme : {kDeepLinkScheme})
    updated = mimeapps_with_default(updated, fmt::format("x-scheme-handler/{}", scheme), entry_file_name());
  if (updated == text) return {};
  // The list belongs to the desktop and every other program; it keeps its form (a link, its mode).
  return write_shared_xdg_file(list, updated);
}

std::string escape_notification_markup(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  // One pass over the input, so the ampersand of an escape just added is not escaped again: "a<b"
  // becomes "a&lt;b".
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      default: out += c;
    }
  }
  return out;
}

Result<void> show_app_notification(const std::string& title, const std::string& body) {
  register_app_user_model_id();
  auto n = notifier();
  if (!n) return fail("notifications are not available");
  auto caps = n->server_capabilities();
  bool markup = std::find(caps.begin(), caps.end(), "body-markup") != caps.end();
  DesktopNotification note;
  note.app_name = kProductName;
  note.desktop_entry = kDesktopEntryName;
  note.summary = title;
  // A server without body markup shows the text literally, so escapes would appear on screen. The
  // title is passed as it is because a summary is plain text.
  note.body = markup ? escape_notification_markup(body) : body;
  note.persistent = true;
  note.sound_name = "alarm-clock-elapsed";
  return n->show(note);
}

}  // namespace talvenor
