#pragma once
// The process-wide voice state put back to its start, and a keyboard whose typing a test can read.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "ai_session/live_stream.h"
#include "ai_session/streamed_answer.h"
#include "ai_session/voice_request.h"
#include "fakes/fake_keyboard.h"
#include "text/dictation_format.h"

namespace talvenor::testing {

// Hands every call to one shared fake, so the test sees what each session typed.
class SharedKeyboard : public KeyboardSynth {
 public:
  explicit SharedKeyboard(std::shared_ptr<FakeKeyboard> k) : k_(std::move(k)) {}
  void send_keys(std::span<const KeyEvent> e) override { k_->send_keys(e); }
  void send_char(char32_t c) override { k_->send_char(c); }
  Result<void> type_text(std::string_view t) override { return k_->type_text(t); }
  void restore_keymap() override { k_->restore_keymap(); }
  bool key_is_down(Key key) override { return k_->key_is_down(key); }

 private:
  std::shared_ptr<FakeKeyboard> k_;
};

// The factory keeps its own reference to the fake, so the fake outlives both the sessions and the
// test's pointer. When a counter is given, it goes up by one for each keyboard opened.
inline std::shared_ptr<FakeKeyboard> install_shared_keyboard(std::shared_ptr<int> opened = nullptr) {
  auto k = std::make_shared<FakeKeyboard>();
  install_keyboard_factory([k, opened]() -> Result<std::unique_ptr<KeyboardSynth>> {
    if (opened) ++*opened;
    return std::unique_ptr<KeyboardSynth>(std::make_unique<SharedKeyboard>(k));
  });
  return k;
}

// The samples of a "f32le" frame's Base64 text (standard alphabet), as the stand-in records them.
inline std::vector<float> decode_f32le(const std::string& b64) {
  static const std::string abc = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::vector<std::uint8_t> bytes;
  // Starting at -8 means a byte comes out once eight bits are in: after successive characters bits
  // is -2, 4, 2, 0, so four characters give three bytes.
  int val = 0, bits = -8;
  for (char c : b64) {
    auto p = abc.find(c);
    // Padding is not in the alphabet, so the first = ends the decoding.
    if (p == std::string::npos) break;
    val = (val << 6) + static_cast<int>(p);
    bits += 6;
    if (bits >= 0) {
      bytes.push_back(static_cast<std::uint8_t>((val >> bits) & 0xFF));
      bits -= 8;
    }
  }
  // Integer division drops a trailing partial sample.
  std::vector<float> out(bytes.size() / 4);
  for (std::size_t i = 0; i < out.size(); ++i) {
    std::uint32_t u = bytes[4 * i] | (bytes[4 * i + 1] << 8) | (bytes[4 * i + 2] << 16) |
                      (static_cast<std::uint32_t>(bytes[4 * i + 3]) << 24);
    std::memcpy(&out[i], &u, 4);
  }
  return out;
}

inline void reset_voice_state() {
  // A request still pending is failed first and its response then taken, so no claim is left to
  // refuse the next test's stream.
  complete_voice_request(fail("test reset"));
  (void)take_voice_response();
  reset_dictation_stream();
  drop_streamed_answer();
  set_active_voice_route("");
  voice_flags::live_stream_active.store(false);
  voice_flags::live_stream_started.store(false);
  voice_flags::live_stream_broken.store(false);
  voice_flags::turn_started_ms.store(0);
  auto& s = live_stream_state();
  {
    // The sample buffer is a plain vector and needs its mutex; the counters around it are atomics.
    std::lock_guard l(s.buffer_mu);
    s.live_pcm_buffer.clear();
  }
  s.live_sample_rate.store(32000);
  s.hold_rt_forwarded_samples.store(0);
  s.hotkey_released_ms.store(0);
  rt_flags::ephemeral_turn_active.store(false);
  set_live_realtime_route({});
  set_voice_stream_durations({});
  reset_typed_text(std::nullopt);
  clear_turn_history();
}

}  // namespace talvenor::testing
