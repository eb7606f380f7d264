// The audio input host on libpulse's asynchronous API, driven by a threaded main loop.
#include "platform/linux/pulse_audio_input.h"

#include <pulse/pulseaudio.h>
#include <pulse/rtclock.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <optional>
#include <mutex>
#include <string>
#include <vector>

namespace talvenor {
namespace {

// Holds the loop's lock for one scope; the loop must not be null. The host's calls take it on the
// caller's thread and then wait for replies that libpulse delivers on the loop's own thread, which
// already holds the lock while it runs callbacks. libpulse forbids taking the lock from that
// thread, so a data, error or change callback must not call back into the host or destroy a
// stream.
class MainloopLock {
 public:
  explicit MainloopLock(pa_threaded_mainloop* ml) : ml_(ml) { pa_threaded_mainloop_lock(ml_); }
  ~MainloopLock() { pa_threaded_mainloop_unlock(ml_); }
  // A copy would unlock the loop a second time.
  MainloopLock(const MainloopLock&) = delete;
  MainloopLock& operator=(const MainloopLock&) = delete;

 private:
  pa_threaded_mainloop* ml_;
};

struct SourceRecord {
  std::string name;
  std::optional<std::string> description;
  pa_sample_spec format{};
};

// The main loop and the connection to the server; every pa_* call runs with the loop's lock held.
class PulseCore {
 public:
  // When the loop cannot be created or started, `ml_` stays null. The host's methods test `loop()`
  // for that before they take the lock.
  explicit PulseCore(PulseTimings timings) : timings_(timings) {
    ml_ = pa_threaded_mainloop_new();
    if (ml_ && pa_threaded_mainloop_start(ml_) < 0) {
      pa_threaded_mainloop_free(ml_);
      ml_ = nullptr;
    }
  }
  // Runs without the lock, as stopping the loop requires. Once the loop has stopped no callback
  // can run, so the timer and the context can be released unlocked; the loop goes last because
  // both were made from its API.
  ~PulseCore() {
    if (!ml_) return;
    pa_threaded_mainloop_stop(ml_);
    if (reconnect_) pa_threaded_mainloop_get_api(ml_)->time_free(reconnect_);
    if (ctx_) {
      pa_context_set_state_callback(ctx_, nullptr, nullptr);
      pa_context_disconnect(ctx_);
      pa_context_unref(ctx_);
    }
    pa_threaded_mainloop_free(ml_);
  }
  pa_threaded_mainloop* loop() const { return ml_; }
  pa_context* context() const { return ctx_; }

  // Reads the context's last error, so callers take the text before `drop_context`; after it, only
  // the fixed text is left.
  std::string error_text() const { return ctx_ ? pa_strerror(pa_context_errno(ctx_)) : "Connection refused"; }

  // One bounded exchange with the server: waits of the same exchange share its deadline. A timer event of
  // the loop wakes the waiting thread when the deadline passes.
  class Deadline {
   public:
    // Needs the lock. The time limit starts here, not at the first wait, so a loop that wakes many
    // times still ends after `timings_.reply`.
    explicit Deadline(PulseCore& core) : core_(core) {
      pa_mainloop_api* api = pa_threaded_mainloop_get_api(core_.ml_);
      timeval tv;
      pa_gettimeofday(&tv);
      pa_timeval_add(&tv, static_cast<pa_usec_t>(core_.timings_.reply.count()) * PA_USEC_PER_MSEC);
      event_ = api->time_new(
          api, &tv,
          [](pa_mainloop_api*, pa_time_event*, const timeval*, void* ud) {
            auto* self = static_cast<Deadline*>(ud);
            self->passed_ = true;
            self->core_.signal();
          },
          this);
    }
    // Also needs the lock: freeing the event keeps the timer callback from reaching an object that
    // is gone.
    ~Deadline() {
      if (event_) pa_threaded_mainloop_get_api(core_.ml_)->time_free(event_);
    }
    // The timer event holds this object's address, so it must stay where it was built.
    Deadline(const Deadline&) = delete;
    Deadline& operator=(const Deadline&) = delete;
    // With the lock held: waits for the next signal; false once the deadline has passed.
    bool wait() {
      if (passed_) return false;
      // Gives up the lock while it sleeps, which lets the loop's thread run callbacks. The signal
      // is shared by everything on this loop, so a wake-up may belong to another exchange; callers
      // check their own condition again in a loop.
      pa_threaded_mainloop_wait(core_.ml_);
      return !passed_;
    }
    bool passed() const { return passed_; }

   private:
    PulseCore& core_;
    pa_time_event* event_ = nullptr;
    bool passed_ = false;
  };

  // With the lock held: a ready context, connecting (again) when needed.
  Result<void> ensure_context() {
    if (!ml_) return fail("The audio server's main loop could not be started");
    // A context that is still connecting is neither returned nor dropped: it falls through to the
    // wait below. Only a failed or terminated one is replaced.
    if (ctx_) {
      pa_context_state_t st = pa_context_get_state(ctx_);
      if (st == PA_CONTEXT_READY) return {};
      if (!PA_CONTEXT_IS_GOOD(st)) drop_context();
    }
    if (!ctx_) {
      pa_proplist* props = pa_proplist_new();
      pa_proplist_sets(props, PA_PROP_APPLICATION_NAME, "Talvenor");
      pa_proplist_sets(props, PA_PROP_APPLICATION_ID, "talvenor");
      ctx_ = pa_context_new_with_proplist(pa_threaded_mainloop_get_api(ml_), "Talvenor", props);
      pa_proplist_free(props);
      if (!ctx_) return fail("The audio server connection could not be created");
      pa_context_set_state_callback(ctx_, &PulseCore::on_context_state, this);
      // NOAUTOSPAWN keeps libpulse from starting a server of its own when none is running.
      if (pa_context_connect(ctx_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
        if (on_change_) arm_reconnect();
        std::string e = error_text();
        drop_context();
        return fail(e);
      }
    }
    Deadline deadline(*this);
    for (;;) {
      pa_context_state_t st = pa_context_get_state(ctx_);
      if (st == PA_CONTEXT_READY) return {};
      if (!PA_CONTEXT_IS_GOOD(st)) {
        // The text is copied first, because dropping the context loses its error. No reconnect is
        // armed here: while devices are watched, `on_context_state` has already done so for this
        // failure.
        std::string e = error_text();
        drop_context();
        return fail(e);
      }
      if (!deadline.wait()) {
        drop_context();  // the next exchange starts with a fresh connection
        // Dropping the context silences its state callback, so a watched connection has to plan
        // its next attempt here.
        if (on_change_) arm_reconnect();
        return fail(kAudioServerNoAnswer);
      }
    }
  }

  // With the lock held: waits for an operation (or for the connection to break, or the time to run out) and
  // releases it. False when it ran out of time (the operation is cancelled).
  bool wait(pa_operation* op) {
    Deadline deadline(*this);
    bool in_time = true;
    while (pa_operation_get_state(op) == PA_OPERATION_RUNNING) {
      if (!PA_CONTEXT_IS_GOOD(pa_context_get_state(ctx_))) {
        pa_operation_cancel(op);
        break;
      }
      if (!deadline.wait()) {
        pa_operation_cancel(op);
        in_time = false;
        break;
      }
    }
    pa_operation_unref(op);
    return in_time;
  }
  const PulseTimings& timings() const { return timings_; }

  // The 0 means the signalling callback does not wait for the woken thread to take note.
  void signal() { pa_threaded_mainloop_signal(ml_, 0); }

  // With the lock held.
  Result<std::vector<SourceRecord>> sources() {
    if (auto r = ensure_context(); !r) return fail(r.error());
    struct Query {
      PulseCore* core;
      std::vector<SourceRecord> out;
      bool done = false, failed = false;
    } q{this, {}, false, false};
    // The callback runs once per source and then once more with `eol` set: positive at the end of
    // the list, negative on an error. Only that last call signals, so the waiting thread wakes to
    // a complete list.
    pa_operation* op = pa_context_get_source_info_list(
        ctx_,
        [](pa_context*, const pa_source_info* i, int eol, void* ud) {
          auto* q = static_cast<Query*>(ud);
          if (eol != 0) {
            q->done = true;
            q->failed = eol < 0;
            q->core->signal();
            return;
          }
          if (!i || i->monitor_of_sink != PA_INVALID_INDEX) return;  // outputs' monitors are not microphones
          SourceRecord r;
          r.name = i->name ? i->name : "";
          if (i->description && *i->description) r.description = i->description;
          r.format = i->sample_spec;
          q->out.push_back(std::move(r));
        },
        &q);
    if (!op) return fail(error_text());
    if (!wait(op)) return fail(kAudioServerNoAnswer);
    // `done` is still false when the connection broke during the wait, since `wait` returns true
    // for that case. Without this check a partial list would pass as the whole one.
    if (!q.done || q.failed) return fail(error_text());
    return std::move(q.out);
  }

  // With the lock held: the server's default source name.
  Result<std::string> default_source_name() {
    if (auto r = ensure_context(); !r) return fail(r.error());
    struct Query {
      PulseCore* core;
      std::string name;
      bool done = false;
    } q{this, {}, false};
    pa_operation* op = pa_context_get_server_info(
        ctx_,
        [](pa_context*, const pa_server_info* i, void* ud) {
          auto* q = static_cast<Query*>(ud);
          // A server without a default source leaves the name empty. That is a success here, and
          // `default_input_device` turns it into no device.
          if (i && i->default_source_name) q->name = i->default_source_name;
          q->done = true;
          q->core->signal();
        },
        &q);
    if (!op) return fail(error_text());
    if (!wait(op)) return fail(kAudioServerNoAnswer);
    if (!q.done) return fail(error_text());
    return q.name;
  }

  // With the lock held: reports of changes to the sources and the server's defaults go to `on_change` (none
  // when it is empty). While it is set, a lost connection is made again on its own, with a growing pause
  // between attempts while the server stays away.
  void watch(std::function<void()> on_change) {
    on_change_ = std::move(on_change);
    if (!on_change_) {
      // Only a ready context can take a subscription request; in other states there is nothing to
      // switch off.
      if (ctx_ && pa_context_get_state(ctx_) == PA_CONTEXT_READY) subscribe(false);
      if (reconnect_) {
        pa_threaded_mainloop_get_api(ml_)->time_free(reconnect_);
        reconnect_ = nullptr;
      }
      return;
    }
    if (!ml_) return;
    if (ctx_ && pa_context_get_state(ctx_) == PA_CONTEXT_READY) {
      // The context became ready before anyone watched, so `on_context_state` did not record it.
      // Without this the later loss of the server would not be reported.
      connected_ = true;
      subscribe(true);
    } else if (!ctx_ || !PA_CONTEXT_IS_GOOD(pa_context_get_state(ctx_))) {
      reconnect_delay_ = timings_.reconnect_first;
      // A zero delay connects from the loop's thread as soon as the timer runs, so the caller does
      // not wait for the server.
      arm_reconnect(std::chrono::milliseconds(0));
    }  // else connecting: the state callback subscribes once it is ready
  }

  // With the lock held: one source by name.
  Result<SourceRecord> source(const std::string& name) {
    if (auto r = ensure_context(); !r) return fail(r.error());
    struct Query {
      PulseCore* core;
      std::optional<SourceRecord> rec;
      bool done = false;
    } q{this, std::nullopt, false};
    pa_operation* op = pa_context_get_source_info_by_name(
        ctx_, name.c_str(),
        [](pa_context*, const pa_source_info* i, int eol, void* ud) {
          auto* q = static_cast<Query*>(ud);
          if (eol != 0) {
            q->done = true;
            q->core->signal();
            return;
          }
          if (!i) return;
          SourceRecord r;
          r.name = i->name ? i->name : "";
          if (i->description && *i->description) r.description = i->description;
          r.format = i->sample_spec;
          q->rec = std::move(r);
        },
        &q);
    if (!op) return fail(error_text());
    if (!wait(op)) return fail(kAudioServerNoAnswer);
    // An unknown name ends the query without a record, so the record itself is the test rather
    // than `done`. Unlike `sources`, this lookup does not leave out monitors.
    if (!q.rec) return fail(error_text());
    return std::move(*q.rec);
  }

 private:
  // Runs on the loop's thread with the lock held. A failed context is left in `ctx_`, so that a
  // waiting thread can still read its error; `ensure_context` or the reconnect timer drops it
  // later. The signal at the end is sent in every case, watched or not, because `ensure_context`
  // and `wait` depend on it to see the new state.
  static void on_context_state(pa_context* c, void* ud) {
    auto* self = static_cast<PulseCore*>(ud);
    if (self->on_change_ && c == self->ctx_) {
      pa_context_state_t st = pa_context_get_state(c);
      if (st == PA_CONTEXT_READY) {
        // A connection that worked starts the pauses over, so the next loss is followed by a quick
        // first attempt.
        self->reconnect_delay_ = self->timings_.reconnect_first;
        self->connected_ = true;
        self->subscribe(true);
        self->on_change_();  // the devices may have changed while the server was away
      } else if (!PA_CONTEXT_IS_GOOD(st)) {
        // Reports a loss once: attempts that fail while the server stays away find `connected_`
        // false and only plan the next one.
        if (self->connected_) {
          self->connected_ = false;
          self->on_change_();  // the devices are gone with the server
        }
        self->arm_reconnect();
      }
    }
    self->signal();
  }

  // Needs a ready context. Events carry no detail to `on_change_`; the watcher has to list the
  // devices again to learn what changed.
  void subscribe(bool on) {
    if (on) {
      pa_context_set_subscribe_callback(
          ctx_,
          [](pa_context*, pa_subscription_event_type_t, uint32_t, void* ud) {
            auto* self = static_cast<PulseCore*>(ud);
            if (self->on_change_) self->on_change_();
          },
          this);
    } else {
      pa_context_set_subscribe_callback(ctx_, nullptr, nullptr);
    }
    auto mask = on ? static_cast<pa_subscription_mask_t>(PA_SUBSCRIPTION_MASK_SOURCE | PA_SUBSCRIPTION_MASK_SERVER)
                   : PA_SUBSCRIPTION_MASK_NULL;
    // The operation is released without waiting for it, because this also runs on the loop's
    // thread, which must not wait for itself.
    if (pa_operation* op = pa_context_subscribe(ctx_, mask, nullptr, nullptr)) pa_operation_unref(op);
  }

  // With the lock held: connects again after `delay` (the current back-off when none is given), unless an
  // attempt is already planned.
  void arm_reconnect(std::optional<std::chrono::milliseconds> delay = std::nullopt) {
    // A second request while an attempt is planned returns before the pause is doubled, so a
    // failure that is reported twice counts as one step.
    if (!ml_ || reconnect_planned_) return;
    auto wait = delay.value_or(reconnect_delay_);
    // The pause for the following attempt is fixed now. With the default timings, a lost
    // connection is retried after 250 ms, then 500, 1000, 2000 and from there on every 2000 ms, as
    // long as each attempt fails.
    reconnect_delay_ = std::min(reconnect_delay_ * 2, timings_.reconnect_last);
    pa_mainloop_api* api = pa_threaded_mainloop_get_api(ml_);
    timeval tv;
    pa_gettimeofday(&tv);
    pa_timeval_add(&tv, static_cast<pa_usec_t>(wait.count()) * PA_USEC_PER_MSEC);
    reconnect_planned_ = true;
    if (reconnect_) {
      // The event is kept between attempts and only given a new time.
      api->time_restart(reconnect_, &tv);
      return;
    }
    reconnect_ = api->time_new(
        api, &tv,
        [](pa_mainloop_api* a, pa_time_event* e, const timeval*, void* ud) {
          auto* self = static_cast<PulseCore*>(ud);
          a->time_restart(e, nullptr);  // disabled until armed again
          self->reconnect_planned_ = false;
          if (!self->on_change_) return;
          // A query may have connected through `ensure_context` while the timer was pending;
          // replacing its context would break that exchange.
          if (self->ctx_ && PA_CONTEXT_IS_GOOD(pa_context_get_state(self->ctx_))) return;  // someone else did
          if (self->ctx_) self->drop_context();
          pa_proplist* props = pa_proplist_new();
          pa_proplist_sets(props, PA_PROP_APPLICATION_NAME, "Talvenor");
          pa_proplist_sets(props, PA_PROP_APPLICATION_ID, "talvenor");
          self->ctx_ = pa_context_new_with_proplist(a, "Talvenor", props);
          pa_proplist_free(props);
          if (!self->ctx_) return self->arm_reconnect();
          pa_context_set_state_callback(self->ctx_, &PulseCore::on_context_state, self);
          // Does not wait for the result, since this is the loop's thread: `on_context_state`
          // subscribes on success and arms the timer again on failure.
          if (pa_context_connect(self->ctx_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
            self->drop_context();
            self->arm_reconnect();
          }
        },
        this);
    // With no event to clear the flag, leaving it set would block each later attempt.
    if (!reconnect_) reconnect_planned_ = false;
  }

  // Needs a context. The state callback is removed first, otherwise the disconnect would reach
  // `on_context_state` and count as a lost server.
  void drop_context() {
    pa_context_set_state_callback(ctx_, nullptr, nullptr);
    pa_context_disconnect(ctx_);
    pa_context_unref(ctx_);
    ctx_ = nullptr;
  }

  PulseTimings timings_;
  // Null when the loop could not be started.
  pa_threaded_mainloop* ml_ = nullptr;
  pa_context* ctx_ = nullptr;
  // Watching the devices (all with the lock held).
  std::function<void()> on_change_;
  bool connected_ = false;  // a watched connection was ready and has not been reported lost
  pa_time_event* reconnect_ = nullptr;
  bool reconnect_planned_ = false;
  // The pause before the next attempt, not the one already running.
  std::chrono::milliseconds reconnect_delay_{250};
};

// Formats without an entry give nullopt, which `build_input_stream` reports as an unsupported
// configuration.
std::optional<pa_sample_format_t> pulse_format(SampleFormat f) {
  switch (f) {
    case SampleFormat::I16: return PA_SAMPLE_S16LE;
    case SampleFormat::I32: return PA_SAMPLE_S32LE;
    case SampleFormat::F32: return PA_SAMPLE_FLOAT32LE;
    default: return std::nullopt;
  }
}

// One recording stream: `connect` opens it corked, `play` lets the data flow, and the destructor
// ends it. It shares ownership of the core, so the loop outlives the stream even when the host is
// gone. Both callbacks run on the loop's thread with the lock held.
class PulseInputStream : public InputStream {
 public:
  PulseInputStream(std::shared_ptr<PulseCore> core, SampleFormat format, std::size_t frame_bytes,
                   InputDataCallback on_data, InputErrorCallback on_error)
      : core_(std::move(core)), format_(format), frame_bytes_(frame_bytes), on_data_(std::move(on_data)),
        on_error_(std::move(on_error)) {}

  // The callbacks are removed under the lock, so none can run on a half-destroyed stream. The lock
  // is a local and is released before the members go, which matters when `core_` is the last
  // reference: the core's destructor stops the loop and needs it unlocked.
  ~PulseInputStream() override {
    MainloopLock lock(core_->loop());
    if (!s_) return;
    pa_stream_set_read_callback(s_, nullptr, nullptr);
    pa_stream_set_state_callback(s_, nullptr, nullptr);
    if (PA_STREAM_IS_GOOD(pa_stream_get_state(s_))) pa_stream_disconnect(s_);
    pa_stream_unref(s_);
    s_ = nullptr;
  }

  // With the lock held: creates and connects the stream, corked, and waits until it is ready.
  Result<void> connect(const std::string& source, const pa_sample_spec& format) {
    pa_channel_map map;
    // Extends the default map with auxiliary positions, so a channel count without a standard
    // layout still gets a valid map.
    pa_channel_map_init_extend(&map, format.channels, PA_CHANNEL_MAP_DEFAULT);
    s_ = pa_stream_new(core_->context(), "Talvenor microphone", &format, &map);
    if (!s_) return fail(core_->error_text());
    pa_stream_set_state_callback(s_, &PulseInputStream::on_state, this);
    pa_stream_set_read_callback(s_, &PulseInputStream::on_read, this);
    pa_buffer_attr attr;
    std::memset(&attr, 0xff, sizeof attr);  // every field "server default" (-1)
    // Asks for fragments of 20 ms. At 48000 Hz with two channels of 32-bit float that is 960
    // frames of 8 bytes, or 7680 bytes.
    attr.fragsize = static_cast<std::uint32_t>(pa_usec_to_bytes(20000, &format));
    // DONT_MOVE: an unplugged device ends the stream with an error instead of moving it elsewhere.
    auto flags = static_cast<pa_stream_flags_t>(PA_STREAM_START_CORKED | PA_STREAM_ADJUST_LATENCY |
                                                PA_STREAM_DONT_MOVE);
    if (pa_stream_connect_record(s_, source.c_str(), &attr, flags) < 0) return fail(core_->error_text());
    // A deadline of its own, separate from the one in `ensure_context`: opening a stream on a new
    // connection can take up to twice the reply time, 6 s with the defaults.
    PulseCore::Deadline deadline(*core_);
    for (;;) {
      pa_stream_state_t st = pa_stream_get_state(s_);
      if (st == PA_STREAM_READY) break;
      if (!PA_STREAM_IS_GOOD(st)) return fail(core_->error_text());
      if (!deadline.wait()) return fail(kAudioServerNoAnswer);
    }
    // From here on a failure goes to `on_error_`; before this point it is the return value of
    // `connect`.
    ready_ = true;
    return {};
  }

  Result<void> play() override {
    MainloopLock lock(core_->loop());
    if (!s_ || pa_stream_get_state(s_) != PA_STREAM_READY) return fail(core_->error_text());
    struct Op {
      PulseCore* core;
      int success = 0;
    } op_state{core_.get(), 0};
    // A cork value of 0 uncorks the stream, which starts the recording.
    pa_operation* op = pa_stream_cork(
        s_, 0,
        [](pa_stream*, int success, void* ud) {
          auto* o = static_cast<Op*>(ud);
          o->success = success;
          o->core->signal();
        },
        &op_state);
    if (!op) return fail(core_->error_text());
    if (!core_->wait(op)) return fail(kAudioServerNoAnswer);
    // `success` starts at 0, so a connection that broke before the answer also ends up here.
    if (!op_state.success) return fail(core_->error_text());
    return {};
  }

 private:
  static void on_state(pa_stream* s, void* ud) {
    auto* self = static_cast<PulseInputStream*>(ud);
    // Only a failure after `ready_` is passed on, and only once per stream.
    if (pa_stream_get_state(s) == PA_STREAM_FAILED && self->ready_ && !self->reported_) {
      self->reported_ = true;
      // The error comes from the stream's own context, because a reconnect may have put another
      // one into the core.
      if (self->on_error_) self->on_error_(pa_strerror(pa_context_errno(pa_stream_get_context(s))));
    }
    self->core_->signal();
  }

  static void on_read(pa_stream* s, size_t, void* ud) {
    auto* self = static_cast<PulseInputStream*>(ud);
    while (pa_stream_readable_size(s) > 0) {
      const void* data = nullptr;
      size_t len = 0;
      // A length of 0 means there is nothing to read, and then there is nothing to drop either. A
      // hole has a length but no data and must be dropped like a normal fragment, or the loop
      // would see it again.
      if (pa_stream_peek(s, &data, &len) < 0 || len == 0) return;
      if (data) self->deliver(static_cast<const std::uint8_t*>(data), len);  // null data: a hole, skipped
      pa_stream_drop(s);
    }
  }

  // Hands whole frames on; a frame split across fragments waits for its rest.
  void deliver(const std::uint8_t* p, std::size_t n) {
    if (carry_.empty() && n % frame_bytes_ == 0) {
      emit(p, n);
      return;
    }
    carry_.insert(carry_.end(), p, p + n);
    // With 8-byte frames, a fragment of 20 bytes gives 16 to emit and leaves 4 in `carry_`; a
    // following one of 12 makes 16, which all go out.
    std::size_t whole = carry_.size() - carry_.size() % frame_bytes_;
    if (whole == 0) return;
    staging_.assign(carry_.begin(), carry_.begin() + static_cast<std::ptrdiff_t>(whole));
    carry_.erase(carry_.begin(), carry_.begin() + static_cast<std::ptrdiff_t>(whole));
    emit(staging_.data(), staging_.size());
  }

  void emit(const std::uint8_t* p, std::size_t n) {
    if (!on_data_ || n == 0) return;
    // The buffer counts samples, not frames: 16 bytes of 32-bit float are 4 samples. It points
    // into libpulse's fragment or `staging_`, so the receiver must use or copy the data before it
    // returns.
    InputBuffer b{format_, p, n / sample_format_bytes(format_)};
    on_data_(b);
  }

  std::shared_ptr<PulseCore> core_;
  SampleFormat format_;
  std::size_t frame_bytes_;
  InputDataCallback on_data_;
  InputErrorCallback on_error_;
  pa_stream* s_ = nullptr;
  bool ready_ = false;
  bool reported_ = false;
  std::vector<std::uint8_t> carry_, staging_;
};

class PulseAudioInput : public AudioInputHost {
 public:
  explicit PulseAudioInput(PulseTimings timings) : core_(std::make_shared<PulseCore>(timings)) {}

  Result<std::vector<InputDevice>> input_devices() override {
    if (!core_->loop()) return fail("The audio server's main loop could not be started");
    MainloopLock lock(core_->loop());
    auto list = core_->sources();
    if (!list) return fail(list.error());
    std::vector<InputDevice> out;
    for (auto& s : list.value()) out.push_back(InputDevice{s.name, s.description});
    return out;
  }

  std::optional<InputDevice> default_input_device() override {
    if (!core_->loop()) return std::nullopt;
    MainloopLock lock(core_->loop());
    auto name = core_->default_source_name();
    if (!name || name->empty()) return std::nullopt;
    auto list = core_->sources();
    if (!list) return std::nullopt;
    // The server names only its default; the description comes from the list, which has no
    // monitors in it.
    for (auto& s : list.value())
      if (s.name == name.value()) return InputDevice{s.name, s.description};
    return std::nullopt;  // the default is a monitor or gone
  }

  bool watch_devices(std::function<void()> on_change) override {
    if (!core_->loop()) return false;
    MainloopLock lock(core_->loop());
    // The callback will run on the loop's thread with the lock held, so it should hand the work to
    // another thread instead of listing the devices itself. An empty function ends the watching.
    core_->watch(std::move(on_change));
    return true;
  }

  Result<StreamConfig> default_input_config(const InputDevice& device) override {
    if (!core_->loop()) return fail("The audio server's main loop could not be started");
    MainloopLock lock(core_->loop());
    auto rec = core_->source(device.handle);
    if (!rec) return fail(rec.error());
    // Reported as 32-bit float, the format the server converts to for us.
    return StreamConfig{rec->format.rate, static_cast<std::uint16_t>(rec->format.channels), SampleFormat::F32};
  }

  Result<std::unique_ptr<InputStream>> build_input_stream(const InputDevice& device, const StreamConfig& config,
                                                          InputDataCallback on_data,
                                                          InputErrorCallback on_error) override {
    auto fmt = pulse_format(config.format);
    if (!fmt) return fail(kUnsupportedStreamConfig);
    pa_sample_spec format{*fmt, config.sample_rate, static_cast<std::uint8_t>(config.channels)};
    // The count is checked in its original width because the cast above keeps only 8 bits: 258
    // channels would become 2 and pass as a valid format.
    if (config.channels == 0 || config.channels > PA_CHANNELS_MAX || !pa_sample_spec_valid(&format))
      return fail(kUnsupportedStreamConfig);
    if (!core_->loop()) return fail("The audio server's main loop could not be started");
    std::size_t frame_bytes = sample_format_bytes(config.format) * config.channels;
    auto stream = std::make_unique<PulseInputStream>(core_, config.format, frame_bytes, std::move(on_data),
                                                     std::move(on_error));
    Result<void> connected;
    {
      // One lock covers both steps, since `connect` builds the stream on the context that
      // `ensure_context` has just made ready.
      MainloopLock lock(core_->loop());
      connected = core_->ensure_context();
      if (connected) connected = stream->connect(device.handle, format);
    }
    if (!connected) return fail(connected.error());  // the stream is released outside the lock
    return std::unique_ptr<InputStream>(std::move(stream));
  }

 private:
  std::shared_ptr<PulseCore> core_;
};

}  // namespace

std::shared_ptr<AudioInputHost> make_pulse_audio_input(PulseTimings timings) {
  return std::make_shared<PulseAudioInput>(timings);
}

}  // namespace talvenor
