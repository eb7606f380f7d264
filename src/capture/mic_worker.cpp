/*
 * Runs the loop that owns the microphone stream: it takes device requests from a channel, closes
 * the old stream, finds the device by name and opens it. Audio callbacks convert samples to float
 * and pass them to the intake, while the error callback marks the stream failed and nudges the
 * channel, so that the closing and reopening happen on the worker and not inside the callback. The
 * open stream, the applied device id and the shared open flag change together. A broken stream is
 * retried with growing pauses until it opens or another request replaces it.
 */
#include "capture/mic_worker.h"

#include <algorithm>
#include <mutex>
#include <optional>
#include <thread>

#include <fmt/format.h>

#include "capture/audio_devices.h"
#include "capture/sample_intake.h"
#include "lib/log.h"

namespace talvenor {

// The flag stays set until the next recording start clears it; the hold watchdog reads it to end a
// running recording with the audio captured so far.
void on_input_stream_error(const std::string& error) {
  log_err(fmt::format("Audio stream error: {}", error));
  flags::mic_stream_error.store(true);
}

Result<std::unique_ptr<InputStream>> build_input_stream(AudioInputHost& host, const InputDevice& device,
                                                        const StreamConfig& config,
                                                        std::shared_ptr<AudioState> audio,
                                                        std::shared_ptr<AppHandleSlot> slot,
                                                        std::shared_ptr<std::atomic<bool>> failed,
                                                        std::function<void()> on_failure) {
  // Refuses a format outside these four before the host is asked, so the data callback gets only
  // formats chosen here.
  switch (config.format) {
    case SampleFormat::I16:
    case SampleFormat::I32:
    case SampleFormat::U16:
    case SampleFormat::F32: break;
    default: return fail(kUnsupportedStreamConfig);
  }
  std::uint16_t channels = config.channels;
  // The callbacks may outlive this call, so they hold shared references to the audio state and
  // slot, and a copy of the channel count instead of a reference to `config`.
  InputDataCallback on_data = [audio, slot, channels](const InputBuffer& b) {
    // Float buffers are passed on in place without a copy; the other formats need a converted
    // vector.
    if (b.format == SampleFormat::F32) {
      on_audio_samples(*audio, *slot, std::span<const float>(static_cast<const float*>(b.data), b.samples), channels);
    } else {
      std::vector<float> f = convert_samples(b);
      on_audio_samples(*audio, *slot, f, channels);
    }
  };
  // The failed mark must come before the wake-up: a worker woken first could look at the flag, see
  // a healthy stream and go back to waiting.
  InputErrorCallback on_error = [failed, on_failure](const std::string& e) {
    on_input_stream_error(e);
    // The worker forgets a broken stream, so that asking for the same device again reopens it.
    if (failed) failed->store(true);
    if (on_failure) on_failure();
  };
  return host.build_input_stream(device, config, std::move(on_data), std::move(on_error));
}

Result<OpenInputStream> open_input_stream(AudioInputHost& host, const InputDevice& device,
                                          std::shared_ptr<AudioState> audio, std::shared_ptr<AppHandleSlot> slot,
                                          std::function<void()> on_failure) {
  auto def = host.default_input_config(device);
  if (!def) return fail(def.error());
  OpenInputStream open;
  StreamConfig cfg = def.value();
  // Only the rate is overridden; the format and channel count stay the device's own. A 48000 Hz
  // device is tried at 32000 first and, if that build fails, at 48000. The error reported is that
  // of the second try.
  cfg.sample_rate = kPreferredStreamRate;
  auto built = build_input_stream(host, device, cfg, audio, slot, open.failed, on_failure);
  if (!built) {
    cfg.sample_rate = def->sample_rate;
    built = build_input_stream(host, device, cfg, audio, slot, open.failed, on_failure);
    if (!built) return fail(fmt::format("Microphone open failed: {}", built.error()));
  }
  {
    // Set before `play`, so the first samples delivered already meet the right rate and an empty
    // pre-roll.
    std::lock_guard lock(audio->mu);
    audio->stream_rate = cfg.sample_rate;
    // A new stream starts with an empty pre-roll: no recording begins with another device's audio.
    audio->preroll.clear();
  }
  auto played = built.value()->play();
  if (!played) return fail(played.error());
  log_out(fmt::format("[Audio] Input stream active: {} Hz, {}, {} ch", cfg.sample_rate,
                      sample_format_name(cfg.format), cfg.channels));
  open.stream = std::move(built.value());
  open.config = cfg;
  return open;
}

void mic_stream_worker(std::shared_ptr<MicDeviceChannel> requests, std::shared_ptr<MicStreamState> stream_state,
                       std::shared_ptr<AudioState> audio, std::shared_ptr<AppHandleSlot> slot) {
  auto host = audio_input_host();
  if (!host) {
    log_err("[Audio] No audio input host; microphone requests are ignored");
    // Keeps taking requests so that the thread lives until the channel closes, as it would with a
    // host.
    while (requests->recv()) {
    }
    return;
  }
  mic_stream_worker(*host, MicTimings{}, std::move(requests), std::move(stream_state), std::move(audio),
                    std::move(slot));
}

namespace {

// The device of the requested id, when the host lists it.
std::optional<InputDevice> find_input_device(AudioInputHost& host, const std::string& id) {
  // The id is compared with the device's name and the first match wins. A failed listing gives the
  // same answer as a missing device, and devices whose name cannot be read are passed over.
  if (auto list = host.input_devices()) {
    for (auto& d : list.value()) {
      auto name = input_device_name(d);
      if (name && *name == id) return std::move(d);
    }
  }
  return std::nullopt;
}

}  // namespace

void mic_stream_worker(AudioInputHost& host, MicTimings timings, std::shared_ptr<MicDeviceChannel> requests,
                       std::shared_ptr<MicStreamState> stream_state, std::shared_ptr<AudioState> audio,
                       std::shared_ptr<AppHandleSlot> slot) {
  using Clock = std::chrono::steady_clock;
  // `open` and `applied` are set and cleared together: `applied` names a device only while its
  // stream is held here.
  std::optional<OpenInputStream> open;
  std::optional<std::string> applied;
  // The device whose stream broke and is to be opened again, and when to try next.
  std::optional<std::string> reopen;
  Clock::time_point reopen_at{};
  std::chrono::milliseconds reopen_pause{};
  bool reopen_reported = false;
  // Runs on whichever thread reports the error, so it does no more than wake the wait in
  // `recv_for`; the stream is closed later by this loop.
  auto on_failure = [requests] { requests->nudge(); };

  // A stream that broke is forgotten (the device no longer counts as applied) and kept for a reopen.
  const auto forget_broken_stream = [&] {
    if (!open || !open->failed->load()) return;
    log_err(fmt::format("[Audio] Input stream of {} ended with an error; closed", applied.value_or("?")));
    // Copied before `applied` is cleared below. The first retry waits `retry_pause`.
    reopen = applied;
    reopen_pause = timings.retry_pause;
    reopen_at = Clock::now() + reopen_pause;
    reopen_reported = false;
    open.reset();
    applied.reset();
    stream_state->open.exchange(false);
  };

  for (;;) {
    auto wait = timings.health_check;
    if (reopen) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(reopen_at - Clock::now());
      // With a retry due in 300 ms and a health check of 60000 ms the wait is 300 ms; an overdue
      // retry gives a negative remainder, which is raised to 0.
      wait = std::clamp(left, std::chrono::milliseconds(0), wait);
    }
    std::optional<MicDeviceRequest> got = requests->recv_for(wait);
    // No request means a timeout, a nudge or a closed channel. The last ends the loop; the other
    // two check the stream and any retry that is due.
    if (!got) {
      if (requests->closed()) break;
      forget_broken_stream();
      if (reopen && Clock::now() >= reopen_at) {
        std::optional<InputDevice> device = find_input_device(host, *reopen);
        auto r = device ? open_input_stream(host, *device, audio, slot, on_failure)
                        : Result<OpenInputStream>(fail("not listed"));
        if (r) {
          log_out(fmt::format("[Audio] Input stream of {} opened again", *reopen));
          open = std::move(r.value());
          stream_state->open.exchange(true);
          applied = std::move(reopen);
          reopen.reset();
        } else {
          if (!reopen_reported) {
            log_err(fmt::format("[Audio] {} cannot be opened again yet ({}); trying on", *reopen, r.error()));
            reopen_reported = true;
          }
          // With the default timings the pauses run 300, 600, 1200 and then 2000 ms, since 2400 is
          // cut to the maximum. The failure is logged once per break, not at each retry.
          reopen_pause = std::min(reopen_pause * 2, timings.reopen_pause_max);
          reopen_at = Clock::now() + reopen_pause;
        }
      }
      continue;
    }
    MicDeviceRequest request = std::move(*got);
    // Must come before the comparison below: otherwise a broken stream would still count as
    // applied and a request for the same device would be skipped.
    forget_broken_stream();
    // Any request replaces the wish to reopen a broken stream: the same id again opens it below.
    reopen.reset();
    if (request == applied) continue;

    // The old stream is closed before the new one is opened, also when the device stays the same.
    // An empty request stops here, leaving the microphone closed.
    open.reset();
    applied.reset();
    stream_state->open.exchange(false);
    if (!request) continue;

    std::this_thread::sleep_for(timings.settle);

    std::optional<InputDevice> device = find_input_device(host, *request);
    if (!device) {
      log_err(fmt::format("[Audio] Device not found: {}", *request));
      continue;
    }

    // After three failures `applied` stays empty, so sending the same id again starts a new round.
    // The pause falls between attempts and not after the last.
    for (int attempt = 1; attempt <= kMicOpenAttempts; ++attempt) {
      auto r = open_input_stream(host, *device, audio, slot, on_failure);
      if (r) {
        open = std::move(r.value());
        stream_state->open.exchange(true);
        applied = request;
        break;
      }
      log_err(fmt::format("[Audio] Open {} attempt {} failed: {}", *request, attempt, r.error()));
      if (attempt < kMicOpenAttempts) std::this_thread::sleep_for(timings.retry_pause);
    }
  }
  open.reset();
  stream_state->open.exchange(false);
}

}  // namespace talvenor
