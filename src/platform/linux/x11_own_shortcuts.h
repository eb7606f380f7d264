#pragma once
// The keys the program holds as global shortcuts on the X server, by key code and modifier mask, so that
// its own typing can go round them (a key it sends that matches one would reach the shortcut, not the
// focused window).
namespace talvenor {

void note_own_shortcut(unsigned keycode, unsigned mask, bool held);
// True when a key press of `keycode` with exactly the modifiers `mask` (lock keys aside) is one of them.
bool own_shortcut_holds(unsigned keycode, unsigned mask);

}  // namespace talvenor
