#pragma once
// The scratchpad as the voice turn sends it: the copy the main window pushes after every change, with
// the user's local backup behind it.
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace talvenor {

struct AppHandle;
struct CommandEntry;

// Replaces the cached pad (the whole stored text).
void update_scratchpad_voice_cache(std::string text);
// Empties the cache (a change of active user).
void forget_scratchpad_voice_cache();
std::string scratchpad_voice_cache();

// The current page as plain text: the cache, else the active user's backup; none when there is nothing.
std::optional<std::string> read_scratchpad_context_text(AppHandle& app);

std::span<const CommandEntry> scratchpad_commands();

}  // namespace talvenor
