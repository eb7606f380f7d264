/*
 * Reads the text box and the selection for a voice turn on detached threads and stores the results
 * in the shared audio state. Each thread first waits for its text without a lock, then takes the
 * lock and stores the text only if the generation it was started with still stands and the
 * utterance is active. A result that arrives late is dropped, so it cannot end up in another
 * recording.
 */
#include "capture/press_context.h"

#include <exception>
#include <thread>

#include <fmt/format.h>

#include "capture/capture_state.h"
#include "capture/voice_turn_port.h"
#include "lib/log.h"
#include "platform/app.h"
#include "text/unicode_text.h"

namespace talvenor {

bool store_textbox_context(AudioState& audio, std::uint64_t generation, std::optional<std::string> text) {
  // Size and presence are taken before the move below, after which `text` can no longer tell them.
  std::size_t bytes = text ? text->size() : 0;
  const bool present = text.has_value();
  {
    std::lock_guard lock(audio.mu);
    // Test and store share one lock; with a gap between them a new press could raise the
    // generation and receive the old text.
    if (audio.generation != generation || !audio.utterance_active) return false;
    audio.dictation_context = std::move(text);
  }
  if (present) log_out(fmt::format("[CTX] Textbox context captured ({} chars)", bytes));
  return true;
}

bool store_selection(AudioState& audio, std::uint64_t generation, std::optional<SelectionCapture> selection) {
  // No selection leaves the stored field untouched, whereas `store_textbox_context` writes an
  // empty result too and reports it as stored.
  if (!selection) return false;
  const std::size_t bytes = selection->text.size();
  {
    std::lock_guard lock(audio.mu);
    if (audio.generation != generation || !audio.utterance_active) return false;
    audio.selected_text = std::move(selection->text);
  }
  log_out(fmt::format("[CTX] Assistant context via {} ({} chars)", selection->source, bytes));
  return true;
}

void textbox_context_thread(std::shared_ptr<AudioState> audio, std::uint64_t generation) {
  // The wait can take up to its configured time, so it runs before the audio lock is touched; the
  // shared pointer keeps the state alive meanwhile.
  auto text = wait_for_textbox_context(context_capture_timings().textbox_wait);
  if (audio) store_textbox_context(*audio, generation, std::move(text));
}

void assistant_context_thread(std::shared_ptr<AudioState> audio, std::size_t word_limit, std::uint64_t generation) {
  auto selection = wait_for_selection(context_capture_timings().selection_wait, word_limit);
  if (audio) store_selection(*audio, generation, std::move(selection));
}

void start_context_capture(std::shared_ptr<AudioState> audio, std::uint64_t generation, bool assistant) {
  if (!audio) return;
  // Creating a thread throws when the system cannot provide one. The recording then goes on
  // without that context, and a text-box thread already started keeps running.
  try {
    std::thread(textbox_context_thread, audio, generation).detach();
    if (assistant) std::thread(assistant_context_thread, audio, kSelectionWordLimit, generation).detach();
  } catch (const std::exception& e) {
    log_err(fmt::format("[CTX] context capture not started: {}", e.what()));
  }
}

void start_context_capture(AppHandle& app, std::uint64_t generation, std::string_view route) {
  start_context_capture(app.state<AudioState>(), generation, text::ascii_lower(route) == "assistant");
}

void install_context_capture() {
  // Starts from the installed port and replaces two entries, so the other entries survive the
  // write back.
  auto port = turn_context_port();
  // The unnamed parameter is the word limit, which the text-box capture does not use.
  port.textbox_context_thread = [](std::shared_ptr<AudioState> audio, std::size_t, std::uint64_t generation) {
    try {
      std::thread(textbox_context_thread, std::move(audio), generation).detach();
    } catch (const std::exception& e) {
      log_err(fmt::format("[CTX] context capture not started: {}", e.what()));
    }
  };
  port.assistant_context_thread = [](std::shared_ptr<AudioState> audio, std::size_t limit, std::uint64_t generation) {
    try {
      std::thread(assistant_context_thread, std::move(audio), limit, generation).detach();
    } catch (const std::exception& e) {
      log_err(fmt::format("[CTX] context capture not started: {}", e.what()));
    }
  };
  set_turn_context_port(std::move(port));
}

}  // namespace talvenor
