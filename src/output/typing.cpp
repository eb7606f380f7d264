/*
 * Types text into the focused program through a KeyboardSynth, one run at a time on a single
 * typing thread. Callers queue a run and get a future; the thread installs a HoldGate around it,
 * and the engines poll run_stopped() to end early once that gate has given up. One engine sends
 * text character by character, the other in pieces that end at white space. type_action_text ties
 * the parts together: it trims, refuses repeats, tells the front end, removes markup and queues
 * the character engine.
 */
#include "output/typing.h"

#include <algorithm>
#include <atomic>
#include <array>
#include <condition_variable>
#include <deque>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "lib/log.h"
#include "platform/app.h"
#include "text/line_markers.h"
#include "text/utf8.h"

namespace talvenor {
namespace {

// The order matters to release_held_modifiers: each generic key stands before its left and right
// keys, so its key-up comes first and the sides are asked about again afterwards.
constexpr std::array<Key, 11> kModifierKeys = {Key::Control, Key::LControl, Key::RControl, Key::Alt,    Key::LAlt,
                                               Key::RAlt,    Key::Shift,    Key::LShift,   Key::RShift, Key::LSuper,
                                               Key::RSuper};

void send_line_break(KeyboardSynth& synth) { synth.send_keys(kLineBreakKeys); }

}  // namespace

void TypingTiming::wait(std::chrono::milliseconds d) const {
  // A set pause function replaces the sleep altogether and is also called for zero durations.
  if (pause) {
    pause(d);
  } else if (d.count() > 0) {
    std::this_thread::sleep_for(d);
  }
}

// Decides where words, pieces and trimmed ends lie. The zero-width space U+200B is not in the set,
// so it stays part of a word.
bool is_unicode_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// Steps over whole characters from both ends, so a multi-byte space such as U+00A0 is never cut in
// half. The result is a view into `s` and lives no longer than its text; all white space gives an
// empty view.
std::string_view trim_white_space(std::string_view s) {
  std::size_t b = 0, e = s.size();
  while (b < e) {
    auto d = utf8::decode_at(s, b);
    if (!is_unicode_white_space(d.cp)) break;
    b += d.len;
  }
  while (e > b) {
    auto d = utf8::decode_before(s, e);
    if (!is_unicode_white_space(d.cp)) break;
    e -= d.len;
  }
  return s.substr(b, e - b);
}

// ---- modifiers ----------------------------------------------------------------------------------------

void release_held_modifiers(KeyboardSynth& synth) {
  const std::span<const Key> all(kModifierKeys);
  std::vector<Key> down = synth.keys_down(all);
  // Sends a key-up just for keys reported down, and ends early when none is left. After Control is
  // lifted, the next query starts at LControl; if that one is no longer reported, it gets no
  // key-up of its own.
  for (std::size_t i = 0; i < all.size() && !down.empty(); ++i) {
    if (std::find(down.begin(), down.end(), all[i]) == down.end()) continue;
    const KeyEvent up{all[i], false};
    synth.send_keys({&up, 1});
    down = synth.keys_down(all.subspan(i + 1));  // a generic key's key-up lifts its sides too
  }
}

void release_held_modifiers() {
  if (auto synth = shared_keyboard_synth()) release_held_modifiers(*synth);
}

// ---- the typing thread ----------------------------------------------------------------------------------

namespace {

// The gate of one run: waits while any key is down, and stops the run once a key has been down longer than
// the limit.
class HoldGate final : public KeystrokeGate {
 public:
  explicit HoldGate(KeysUpWait wait) : wait_(wait) {}
  bool pass(const std::function<bool()>& any_key_down) override {
    // Stopping is final for the run: later calls return at once instead of waiting for the limit
    // again.
    if (stopped_) return false;
    using Clock = std::chrono::steady_clock;
    const auto start = Clock::now();
    bool waited = false;
    while (any_key_down()) {
      const auto spent = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
      // Tested once per poll, so the stop can come up to about one poll late: with a limit of 100
      // ms and a poll of 30 ms, the checks fall near 0, 30, 60, 90 and 120 ms, and the last one
      // stops the run.
      if (spent >= wait_.limit) {
        log_err(fmt::format("[type_text] a key has been down for {} ms; typing stopped", spent.count()));
        stopped_ = true;
        return false;
      }
      if (!waited) log_err("[type_text] a key is down; typing paused");
      waited = true;
      std::this_thread::sleep_for(wait_.poll);
    }
    if (waited)
      log_err(fmt::format("[type_text] keys up after {} ms; typing goes on",
                          std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count()));
    return true;
  }
  bool stopped() const override { return stopped_; }

 private:
  KeysUpWait wait_;
  bool stopped_ = false;
};

// False when no gate is set, so an engine called directly, outside the typing queue, runs to its
// end.
bool run_stopped() {
  const KeystrokeGate* gate = keystroke_gate_of_this_thread();
  return gate && gate->stopped();
}

// A job without a synth or a run types nothing and serves as a marker in the queue: its `after` is
// called when its turn comes.
struct TypingJob {
  std::shared_ptr<KeyboardSynth> synth;
  TypingRun run;
  std::function<void()> after;  // runs on the typing thread once the run has ended
  std::promise<void> done;
};

// A first-in, first-out queue served by one thread, so two texts never mix. mu_ guards everything
// but the atomic run counter. The thread is detached and its loop has no exit, so a TypingQueue
// must never be destroyed once something was pushed.
class TypingQueue {
 public:
  std::shared_future<void> push(std::shared_ptr<KeyboardSynth> synth, TypingRun run, std::function<void()> after = {}) {
    // Counted before the moves below empty both arguments; marker jobs are left out.
    if (synth && run) runs_queued_.fetch_add(1);
    auto job = std::make_unique<TypingJob>(TypingJob{std::move(synth), std::move(run), std::move(after), {}});
    // Taken while the job is still owned here: once it is in the queue, the typing thread may
    // finish and destroy it.
    std::shared_future<void> f = job->done.get_future().share();
    std::lock_guard lock(mu_);
    // Checked under the lock, so simultaneous first pushes start one thread. That thread blocks on
    // mu_ until this push has added its job.
    if (!started_) {
      started_ = true;
      std::thread([this] { loop(); }).detach();
    }
    jobs_.push_back(std::move(job));
    cv_.notify_all();
    return f;
  }
  void wait_idle() {
    std::unique_lock lock(mu_);
    // An empty queue is not enough, since the last job has left it while it is still typing.
    // Called from a job on the typing thread this would never return, because busy_ stays true
    // until that job ends.
    idle_cv_.wait(lock, [&] { return jobs_.empty() && !busy_; });
  }
  void set_wait(KeysUpWait w) {
    std::lock_guard lock(mu_);
    wait_ = w;
  }
  std::uint64_t runs_queued() const { return runs_queued_.load(); }
  void set_notice(std::function<void()> n) {
    std::lock_guard lock(mu_);
    notice_ = std::move(n);
  }

 private:
  void loop() {
    for (;;) {
      std::unique_ptr<TypingJob> job;
      KeysUpWait wait;
      std::function<void()> notice;
      {
        std::unique_lock lock(mu_);
        // The lock is held from here until the wait finds the queue empty or the next job is
        // taken, so wait_idle cannot see a false idle moment between two queued jobs.
        busy_ = false;
        idle_cv_.notify_all();
        cv_.wait(lock, [&] { return !jobs_.empty(); });
        job = std::move(jobs_.front());
        jobs_.pop_front();
        busy_ = true;
        // Copied for each job, so a changed setting takes effect with the next job, and the notice
        // is called without mu_ held.
        wait = wait_;
        notice = notice_;
      }
      try {
        if (job->synth && job->run) {
          HoldGate gate(wait);
          // The thread keeps a bare pointer to a gate on this stack frame, so it has to be cleared
          // on the normal path and on the throwing path before the gate goes out of scope.
          set_keystroke_gate_for_this_thread(&gate);
          try {
            job->run(*job->synth);
          } catch (...) {
            set_keystroke_gate_for_this_thread(nullptr);
            throw;
          }
          set_keystroke_gate_for_this_thread(nullptr);
          if (gate.stopped() && notice) notice();
        }
        if (job->after) job->after();
      } catch (const std::exception& e) {
        log_err(fmt::format("[type_text] typing failed: {}", e.what()));
      }
      // Reached after a logged std::exception as well. The future then becomes ready without an
      // error, so a waiter cannot tell a failed run from a finished one.
      job->done.set_value();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_, idle_cv_;
  std::deque<std::unique_ptr<TypingJob>> jobs_;
  bool started_ = false;
  bool busy_ = false;
  KeysUpWait wait_;
  std::function<void()> notice_;
  std::atomic<std::uint64_t> runs_queued_{0};
};

TypingQueue& typing_queue() {
  static TypingQueue* q = new TypingQueue;  // its thread outlives every static
  return *q;
}

// Returned where nothing is queued, so that callers can wait on the result without a special case.
std::shared_future<void> ready_future() {
  std::promise<void> p;
  p.set_value();
  return p.get_future().share();
}

}  // namespace

std::shared_future<void> queue_typing(std::shared_ptr<KeyboardSynth> synth, TypingRun run) {
  return typing_queue().push(std::move(synth), std::move(run));
}

// Queues a marker job: `done` runs on the typing thread after the jobs pushed before it, whatever
// is pushed later. It should be short, as the next text waits for it.
void when_typing_idle(std::function<void()> done) { typing_queue().push(nullptr, {}, std::move(done)); }

std::uint64_t typing_runs_queued() { return typing_queue().runs_queued(); }

void wait_typing_idle() { typing_queue().wait_idle(); }

void set_keys_up_wait(KeysUpWait wait) { typing_queue().set_wait(wait); }

void set_typing_stopped_notice(std::function<void()> notice) { typing_queue().set_notice(std::move(notice)); }

// ---- the per-character engine ---------------------------------------------------------------------------

void type_unicode_text(KeyboardSynth& synth, std::string_view text, const TypingTiming& timing) {
  synth.prepare_text(text);
  release_held_modifiers(synth);
  for (std::size_t pos = 0; pos < text.size();) {
    const auto d = utf8::decode_at(text, pos);
    pos += d.len;
    if (d.cp == U'\n') {
      send_line_break(synth);
      // Leaves the loop rather than the function, so restore_keymap still follows prepare_text
      // after a stopped run.
      if (run_stopped()) break;
      timing.wait(timing.pauses.after_line_break);
      continue;
    }
    // "\r\n" gives one line break, from its line feed. A lone carriage return types nothing here,
    // while the dictation engine makes it a line break.
    if (d.cp == U'\r') continue;
    // Repeated for each character because a modifier can be pressed while the text is being typed,
    // and would turn the next character into a shortcut.
    release_held_modifiers(synth);
    synth.send_char(d.cp);
    if (run_stopped()) break;
    timing.wait(is_unicode_white_space(d.cp) ? timing.pauses.after_space : timing.pauses.after_char);
  }
  synth.restore_keymap();
}

void type_unicode_text(std::string_view text) {
  if (auto synth = shared_keyboard_synth()) {
    // The run happens later on another thread, so it needs its own copy of the text that the view
    // points to.
    queue_typing(std::move(synth), [t = std::string(text)](KeyboardSynth& s) { type_unicode_text(s, t); });
  } else {
    log_err(fmt::format("[type_text] nothing typed ({} chars): no keyboard input synthesizer", text.size()));
  }
}

// ---- the dictation engine -------------------------------------------------------------------------------

void type_dictation_text(KeyboardSynth& synth, std::string_view text, const TypingTiming& timing) {
  std::string rendered = render_line_markers(text);
  std::string s;
  s.reserve(rendered.size());
  // Brings all line ends to '\n', the one the loop below looks for: "a\r\nb\rc" becomes "a\nb\nc".
  for (std::size_t i = 0; i < rendered.size(); ++i) {
    if (rendered[i] == '\r') {
      s.push_back('\n');
      if (i + 1 < rendered.size() && rendered[i + 1] == '\n') ++i;
    } else {
      s.push_back(rendered[i]);
    }
  }

  synth.prepare_text(s);
  std::size_t line_start = 0;
  // The break is sent before every line but the first, so empty lines count: "a\n\nb" sends a, two
  // breaks and b, and a text that ends in '\n' ends with a break.
  for (bool first = true;; first = false) {
    const std::size_t nl = s.find('\n', line_start);
    const std::string_view line =
        std::string_view(s).substr(line_start, nl == std::string::npos ? std::string::npos : nl - line_start);
    if (!first) {
      send_line_break(synth);
      if (run_stopped()) break;
      timing.wait(timing.pauses.after_line_break);
      timing.wait(timing.pauses.line_settle);
    }
    // Pieces end just after a white-space character; the last may have none.
    std::size_t piece_start = 0;
    const auto send_piece = [&](std::size_t end) {
      const std::string_view piece = line.substr(piece_start, end - piece_start);
      piece_start = end;
      // A piece that is one space goes out as a key press, not as text. "hi  you" is sent as "hi
      // ", then the space key, then "you".
      if (piece == " ") {
        const KeyEvent space[] = {{Key::Space, true}, {Key::Space, false}};
        synth.send_keys(space);
        timing.wait(timing.pauses.after_space_key);
      } else {
        (void)synth.type_text(piece);  // a failed piece is dropped; the next one is typed
      }
      // Returns from the lambda alone; the loops around it ask run_stopped() again to end the run.
      if (run_stopped()) return;
      timing.wait(timing.pauses.after_piece);
    };
    for (std::size_t pos = 0; pos < line.size() && !run_stopped();) {
      const auto d = utf8::decode_at(line, pos);
      pos += d.len;
      if (is_unicode_white_space(d.cp)) send_piece(pos);
    }
    // Sends what follows the last white space; a line that ends in white space has nothing left
    // here.
    if (piece_start < line.size() && !run_stopped()) send_piece(line.size());
    if (nl == std::string::npos || run_stopped()) break;
    line_start = nl + 1;
  }
  synth.restore_keymap();
}

// ---- the de-duplication gate ------------------------------------------------------------------------

bool TypeTextDedup::accept(std::string_view text, std::chrono::steady_clock::time_point now) {
  const std::string_view t = trim_white_space(text);
  if (t.empty()) return false;
  std::lock_guard lock(mu_);
  // A refused repeat leaves at_ alone, so the window counts from the last accepted text: accepted
  // at 0, the same text is refused at 0.9 of the window and accepted at 1.1. Only the latest text
  // is remembered, so A, B, A passes three times.
  if (last_ && *last_ == t && now - at_ < kWindow) return false;
  last_ = std::string(t);
  at_ = now;
  return true;
}

// After this, the same text is accepted again without waiting for the window to pass.
void TypeTextDedup::forget() {
  std::lock_guard lock(mu_);
  last_.reset();
}

TypeTextDedup& type_text_dedup() {
  static TypeTextDedup* d = new TypeTextDedup;
  return *d;
}

// Asking also records the text: a second call with the same text inside the window returns false,
// so call it once for each text to be typed.
bool should_type_text(std::string_view text) {
  return type_text_dedup().accept(text, std::chrono::steady_clock::now());
}

// ---- the type_text action -----------------------------------------------------------------------------

std::string clean_action_markup(std::string_view text) {
  std::string lower(text);
  for (char& c : lower)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  bool markup = false;
  for (std::string_view m : {"<div", "<span", "<p>", "<b>", "<i>", "<s>"})
    if (lower.find(m) != std::string::npos) markup = true;
  // Text without one of these tags is returned untouched, so "a < b" keeps its sign. The
  // lower-case copy serves the search alone; output is built from the original.
  if (!markup) return std::string(text);

  std::string out;
  out.reserve(text.size());
  bool in_tag = false;
  for (char c : text) {
    if (c == '<') {
      in_tag = true;
    } else if (c == '>') {
      in_tag = false;
    } else if (!in_tag) {
      out.push_back(c);
    }
  }
  const std::pair<std::string_view, std::string_view> entities[] = {
      {"&nbsp;", " "}, {"&amp;", "&"}, {"&lt;", "<"}, {"&gt;", ">"}, {"&quot;", "\""}};
  for (const auto& [from, to] : entities) {
    std::string next;
    next.reserve(out.size());
    std::size_t i = 0;
    // The search goes on behind each match and never rereads what was put in, so one pass turns
    // "&amp;amp;" into "&amp;".
    for (std::size_t f; (f = out.find(from, i)) != std::string::npos; i = f + from.size()) {
      next.append(out, i, f - i);
      next.append(to);
    }
    next.append(out, i, std::string::npos);
    out = std::move(next);
  }
  return out;
}

// Makes a new synth instead of using the shared one. On failure the cause goes to the log, the
// front end gets the general message and the caller gets null.
std::unique_ptr<KeyboardSynth> keyboard_for_typing(AppHandle& app) {
  auto made = create_keyboard_synth();
  if (made.ok()) return std::move(made.value());
  log_err(fmt::format("[type_text] keyboard input synthesizer unavailable: {}", made.error()));
  app.emit("action-error", nlohmann::json{{"text", kTypingUnavailableMessage}});
  return nullptr;
}

std::shared_future<void> type_action_text(AppHandle& app, std::string_view text, const TypeActionDeps& deps) {
  const std::string t(trim_white_space(text));
  if (t.empty()) return ready_future();
  TypeTextDedup& dedup = deps.dedup ? *deps.dedup : type_text_dedup();
  const auto now = deps.now ? deps.now() : std::chrono::steady_clock::now();
  if (!dedup.accept(t, now)) {
    log_err(fmt::format("[type_text] skipped duplicate ({} chars)", t.size()));
    return ready_future();
  }
  // Sent before the markup is removed, so the front end receives the trimmed text with its tags
  // while the keyboard gets the cleaned one.
  app.emit("action-type-text", nlohmann::json{{"text", t}});
  std::string cleaned = clean_action_markup(t);
  // Text that is nothing but tags, such as "<p></p>", is announced to the front end but types
  // nothing.
  if (trim_white_space(cleaned).empty()) return ready_future();
  std::shared_ptr<KeyboardSynth> synth = deps.synth ? deps.synth() : shared_keyboard_synth();
  if (!synth) {
    app.emit("action-error", nlohmann::json{{"text", kTypingUnavailableMessage}});
    return ready_future();
  }
  // The run owns the cleaned text and a copy of the timing, since this function returns before the
  // typing is done.
  return queue_typing(std::move(synth), [cleaned = std::move(cleaned), timing = deps.timing](KeyboardSynth& s) {
    type_unicode_text(s, cleaned, timing);
  });
}

}  // namespace talvenor
