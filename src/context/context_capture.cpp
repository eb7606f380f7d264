/*
 * Reads the text before the caret and the selected text, and stores them in the AudioState of the
 * turn that asked. Each capture runs on two detached threads: the outer one waits for a limited
 * time and stores the result, while an inner worker does the possibly slow desktop read and
 * answers through a channel. Storing compares the generation under the audio lock, so an answer
 * from an old press cannot land in a newer turn. A selection is sought through accessibility
 * first, then in the PRIMARY selection, and last by a simulated copy that borrows the clipboard.
 */
#include "context/context_capture.h"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <exception>
#include <thread>

#include <fmt/format.h>

#include "capture/capture_state.h"
#include "capture/recording.h"
#include "capture/voice_turn_port.h"
#include "lib/channel.h"
#include "lib/log.h"
#include "platform/app.h"
#include "platform/clipboard.h"
#include "platform/foreground.h"
#include "platform/keyboard.h"
#include "output/clipboard_text.h"
#include "output/typing.h"
#include "text/unicode_text.h"
#include "text/utf8.h"

namespace talvenor {
namespace {

bool is_blank(std::string_view s) { return trim_white_space(s).empty(); }

// The last `n` characters (scalar values) of the text.
std::string last_chars(std::string_view s, std::size_t n) {
  std::size_t start = s.size();
  // Steps back by whole decoded characters, so the cut does not split a UTF-8 sequence. A text
  // shorter than `n` characters is returned complete.
  for (std::size_t count = 0; start > 0 && count < n; ++count) start -= utf8::decode_before(s, start).len;
  return std::string(s.substr(start));
}

// A text that is only the tail of a longer one starts in the middle of a word: drop that part word.
std::string_view drop_partial_first_word(std::string_view s) {
  // The result begins at the first white space: "llo big world" becomes " big world". A text
  // without white space gives an empty view, since it may be nothing but a part word.
  for (std::size_t pos = 0; pos < s.size();) {
    const auto d = utf8::decode_at(s, pos);
    if (is_unicode_white_space(d.cp)) return s.substr(pos);
    pos += d.len;
  }
  return {};
}

std::optional<ForegroundWindow> foreground_window() {
  auto source = installed_foreground_source();
  return source ? source->foreground() : std::nullopt;
}

// The last resort: the PRIMARY selection of the foreground application, else Ctrl+C with a sentinel on the
// clipboard, the clipboard put back right after.
std::optional<SelectionCapture> clipboard_selection(std::size_t n) {
  auto clipboard = installed_clipboard();
  if (!clipboard) return std::nullopt;
  const auto window = foreground_window();
  const auto words_of = [n](std::string_view text) -> std::optional<SelectionCapture> {
    std::string words = last_words(text, n);
    if (words.empty()) return std::nullopt;
    return SelectionCapture{std::move(words), std::string(kSourceClipboard)};
  };

  // What is selected is also the PRIMARY selection: reading it sends no keystrokes and changes nothing.
  if (window && window->pid > 0) {
    if (auto primary = clipboard->read_primary_text(window->pid); primary && !is_blank(*primary)) {
      if (auto got = words_of(limit_clipboard_text(*primary))) return got;
    }
  }

  if (flags::recording_in_progress.load()) return std::nullopt;  // no keystrokes while the user is recording
  // Ctrl+C in a terminal interrupts the program running there.
  if (window && is_terminal_app(window->window_class, window->app_name)) return std::nullopt;
  // Text put on the clipboard would replace (and lose) an image or files the user copied.
  if (clipboard->holds_non_text()) return std::nullopt;

  const auto& t = context_capture_timings();
  // The old text has to be read before the sentinel overwrites it. The sentinel makes a copy that
  // did nothing recognisable: if it is still there after Ctrl+C, the application put nothing on
  // the clipboard.
  const std::optional<std::string> saved = read_clipboard_text();
  const std::string sentinel = fmt::format("__talvenor_sel_{}__", static_cast<long>(::getpid()));
  set_clipboard_text(sentinel);
  auto synth = shared_keyboard_synth();
  std::optional<std::string> copied;
  if (synth) {
    // Modifiers of the hotkey may still be held down, and would turn Ctrl+C into a different
    // shortcut.
    release_held_modifiers(*synth);
    std::this_thread::sleep_for(t.pre_copy);
    const KeyEvent copy[] = {{Key::Control, true}, {Key::C, true}, {Key::C, false}, {Key::Control, false}};
    synth->send_keys(copy);
    std::this_thread::sleep_for(t.post_copy);
    copied = read_clipboard_text();
  }
  // Runs before the result is judged, so each way out below leaves the clipboard restored. It also
  // runs when there was no keyboard to send with. If no text had been saved, the clipboard is left
  // with an empty text.
  set_clipboard_text(saved ? *saved : std::string());
  // A copy equal to the earlier clipboard text is treated like no copy at all, the same as blank
  // text or the sentinel.
  if (!copied || is_blank(*copied) || *copied == sentinel || *copied == saved) return std::nullopt;
  return words_of(*copied);
}

// The caller may give up and return while the worker is still running. The channel is therefore
// shared by both sides, and `work` must own what it uses instead of referring to the caller's
// locals.
template <class T, class Fn>
std::optional<T> wait_for_worker(std::chrono::milliseconds wait, Fn work) {
  auto channel = std::make_shared<Channel<std::optional<T>>>();
  try {
    std::thread([channel, work = std::move(work)] {
      try {
        channel->send(work());
      } catch (const std::exception& e) {
        log_err(fmt::format("[CTX] context read failed: {}", e.what()));
      } catch (...) {
      }
      channel->close();
    }).detach();
  } catch (const std::exception&) {
    return std::nullopt;  // no thread could be started
  }
  auto got = channel->recv_for(wait);
  channel->close();  // a late answer finds the channel closed and is dropped
  // There are two layers of optional: the outer one is empty when no answer arrived, the inner one
  // when the read finished but found nothing. Callers see none for both.
  if (!got) return std::nullopt;
  return std::move(*got);
}

}  // namespace

// The reference gives access to shared values that have no lock, so change them before capture
// threads are running.
ContextCaptureTimings& context_capture_timings() {
  static ContextCaptureTimings t;
  return t;
}

std::optional<std::string> caret_line_of(const FocusedElement& e) {
  // Tested before anything else, so that a secret field does not even reveal whether it is empty.
  if (e.secret) return std::nullopt;
  if (e.editable && e.char_count == 0) return std::string();  // an empty text box
  if (!e.has_text || e.caret < 0 || !e.before_caret) return std::nullopt;
  const std::string_view before = *e.before_caret;
  const std::size_t nl = before.find_last_of("\r\n");
  const std::string_view line = nl == std::string_view::npos ? before : before.substr(nl + 1);
  // The text that was read may start in the middle of a line. Blank text counts as the start of a
  // line only if a line break precedes it or the read reached back to the start of the box;
  // otherwise the blank text itself is returned. With "Dear Ann\nthank" the line is "thank".
  const bool whole_line = nl != std::string_view::npos || e.before_caret_from_start;
  if (is_blank(line) && whole_line) return std::string("\n");  // the caret is at the start of its line
  return last_chars(line, kCaretLineLimit);
}

std::optional<std::string> focused_textbox_text() {
  auto source = installed_accessibility_source();
  if (!source) return std::nullopt;
  FocusedQuery q;
  q.before_caret = true;
  auto element = source->focused_element(q);
  if (!element) return std::nullopt;
  return caret_line_of(*element);
}

std::optional<SelectionCapture> capture_selected_text(std::size_t word_limit) {
  const std::size_t n = std::min(word_limit, kSelectionWordLimit);
  if (auto source = installed_accessibility_source()) {
    FocusedQuery q;
    q.selection = true;
    q.whole_text = true;
    // Asks for the whole text just when there is no selection, which spares reading a large
    // document whose text would not be used.
    q.whole_text_only_without_selection = true;
    if (auto e = source->focused_element(q)) {
      if (e->secret) return std::nullopt;  // a password field is never read, not even through a copy
      if (e->selection && !is_blank(*e->selection)) {
        std::string words = last_words(*e->selection, n);
        if (!words.empty()) return SelectionCapture{std::move(words), std::string(kSourceSelection)};
      } else if (e->whole_text && !is_blank(*e->whole_text)) {
        std::string_view text = *e->whole_text;
        // A truncated text may begin inside a word, and that fragment would otherwise be counted
        // as a word.
        if (e->whole_text_truncated) text = drop_partial_first_word(text);
        std::string words = last_words(text, n);
        if (!words.empty()) return SelectionCapture{std::move(words), std::string(kSourceTextbox)};
      }
    }
  }
  // Reached when there is no accessibility source, no focused element, or no usable words from it.
  // A secret field has already returned above.
  return clipboard_selection(n);
}

bool is_focused_textbox() {
  auto source = installed_accessibility_source();
  if (!source) return false;
  auto e = source->focused_element(FocusedQuery{});
  return e && (e->has_text || e->editable);
}

bool is_terminal_app(std::string_view window_class, std::string_view app_name) {
  static constexpr std::array<std::string_view, 30> kTerminals = {
      "xterm", "uxterm", "rxvt", "urxvt", "gnome-terminal", "gnome-terminal-server", "org.gnome.terminal",
      "kgx", "org.gnome.console", "konsole", "xfce4-terminal", "mate-terminal", "lxterminal", "qterminal",
      "terminator", "tilix", "com.gexperts.tilix", "alacritty", "kitty", "wezterm", "org.wezfurlong.wezterm",
      "foot", "footclient", "st", "st-256color", "terminology", "sakura", "guake", "yakuake", "tilda"};
  for (std::string_view name : {window_class, app_name}) {
    const std::string lower = text::ascii_lower(trim_white_space(name));
    if (lower.empty()) continue;
    // The list is matched on whole names because entries as short as "st" would be found inside
    // unrelated names such as "steam". The longer word "terminal" is distinctive enough for the
    // substring test below.
    if (std::find(kTerminals.begin(), kTerminals.end(), lower) != kTerminals.end()) return true;
    if (lower.find("terminal") != std::string::npos || lower == "ptyxis" || lower == "eterm") return true;
  }
  return false;
}

std::optional<std::string> wait_for_textbox_context(std::chrono::milliseconds wait) {
  return wait_for_worker<std::string>(wait, [] { return focused_textbox_text(); });
}

std::optional<SelectionCapture> wait_for_selection(std::chrono::milliseconds wait, std::size_t word_limit) {
  return wait_for_worker<SelectionCapture>(wait, [word_limit] { return capture_selected_text(word_limit); });
}

bool store_textbox_context(AudioState& audio, std::uint64_t generation, std::optional<std::string> text) {
  // Taken before the text is moved away. It counts bytes, which is more than the number of
  // characters for non-ASCII text.
  std::size_t bytes = text ? text->size() : 0;
  const bool present = text.has_value();
  {
    std::lock_guard lock(audio.mu);
    // The check and the write share one lock, so the turn cannot change between them for code that
    // updates these fields under `audio.mu`.
    if (audio.generation != generation || !audio.utterance_active) return false;
    // An absent text is stored as well and counts as success, replacing whatever was there.
    // store_selection differs: with no selection it returns false and leaves the field alone.
    audio.dictation_context = std::move(text);
  }
  if (present) log_out(fmt::format("[CTX] Textbox context captured ({} chars)", bytes));
  return true;
}

bool store_selection(AudioState& audio, std::uint64_t generation, std::optional<SelectionCapture> selection) {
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

// Holding the shared_ptr by value keeps the AudioState alive for this detached thread, even if the
// program drops its own reference during the wait.
void textbox_context_thread(std::shared_ptr<AudioState> audio, std::uint64_t generation) {
  auto text = wait_for_textbox_context(context_capture_timings().textbox_wait);
  if (audio) store_textbox_context(*audio, generation, std::move(text));
}

void assistant_context_thread(std::shared_ptr<AudioState> audio, std::size_t word_limit, std::uint64_t generation) {
  auto selection = wait_for_selection(context_capture_timings().selection_wait, word_limit);
  if (audio) store_selection(*audio, generation, std::move(selection));
}

void start_context_capture(std::shared_ptr<AudioState> audio, std::uint64_t generation, bool assistant) {
  if (!audio) return;
  try {
    // The threads are independent: if the second cannot be started, the first carries on and the
    // failure is just logged.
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
  // Starts from the current port and replaces two members, so its other members keep their values
  // when it is installed again.
  auto port = turn_context_port();
  // The size argument is ignored, because the caret line is cut to the fixed kCaretLineLimit.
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
