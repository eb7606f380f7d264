// The live voice stream of a turn: start, push, forward to the realtime hold session, catch-up at the
// release, cancel, abort and the release stamp.
#include "ai_session/live_stream.h"

#include <cstring>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "ai_session/hold_rt_slot.h"
#include "ai_session/streamed_answer.h"
#include "ai_session/voice_request.h"
#include "lib/log.h"
#include "platform/app.h"
#include "settings/sign_in.h"
#include "settings/user_settings.h"

namespace talvenor {
namespace asio = boost::asio;

namespace {
// Carries a recording to two receivers while it is being made: as binary frames to the backend and
// as samples to the realtime session, if one is usable. A start connects, announces the stream and
// only then sets the flags that let pushes through. Each push grows one shared buffer, whose
// length and forwarded count tell the later steps what has already been sent. A cancel moves the
// generation on, which also stops a start that is still waiting. Buffer, flags and start each have
// their own lock, and the buffer's is taken before the hold slot's.
std::mutex g_route_mu;
LiveRealtimeRoute g_route;

// Holds the start lock for one start call.
struct StartLockGuard {
  // Releases the flag on every way out of a start. It must be created only after take_start_lock
  // has returned, or it would free a lock that another start holds.
  ~StartLockGuard() {
    auto& s = live_stream_state();
    std::lock_guard lock(s.start_mu);
    s.start_busy = false;
  }
};

// Uses a flag with polling because a start suspends several times while it holds the lock. A
// std::mutex must be released by the thread that locked it, and a coroutine may resume on another
// one.
asio::awaitable<void> take_start_lock() {
  auto& s = live_stream_state();
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (;;) {
    {
      std::lock_guard lock(s.start_mu);
      if (!s.start_busy) {
        s.start_busy = true;
        co_return;
      }
    }
    timer.expires_after(voice_stream_durations().start_lock_poll);
    co_await timer.async_wait(asio::use_awaitable);
  }
}

void send_cancel_stream() {
  if (auto sender = ai_ws_command_sender(); sender.ok()) sender->send(ai_ws_cmd::CancelStream{});
}
}  // namespace

LiveStreamState& live_stream_state() {
  static LiveStreamState* s = new LiveStreamState();  // never destroyed
  return *s;
}

bool live_stream_exists() {
  return voice_flags::live_stream_active.load() || voice_flags::live_stream_started.load() ||
         voice_flags::live_stream_broken.load();
}

void set_live_realtime_route(LiveRealtimeRoute route) {
  std::lock_guard lock(g_route_mu);
  g_route = std::move(route);
}
LiveRealtimeRoute live_realtime_route() {
  std::lock_guard lock(g_route_mu);
  return g_route;
}
bool realtime_route_on() {
  auto r = live_realtime_route();
  return r.enabled && r.enabled();
}

// Shifting the bits out fixes the byte order as little-endian on any host. The sample 1.0 has the
// bits 0x3F800000 and becomes 00 00 80 3F.
std::vector<std::uint8_t> encode_pcm_f32le(std::span<const float> samples) {
  std::vector<std::uint8_t> out(samples.size() * 4);
  for (std::size_t i = 0; i < samples.size(); ++i) {
    std::uint32_t bits;
    std::memcpy(&bits, &samples[i], 4);
    out[4 * i] = static_cast<std::uint8_t>(bits);
    out[4 * i + 1] = static_cast<std::uint8_t>(bits >> 8);
    out[4 * i + 2] = static_cast<std::uint8_t>(bits >> 16);
    out[4 * i + 3] = static_cast<std::uint8_t>(bits >> 24);
  }
  return out;
}

asio::awaitable<bool> start_live_voice_stream(std::string route, AppHandle* app, std::uint32_t sample_rate,
                                              std::optional<std::uint64_t> generation) {
  co_await take_start_lock();
  StartLockGuard release_lock;
  auto& s = live_stream_state();
  // A start made for a press whose recording has been given up since (a tap, a clip too short, a newer
  // press) must not leave a stream behind for the next press to inherit.
  auto abandoned = [&] { return generation && s.stream_generation.load() != *generation; };
  auto drop_abandoned = [] {
    log_out("[ai_ws] live stream start dropped \xE2\x80\x94 its recording was given up");
    return false;
  };
  // Waiting for the lock may have taken a while, so the generation is checked first. It is checked
  // again after the connection steps and once more when the flags are set. A start without a
  // generation is never treated as given up.
  if (abandoned()) co_return drop_abandoned();
  // A second start for a running stream succeeds without touching its buffer or its flags.
  if (voice_flags::live_stream_started.load()) co_return true;
  if (voice_request_pending()) {
    log_err("[ai_ws] refusing live stream \xE2\x80\x94 prior voice turn still in flight");
    co_return false;
  }
  if (voice_flags::turn_started_ms.load() == 0) voice_flags::turn_started_ms.store(unix_now_ms());
  voice_flags::live_stream_broken.store(false);
  s.hold_rt_forwarded_samples.store(0);
  {
    std::lock_guard lock(s.buffer_mu);
    // Swapping with an empty vector also gives the memory back, which clear() would not do.
    std::vector<float>().swap(s.live_pcm_buffer);
  }
  if (!ai_ws_ready()) {
    auto r = co_await ensure_ai_ws_connected(app);
    if (!r.ok()) co_return false;
    if (!co_await wait_ai_ws_ready(voice_stream_durations().ready_wait)) co_return false;
  }
  std::string token = app ? current_access_token(*app) : std::string();
  // A null app also ends here, because its token is empty. The dereferences of app further down
  // depend on this.
  if (token.empty()) co_return false;
  if (!send_ai_ws_command(token, application_package_version(*app)).ok()) co_return false;
  if (abandoned()) co_return drop_abandoned();
  std::uint32_t rate = sample_rate == 0 ? 1 : sample_rate;
  std::string stream_id = std::to_string(unix_now_ms());
  auto sender = ai_ws_command_sender();
  if (!sender.ok()) co_return false;
  if (!sender->send(ai_ws_cmd::StartStream{stream_id, route, transcription_language(*app), rate})) co_return false;
  // Stored before the stream becomes active, so the first forwarded block already has the right
  // rate.
  s.live_sample_rate.store(rate);
  auto rt = live_realtime_route();
  {
    std::lock_guard lock(s.buffer_mu);
    if (rt.clear_hold_audio) rt.clear_hold_audio();
  }
  bool opened = false;
  {
    // The check and the flags form one step against a cancel, which moves the generation under the
    // same lock. Either the cancel came first and is seen here, or it comes later and clears the
    // flags set here.
    std::lock_guard lock(s.flags_mu);
    if (!abandoned()) {
      voice_flags::live_stream_active.store(true);
      voice_flags::live_stream_started.store(true);
      opened = true;
    }
  }
  if (!opened) {
    // Given up between the announcement and now: the backend forgets the stream it was told of.
    sender->send(ai_ws_cmd::CancelStream{});
    co_return drop_abandoned();
  }
  set_active_voice_route(route);
  touch_ai_ws_activity();
  log_out(fmt::format("[ai_ws] live voice stream started ({}, {}Hz)", stream_id, rate));
  if (rt.enabled && rt.enabled() && rt.reuse_or_open_hold_rt) rt.reuse_or_open_hold_rt(*app, route);
  co_return true;
}

std::uint64_t live_stream_generation() { return live_stream_state().stream_generation.load(); }

void push_live_pcm(std::span<const float> samples) {
  if (samples.empty() || !voice_flags::live_stream_active.load()) return;
  auto& s = live_stream_state();
  {
    std::lock_guard lock(s.buffer_mu);
    s.live_pcm_buffer.insert(s.live_pcm_buffer.end(), samples.begin(), samples.end());
    // Appending and forwarding share one lock, so blocks reach the session in recording order. The
    // backend frame is sent after the lock is released.
    forward_pcm_to_hold_rt(s.live_pcm_buffer, s.live_pcm_buffer.size());
  }
  send_live_pcm_frame(samples);
}

void send_live_pcm_frame(std::span<const float> samples) {
  auto sender = ai_ws_command_sender();
  if (!sender.ok()) {
    // A failed frame is not retried here. The flag records the gap, and the samples remain in the
    // live buffer, where both callers put them first.
    voice_flags::live_stream_broken.store(true);
    return;
  }
  if (!sender->send(ai_ws_cmd::PcmFrame{encode_pcm_f32le(samples)})) voice_flags::live_stream_broken.store(true);
}

// Called with the buffer lock held.
void forward_pcm_to_hold_rt(const std::vector<float>& buffer, std::size_t n) {
  auto rt = live_realtime_route();
  if (!rt.append_to_hold) return;
  auto& s = live_stream_state();
  std::uint32_t rate = s.live_sample_rate.load();
  if (rate == 0) rate = 1;
  std::uint64_t from = s.hold_rt_forwarded_samples.load();
  n = std::min(n, buffer.size());
  std::span<const float> part;
  if (n >= from) part = std::span<const float>(buffer).subspan(from, n - from);
  // The count moves only if a session took the samples. With 6400 forwarded and 9600 buffered,
  // 3200 are sent. If no session is usable the count stays at 6400, and a later call sends the
  // whole backlog.
  if (rt.append_to_hold(part, rate)) s.hold_rt_forwarded_samples.store(n);
}

void forward_pcm_block(std::span<const float> recording) {
  if (!voice_flags::live_stream_active.load()) return;
  auto& s = live_stream_state();
  std::vector<float> tail;
  {
    std::lock_guard lock(s.buffer_mu);
    std::size_t b = s.live_pcm_buffer.size();
    // Expects the whole recording so far, with the live buffer as its beginning. A recording of
    // 16000 samples against a buffer of 12800 yields a tail of 3200. One that is not longer adds
    // nothing.
    if (recording.size() > b) {
      tail.assign(recording.begin() + static_cast<std::ptrdiff_t>(b), recording.end());
      s.live_pcm_buffer.insert(s.live_pcm_buffer.end(), tail.begin(), tail.end());
      forward_pcm_to_hold_rt(s.live_pcm_buffer, s.live_pcm_buffer.size());
    }
  }
  if (!tail.empty()) send_live_pcm_frame(tail);
}

void cancel_live_voice() {
  auto& s = live_stream_state();
  rt_flags::key_pool_generation.fetch_add(1);
  // The counter moves before the slot is emptied, so an opening that finishes in between already
  // carries an outdated number.
  rt_flags::hold_session_generation.fetch_add(1);
  auto rt = live_realtime_route();
  if (rt.close_kept_hold_rt) rt.close_kept_hold_rt();
  s.hold_rt_forwarded_samples.store(0);
  {
    std::lock_guard lock(s.flags_mu);
    // Moves on even when no stream is active, which is how a start still waiting for its
    // connection learns that it was cancelled.
    s.stream_generation.fetch_add(1);
    voice_flags::live_stream_active.store(false);
    voice_flags::live_stream_started.store(false);
    voice_flags::live_stream_broken.store(false);
  }
  {
    std::lock_guard lock(s.buffer_mu);
    std::vector<float>().swap(s.live_pcm_buffer);
  }
  send_cancel_stream();
}

void abort_voice_turn(const std::string& message) {
  if (!voice_request_pending() && !rt_flags::ephemeral_turn_active.load()) return;
  // A realtime turn has no pending request until it finalises: it is marked and stops at its next step.
  if (rt_flags::ephemeral_turn_active.load()) mark_realtime_turn_aborted(message);
  // Comes before the cancel and the restart, so whoever awaits the response gets this message and
  // not an error caused by the connection going down.
  complete_voice_request(fail(message));
  cancel_live_voice();
  // Lowered at once, without waiting for the restart command to be handled.
  ai_ws_state().ready.store(false);
  if (auto sender = ai_ws_command_sender(); sender.ok()) sender->send(ai_ws_cmd::Restart{});
}

void mark_hotkey_release_time() { live_stream_state().hotkey_released_ms.store(unix_now_ms()); }

}  // namespace talvenor
