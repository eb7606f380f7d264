#pragma once
// The record the re-paste hotkey reads: the last dictation typed or the last assistant answer shown.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace talvenor {

enum class LastInteractionKind : std::uint8_t { none, dictation, answer };

struct LastInteraction {
  LastInteractionKind kind = LastInteractionKind::none;
  std::optional<std::string> text;
};

// Replaces the process-wide record.
void store_last_interaction(LastInteractionKind kind, std::string_view text);
// A copy of the record.
LastInteraction last_interaction();
// Removes the text (a change of user): the record then reads as empty.
void forget_last_interaction();

}  // namespace talvenor
