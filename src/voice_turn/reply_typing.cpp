/*
 * Offers a shown answer for typing and waits for a lone tap of the chord's first key. Arming
 * stores the offer in a single slot, raises the generation and starts a detached watcher that
 * polls the keyboard until the offer is typed, expires or is superseded. Settings, remembered keys
 * and the slot each have their own mutex, while the generation is atomic so that a watcher can
 * notice a newer offer without a lock. The poll clock kept here also serves the re-type of
 * dictations.
 */
#include "voice_turn/reply_typing.h"

#include <atomic>
#include <mutex>
#include <system_error>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "lib/log.h"
#include "output/typing.h"
#include "platform/app.h"
#include "voice_turn/voice_reply.h"

namespace talvenor {
namespace {

using Clock = std::chrono::steady_clock;

struct SystemPollClock : PollClock {
  Clock::time_point now() override { return Clock::now(); }
  void sleep_for(std::chrono::milliseconds d) override { std::this_thread::sleep_for(d); }
};

std::mutex g_config_mu;
std::shared_ptr<PollClock> g_clock;
ReplyTypingDurations g_durations;

// The chord the next answer's window watches. Its lock and the slot's lock are never held together.
std::mutex g_keys_mu;
std::optional<std::pair<std::string, std::string>> g_keys;

// Raised by each arming, each cancel and each accepted tap. A watcher stops once this no longer
// equals the number it was started with.
std::atomic<std::uint64_t> g_generation{0};

std::mutex g_slot_mu;
std::optional<PendingReply> g_slot;

// Counted from the arming, so that a watcher about to start already counts.
std::atomic<std::size_t> g_watchers{0};

}  // namespace

void set_poll_clock(std::shared_ptr<PollClock> clock) {
  std::lock_guard lock(g_config_mu);
  g_clock = std::move(clock);
}

std::shared_ptr<PollClock> poll_clock() {
  std::lock_guard lock(g_config_mu);
  // Created on first use, which is also how setting an empty clock brings the system clock back.
  if (!g_clock) g_clock = std::make_shared<SystemPollClock>();
  return g_clock;
}

ReplyTypingDurations reply_typing_durations() {
  std::lock_guard lock(g_config_mu);
  return g_durations;
}

void set_reply_typing_durations(const ReplyTypingDurations& d) {
  std::lock_guard lock(g_config_mu);
  g_durations = d;
}

void remember_reply_hotkey(HotkeyMode mode) {
  std::optional<std::pair<std::string, std::string>> names;
  if (mode == HotkeyMode::Assistant) names = assistant_hotkey_names();
  std::lock_guard lock(g_keys_mu);
  g_keys = std::move(names);
}

std::optional<std::pair<std::string, std::string>> reply_hotkey_keys() {
  std::lock_guard lock(g_keys_mu);
  return g_keys;
}

void start_reply_typing_window(AppHandle& app, const std::string& text) {
  std::string trimmed(trim_white_space(text));
  if (trimmed.empty()) return;
  if (auto transport = voice_transport(); transport && transport->active_answer_stream_id()) return;
  const auto keys = reply_hotkey_keys();
  if (!keys || trim_white_space(keys->first).empty()) return;
  // Raised before the slot is filled, so that the watcher of an earlier offer finds itself
  // outdated on its next pass.
  const std::uint64_t generation = ++g_generation;
  const auto d = reply_typing_durations();
  const std::size_t bytes = trimmed.size();
  {
    std::lock_guard lock(g_slot_mu);
    PendingReply p;
    p.first_key = keys->first;
    p.second_key = keys->second;
    p.text = std::move(trimmed);
    p.deadline = poll_clock()->now() + d.release_limit;
    g_slot = std::move(p);
  }
  log_out(fmt::format("[TYPE_ASSISTANT] armed wait-for-release then 2s ({} chars)", bytes));
  AppHandle* a = &app;
  ++g_watchers;
  try {
    std::thread([a, generation] {
      reply_typing_watcher(*a, generation);
      --g_watchers;
    }).detach();
  } catch (const std::system_error& e) {
    --g_watchers;
    log_err(fmt::format("[TYPE_ASSISTANT] watcher not started: {}", e.what()));
    std::lock_guard lock(g_slot_mu);
    // A later arming may have filled the slot in the meantime, so it is emptied only while this
    // generation is still the current one.
    if (g_generation.load() == generation) g_slot.reset();
  }
}

// Works in two phases. First both keys must be up, within 30 s by default; then a 2 s window opens
// in which the first key has to go down and come up alone. Keys read as first, none type the
// answer; first, both, first, none do not, because the chord was seen, but a new tap within the
// same window still counts.
void reply_typing_watcher(AppHandle& app, std::uint64_t generation) {
  const auto clock = poll_clock();
  const auto d = reply_typing_durations();
  for (;;) {
    if (g_generation.load() != generation) return;
    std::optional<std::string> to_type;
    {
      std::lock_guard lock(g_slot_mu);
      if (!g_slot) return;
      PendingReply& p = *g_slot;
      const auto now = clock->now();
      if (now >= p.deadline) {
        g_slot.reset();
        log_out("[TYPE_ASSISTANT] window expired");
        return;
      }
      // One read of the keyboard per pass.
      const KeysDown down = held_keys();
      const bool first_down = modifier_is_held(p.first_key, down);
      // If the name cannot be parsed, the second key counts as up, and the first key alone
      // decides.
      const auto second = parse_hotkey_key(p.second_key);
      const bool second_down = second && main_key_is_held(*second, down);
      if (p.waiting_for_release) {
        if (!first_down && !second_down) {
          p.waiting_for_release = false;
          // The same field now holds the end of the tap window, so the expiry check above serves
          // both phases.
          p.deadline = now + d.window;
          p.modifier_seen = p.chord_seen = false;
          log_out("[TYPE_ASSISTANT] reshow released — 2s type window started");
        }
      } else if (first_down && second_down) {
        p.chord_seen = p.modifier_seen = true;
      } else if (first_down) {
        p.modifier_seen = true;
      } else if (p.modifier_seen) {
        // The first key has just come up. After a full chord, or while a hotkey is being captured,
        // this was no lone tap, so both marks are cleared and the offer stays.
        if (p.chord_seen || flags::hotkey_capture_active.load()) {
          p.chord_seen = p.modifier_seen = false;
        } else {
          // The text is moved out under the lock, but typing starts only after the lock is
          // released.
          to_type = std::move(p.text);
          g_slot.reset();
        }
      }
    }
    if (to_type) {
      log_out(fmt::format("[TYPE_ASSISTANT] typing last reply ({} chars)", to_type->size()));
      ++g_generation;
      reply_typing_thread(app, std::move(*to_type));
      return;
    }
    clock->sleep_for(d.poll);
  }
}

// Starts no thread itself: it runs on the watcher's thread and hands over a task that owns the
// text.
void reply_typing_thread(AppHandle& app, std::string text) {
  auto synth = shared_keyboard_synth();
  if (!synth) {
    log_err(fmt::format("[TYPE_ASSISTANT] nothing typed ({} chars): no keyboard input synthesizer", text.size()));
    app.emit("action-error", nlohmann::json{{"text", kTypingUnavailableMessage}});
    return;
  }
  // The typing thread types it once the user's modifiers are up; nothing here waits for it.
  queue_typing(std::move(synth), [t = std::move(text)](KeyboardSynth& s) { type_unicode_text(s, t); });
}

void cancel_pending_reply() {
  // Either change ends a running watcher on its next pass, since it checks both the generation and
  // the slot.
  ++g_generation;
  std::lock_guard lock(g_slot_mu);
  g_slot.reset();
}

std::uint64_t reply_typing_generation() { return g_generation.load(); }

std::optional<PendingReply> pending_reply() {
  std::lock_guard lock(g_slot_mu);
  return g_slot;
}

std::size_t reply_watchers_running() { return g_watchers.load(); }

}  // namespace talvenor
