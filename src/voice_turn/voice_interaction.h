#pragma once
// One voice turn from the finished recording to its effect: the gates, the access token, finishing the live
// voice stream over the AI session, the reply handling and the end of the turn.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "voice_turn/token_sync.h"

namespace talvenor {

struct AppHandle;

struct VoiceTurnInput {
  AppHandle* app = nullptr;
  std::vector<float> samples;  // mono, pre-roll included
  std::uint32_t sample_rate = 0;
  std::string route;  // "auto", "assistant" or "dictation"
  std::string app_context;
  std::optional<std::string> dictation_context;
  std::optional<std::string> selected_text;
};

inline constexpr const char* kStartBanner = "\n------------------- QUOR INTERACTION START -------------------\n";
inline constexpr const char* kEndBanner = "-------------------- QUOR INTERACTION END --------------------\n\n";
inline constexpr const char* kServerDownText = "We're unable to process your request at this time.";
inline constexpr const char* kOfflineText = "An active internet connection is required for voice features.";
inline constexpr const char* kConnectFailedText = "Could not connect to voice processing. Please try again.";
inline constexpr const char* kSignInText = "Sign in to use voice features.";

// Every path ends with end_voice_turn.
boost::asio::awaitable<void> voice_interaction(VoiceTurnInput input, TokenSyncTiming token_timing = {});
// Settles the turn's cost report, then ends the turn (`end_voice_turn`: the audio state back to idle and
// "processing-end").
void close_voice_turn(AppHandle& app);
// Makes voice_interaction the runner of every accepted clip.
void install_voice_interaction();

std::optional<std::string> keep_if_not_blank(const std::optional<std::string>& text);
// The local time as RFC 3339 with the local offset.
std::string local_time_rfc3339();

}  // namespace talvenor
