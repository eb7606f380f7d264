#pragma once
// Text rules of realtime speech: recognising transcripts that carry no usable speech (stock phrases of silent
// audio, instruction echoes, lone fillers), assembling a turn's transcript from transcription events, and the
// helpers around the assistant's spoken reply.
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace talvenor {

// True when the text carries no usable speech.
bool is_stt_garbage(std::string_view text);

// Counts a completed transcription's "usage" block; `cost_event_id` is "transcription:<item id>" (or the
// event id, or the time in nanoseconds). Wired to the turn's cost accounting by the realtime session.
using TranscriptionUsageSink = std::function<void(const nlohmann::json& usage, const std::string& cost_event_id)>;

// Applies one "conversation.item.input_audio_transcription.delta" / ".completed" event to the turn's
// transcript. A completed event with a "usage" member is handed to `count_usage` when one is given.
void handle_transcription_event(const nlohmann::json& event, std::string_view type, std::string& transcript,
                                bool& transcript_done, const TranscriptionUsageSink& count_usage = {});

// The reply text trimmed, or empty when it only narrates looking at or capturing the screen.
std::string screen_narration_filter(std::string_view text);

// The value of a string member read from JSON text that may still be arriving (possibly unfinished).
std::optional<std::string> read_partial_string_member(std::string_view json_text, std::string_view member);

}  // namespace talvenor
