#pragma once
// The context capture of a press: short-lived threads started at the press read what the user is looking
// at (context/context_capture.h) and store it into the turn's AudioState only while that turn is still the
// current one.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "context/context_capture.h"

namespace talvenor {

struct AppHandle;
struct AudioState;

// Stores a result into the turn when `generation` is still current and the utterance active; logs the
// "[CTX]" line of a stored result. Returns whether it was stored.
bool store_textbox_context(AudioState& audio, std::uint64_t generation, std::optional<std::string> text);
bool store_selection(AudioState& audio, std::uint64_t generation, std::optional<SelectionCapture> selection);

// The bodies of the one-shot capture threads.
void textbox_context_thread(std::shared_ptr<AudioState> audio, std::uint64_t generation);
void assistant_context_thread(std::shared_ptr<AudioState> audio, std::size_t word_limit, std::uint64_t generation);

// Called by the press handler after it raised the generation and cleared the captured fields: starts the
// text-box thread, and for an assistant press (`route` "assistant", any case) the selection thread with the
// 500-word limit. Returns at once; the threads are never joined.
void start_context_capture(AppHandle& app, std::uint64_t generation, std::string_view route);
void start_context_capture(std::shared_ptr<AudioState> audio, std::uint64_t generation, bool assistant);

// Gives the recording's press its two capture starters (each starts its thread and returns at once).
void install_context_capture();

}  // namespace talvenor
