#pragma once
// The tray icon "talvenor-tray": hidden while the main window is on screen, shown while the main window
// is hidden to the tray. Its menu quits the application; where the tray host reports no clicks on the
// icon itself (StatusNotifier hosts), the menu also carries "Show Talvenor", which does what a left
// click does.
#include <string>
#include <string_view>
#include <vector>

#include "platform/app.h"
#include "platform/tray.h"

namespace talvenor {

inline constexpr const char* kTrayId = "talvenor-tray";
inline constexpr const char* kTrayTooltip = "Talvenor";
inline constexpr const char* kTrayQuitItem = "tray-quit";
inline constexpr const char* kTrayShowItem = "tray-show";

// The icon image files tried first, in order: icons/ of the source tree the program was built from.
std::vector<std::string> tray_icon_candidates();

// Builds the tray (hidden) and gives the open windows its image as their icon. Main thread, once.
void build_tray(AppHandle& app);
// The tray icon with this id, or null. Main thread.
TrayIcon* tray_icon(std::string_view id);
// Forgets the tray (tests).
void reset_tray();

void on_tray_icon_event(AppHandle& app, const TrayIconEvent& ev);
void on_tray_menu_event(AppHandle& app, std::string_view item_id);
// Brings the main window back (un-minimized, shown, focused) and hides the tray icon.
void restore_main_from_tray(AppHandle& app);

}  // namespace talvenor
