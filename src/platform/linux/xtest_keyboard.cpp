// Keyboard synthesis with XTest. A character in the current keymap is sent with its own keycode (with Shift
// when it sits on the second level). Any other character is bound to a spare keycode (one without symbols)
// as the pair {keysym, keysym}, so capitals stay capitals. A client reads the keys waiting in its queue with
// the keymap it fetches when it gets to them, so a spare keycode is bound to another character only once the
// focused client has read every key sent on it: a client that answers the window manager's ping handles its
// events in order, and its answer says it has; for any other client a pause stands in. Bindings stay while a
// typing run goes on, so repeated characters cost no re-binding, and the characters the run announced are
// bound as many at a time as there are spare keycodes; they are put back at the end of the run. A run starts
// once no key other than a modifier is down: such a key may hold a global shortcut's grab of the keyboard,
// and keys sent during a grab never reach the focused window. Within a typing run every keystroke passes the
// run's keystroke gate first (it waits while the user holds a key), and a character whose key, with the
// modifiers it needs, is one of the program's own shortcuts goes out on a spare keycode instead, so that
// the program's typing never fires its own chords.
#include "platform/linux/xtest_keyboard.h"

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XInput2.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include <poll.h>

#include <algorithm>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>
#include <vector>

#include <fmt/format.h>

#include "lib/log.h"
#include "platform/linux/x11_errors.h"
#include "platform/linux/x11_own_shortcuts.h"
#include "text/utf8.h"

namespace talvenor {
namespace {

using Clock = std::chrono::steady_clock;

// One keysym per code point: Latin-1 keysyms equal the code point, all others are 0x01000000 + code point.
// A line feed is Return (typed with Shift), a tab is Tab; other control characters have no key.
struct Stroke {
  KeySym keysym = NoSymbol;
  bool force_shift = false;
};
std::optional<Stroke> stroke_for(char32_t cp) {
  if (cp == U'\n') return Stroke{XK_Return, true};
  if (cp == U'\t') return Stroke{XK_Tab, false};
  if (cp < 0x20 || (cp >= 0x7F && cp < 0xA0)) return std::nullopt;
  if (cp < 0x100) return Stroke{static_cast<KeySym>(cp), false};
  return Stroke{static_cast<KeySym>(0x01000000 + cp), false};
}

class XTestKeyboard final : public KeyboardSynth {
 public:
  XTestKeyboard(Display* d, XTestKeyboardOptions options) : d_(d), opt_(options) {
    XDisplayKeycodes(d_, &min_kc_, &max_kc_);
    int opcode = 0, event = 0, error = 0, major = XkbMajorVersion, minor = XkbMinorVersion;
    xkb_ = XkbQueryExtension(d_, &opcode, &event, &error, &major, &minor);
    wm_protocols_ = XInternAtom(d_, "WM_PROTOCOLS", False);
    net_wm_ping_ = XInternAtom(d_, "_NET_WM_PING", False);
    read_keymap();
    watch_raw_keys();
  }
  ~XTestKeyboard() override {
    {
      std::lock_guard lock(mu_);
      restore_locked();
    }
    close_own_display(d_);
  }

  void send_keys(std::span<const KeyEvent> events) override {
    std::unique_lock lock(mu_);
    refresh_if_idle();
    if (std::any_of(events.begin(), events.end(), [](const KeyEvent& ev) { return ev.down; })) {
      if (!pass_gate(lock)) return;
      start_run();
    }
    unsigned mods = 0;               // the modifiers this batch holds down
    std::map<Key, KeyCode> moved;    // keys sent on a spare keycode, for their key-up
    for (const KeyEvent& ev : events) {
      if (ev.down) {
        KeyCode kc = keycode_for(ev.key);
        if (kc && !mod_bits_[kc] && own_shortcut_holds(kc, mods)) {
          if (KeyCode spare = spare_for(keysym_for(ev.key))) {
            moved[ev.key] = spare;
            kc = spare;
          }
        }
        if (kc) {
          fake_key(kc, true);
          mods |= mod_bits_[kc];
        }
      } else if (auto it = moved.find(ev.key); it != moved.end()) {
        fake_key(it->second, false);
        moved.erase(it);
      } else {
        // A key-up only for the keys that are down.
        char keys[32];
        XQueryKeymap(d_, keys);
        for (KeyCode kc : keycodes_for(ev.key))
          if (keys[kc / 8] >> (kc % 8) & 1) {
            fake_key(kc, false);
            mods &= ~mod_bits_[kc];
          }
      }
    }
    sync_keep_key_events();
  }

  void send_char(char32_t cp) override {
    std::unique_lock lock(mu_);
    std::vector<Stroke> strokes;
    if (auto s = stroke_for(cp)) strokes.push_back(*s);
    (void)type_strokes(strokes, lock);
  }

  Result<void> type_text(std::string_view text) override {
    std::unique_lock lock(mu_);
    std::vector<Stroke> strokes;
    strokes.reserve(text.size());
    for (std::size_t pos = 0; pos < text.size();) {
      const auto d = utf8::decode_at(text, pos);
      pos += d.len;
      if (d.cp == U'\r') continue;
      if (auto s = stroke_for(d.cp)) strokes.push_back(*s);
    }
    return type_strokes(strokes, lock);
  }

  void prepare_text(std::string_view text) override {
    std::lock_guard lock(mu_);
    refresh_if_idle();
    ahead_.clear();
    ahead_pos_ = 0;
    for (std::size_t pos = 0; pos < text.size();) {
      const auto d = utf8::decode_at(text, pos);
      pos += d.len;
      if (auto st = stroke_for(d.cp); st && !index_.count(st->keysym)) ahead_.push_back(st->keysym);
    }
  }

  void restore_keymap() override {
    std::lock_guard lock(mu_);
    restore_locked();
    ahead_.clear();
    ahead_pos_ = 0;
    in_run_ = false;
    pinger_ = Pinger::Unknown;
  }

  bool key_is_down(Key key) override { return !keys_down({&key, 1}).empty(); }

  std::vector<Key> keys_down(std::span<const Key> keys) override {
    std::lock_guard lock(mu_);
    refresh_if_idle();
    char state[32];
    XQueryKeymap(d_, state);
    std::vector<Key> down;
    for (Key key : keys)
      for (KeyCode kc : keycodes_for(key))
        if (state[kc / 8] >> (kc % 8) & 1) {
          down.push_back(key);
          break;
        }
    return down;
  }

 private:
  struct Place {
    KeyCode kc;
    bool shift;
  };
  struct Slot {
    KeyCode kc;
    KeySym bound = NoSymbol;
    Clock::time_point last_used{};
  };

  // ---- the keymap ----

  void read_keymap() {
    const int count = max_kc_ - min_kc_ + 1;
    int per = 0;
    KeySym* syms = XGetKeyboardMapping(d_, static_cast<KeyCode>(min_kc_), count, &per);
    index_.clear();
    by_keysym_.clear();
    std::vector<Slot> pool;
    if (syms) {
      for (int level = 0; level < 2 && level < per; ++level) {
        for (int i = 0; i < count; ++i) {
          const KeySym ks = syms[i * per + level];
          if (ks == NoSymbol) continue;
          index_.emplace(ks, Place{static_cast<KeyCode>(min_kc_ + i), level == 1});
          if (level == 0) by_keysym_[ks].push_back(static_cast<KeyCode>(min_kc_ + i));
        }
      }
      for (int i = 0; i < count; ++i) {
        bool empty = true;
        for (int j = 0; j < per; ++j) empty = empty && syms[i * per + j] == NoSymbol;
        if (empty) pool.push_back(Slot{static_cast<KeyCode>(min_kc_ + i)});
      }
      XFree(syms);
    }
    slots_ = std::move(pool);
    mod_bits_.assign(256, 0);
    if (XModifierKeymap* mods = XGetModifierMapping(d_)) {
      for (int i = 0; i < 8 * mods->max_keypermod; ++i)
        if (KeyCode kc = mods->modifiermap[i]) mod_bits_[kc] |= 1u << (i / mods->max_keypermod);
      XFreeModifiermap(mods);
    }
    read_at_ = Clock::now();
  }

  // The keymap may change between runs (another layout): read it again while nothing of ours is bound.
  void refresh_if_idle() {
    if (std::none_of(slots_.begin(), slots_.end(), [](const Slot& s) { return s.bound != NoSymbol; }) &&
        Clock::now() - read_at_ > std::chrono::milliseconds(500))
      read_keymap();
  }

  std::vector<KeyCode> codes_of(KeySym ks) const {
    auto it = by_keysym_.find(ks);
    return it == by_keysym_.end() ? std::vector<KeyCode>{} : it->second;
  }

  std::vector<KeyCode> keycodes_for(Key key) const {
    auto both = [&](KeySym a, KeySym b) {
      auto v = codes_of(a);
      for (KeyCode kc : codes_of(b)) v.push_back(kc);
      return v;
    };
    switch (key) {
      case Key::Control: return both(XK_Control_L, XK_Control_R);
      case Key::LControl: return codes_of(XK_Control_L);
      case Key::RControl: return codes_of(XK_Control_R);
      case Key::Alt: return both(XK_Alt_L, XK_Alt_R);
      case Key::LAlt: return codes_of(XK_Alt_L);
      case Key::RAlt: return codes_of(XK_Alt_R);
      case Key::Shift: return both(XK_Shift_L, XK_Shift_R);
      case Key::LShift: return codes_of(XK_Shift_L);
      case Key::RShift: return codes_of(XK_Shift_R);
      case Key::LSuper: return codes_of(XK_Super_L);
      case Key::RSuper: return codes_of(XK_Super_R);
      case Key::Return: return codes_of(XK_Return);
      case Key::Space: return codes_of(XK_space);
      case Key::C: return codes_of(XK_c);
    }
    return {};
  }

  // The key a key-down goes to: the left one of a generic modifier.
  KeyCode keycode_for(Key key) const {
    auto v = keycodes_for(key);
    return v.empty() ? 0 : v.front();
  }

  static KeySym keysym_for(Key key) {
    switch (key) {
      case Key::Return: return XK_Return;
      case Key::Space: return XK_space;
      case Key::C: return XK_c;
      default: return NoSymbol;
    }
  }

  // ---- the keystroke gate ----

  // Whether any key is down. Asking the server is a round trip per keystroke, which a busy server makes slow;
  // so the keys' raw events are watched, and the server is asked only when a key event came that is not one
  // of our own keystrokes, or when a key was down at the last answer. Without XInput 2 it is asked each time.
  bool any_key_down_locked() {
    if (raw_watch_) {
      take_raw_events();
      if (!foreign_key_event_ && !down_at_last_answer_) return false;
    }
    char keys[32];
    XQueryKeymap(d_, keys);
    take_raw_events();  // what came before the answer is in it
    own_presses_.clear();
    own_releases_.clear();
    foreign_key_event_ = false;
    down_at_last_answer_ = false;
    for (int kc = min_kc_; kc <= max_kc_ && !down_at_last_answer_; ++kc)
      if (keys[kc / 8] >> (kc % 8) & 1) down_at_last_answer_ = true;
    return down_at_last_answer_;
  }

  void watch_raw_keys() {
    int event = 0, error = 0, major = 2, minor = 1;
    if (!XQueryExtension(d_, "XInputExtension", &xi_opcode_, &event, &error) || XIQueryVersion(d_, &major, &minor) != Success)
      return;
    unsigned char bits[XIMaskLen(XI_LASTEVENT)] = {0};
    XISetMask(bits, XI_RawKeyPress);
    XISetMask(bits, XI_RawKeyRelease);
    XIEventMask mask{XIAllMasterDevices, static_cast<int>(sizeof bits), bits};
    raw_watch_ = XISelectEvents(d_, DefaultRootWindow(d_), &mask, 1) == Success;
  }

  // A round trip that leaves no event behind but notes the raw key events among them (a discarding XSync would
  // lose a key the user pressed).
  void sync_keep_key_events() {
    XSync(d_, False);
    take_raw_events();
  }

  // A key event we send: its raw event is ours when it comes.
  void fake_key(KeyCode kc, bool down) {
    XTestFakeKeyEvent(d_, kc, down ? True : False, CurrentTime);
    if (raw_watch_) ++(down ? own_presses_ : own_releases_)[kc];
  }

  // Reads the events waiting on the connection (without a round trip) and notes a key event that is not ours.
  void take_raw_events() {
    while (XEventsQueued(d_, QueuedAfterReading) > 0) {
      XEvent ev;
      XNextEvent(d_, &ev);
      note_event(ev);
    }
  }

  // Returns false for an event that is no raw key event (the caller may want it).
  bool note_event(XEvent& ev) {
    if (ev.type != GenericEvent || ev.xcookie.extension != xi_opcode_) return false;
    if (XGetEventData(d_, &ev.xcookie)) {
      if (ev.xcookie.evtype == XI_RawKeyPress || ev.xcookie.evtype == XI_RawKeyRelease) {
        const auto* raw = static_cast<const XIRawEvent*>(ev.xcookie.data);
        auto& ours = ev.xcookie.evtype == XI_RawKeyPress ? own_presses_ : own_releases_;
        auto it = ours.find(static_cast<KeyCode>(raw->detail));
        if (it != ours.end() && it->second > 0) {
          if (--it->second == 0) ours.erase(it);
        } else {
          foreign_key_event_ = true;
        }
      }
      XFreeEventData(d_, &ev.xcookie);
    }
    return true;
  }

  // With the lock held, before a keystroke: asks the calling thread's gate, if it has one. While the gate
  // waits (the user holds a key) the lock is let go, so that other users of this synthesizer are not held
  // up; the caller checks `bind_epoch_` for keymap changes made meanwhile.
  bool pass_gate(std::unique_lock<std::mutex>& lock) {
    KeystrokeGate* gate = keystroke_gate_of_this_thread();
    if (!gate) return true;
    if (gate->stopped()) return false;
    if (!any_key_down_locked()) return true;
    lock.unlock();
    const bool passed = gate->pass([this] {
      std::lock_guard relock(mu_);
      return any_key_down_locked();
    });
    lock.lock();
    return passed;
  }

  // ---- typing ----

  // Before the first key of a run: waits (at most keys_up_wait) until every key that is down is a modifier.
  // Modifiers are left to the caller, which lifts them (release_held_modifiers) or means them.
  void start_run() {
    if (in_run_) return;
    in_run_ = true;
    pinger_ = Pinger::Unknown;  // the focus may have moved since the last run
    if (keystroke_gate_of_this_thread()) return;  // the run's gate waits before every keystroke
    const auto start = Clock::now();
    for (bool waited = false;; waited = true) {
      char keys[32];
      XQueryKeymap(d_, keys);
      int down = 0;
      for (int kc = min_kc_; kc <= max_kc_ && !down; ++kc)
        if ((keys[kc / 8] >> (kc % 8) & 1) && !mod_bits_[kc]) down = kc;
      const auto spent = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
      if (!down) {
        if (waited) log_err(fmt::format("[type_text] waited {} ms for the keys still down to come up", spent.count()));
        return;
      }
      if (spent >= opt_.keys_up_wait) {
        log_err(fmt::format("[type_text] key {} still down after {} ms; typing anyway", down, spent.count()));
        return;
      }
      std::this_thread::sleep_for(opt_.keys_up_poll);
    }
  }

  Result<void> type_strokes(const std::vector<Stroke>& strokes, std::unique_lock<std::mutex>& lock) {
    refresh_if_idle();
    if (!strokes.empty()) {
      if (!pass_gate(lock)) return fail(kKeystrokesStopped);
      start_run();
    }
    const KeyCode shift = keycode_for(Key::LShift);
    const unsigned shift_bits = shift ? mod_bits_[shift] : 0u;
    bool lost = false;
    for (std::size_t i = 0; i < strokes.size();) {
      // Plan a chunk: every keysym outside the keymap gets a slot, several bound in one go.
      std::vector<KeySym> planned(slots_.size());
      std::vector<bool> used(slots_.size(), false), rebind(slots_.size(), false);
      for (std::size_t s = 0; s < slots_.size(); ++s) planned[s] = slots_[s].bound;
      std::vector<std::pair<std::size_t, Place>> places;  // stroke index -> where it is sent
      std::size_t j = i;
      for (; j < strokes.size(); ++j) {
        const KeySym ks = strokes[j].keysym;
        if (auto it = index_.find(ks); it != index_.end()) {
          const Place place{it->second.kc, it->second.shift || strokes[j].force_shift};
          // A key of one of the program's own shortcuts (Shift+A, say) goes out on a spare keycode instead.
          if (slots_.empty() || !own_shortcut_holds(place.kc, place.shift ? shift_bits : 0u)) {
            places.emplace_back(j, place);
            continue;
          }
        }
        std::optional<std::size_t> slot = slot_of(planned, ks);
        if (!slot) {
          if (slots_.empty()) {  // no spare keycode at all: this character cannot be typed
            lost = true;
            continue;
          }
          // Bind in one batch this keysym and the next ones of the prepared text, into free slots first, then
          // into those unused for longest; slots this chunk uses or that hold a keysym needed soon are kept.
          std::vector<KeySym> soon{ks};
          for (std::size_t k = ahead_pos_; k < ahead_.size() && soon.size() < slots_.size(); ++k)
            if (std::find(soon.begin(), soon.end(), ahead_[k]) == soon.end()) soon.push_back(ahead_[k]);
          std::vector<std::size_t> free;
          for (std::size_t s = 0; s < slots_.size(); ++s)
            if (!used[s] && !rebind[s] && std::find(soon.begin(), soon.end(), planned[s]) == soon.end())
              free.push_back(s);
          std::stable_sort(free.begin(), free.end(), [&](std::size_t a, std::size_t b) {
            const bool fa = planned[a] == NoSymbol, fb = planned[b] == NoSymbol;
            return fa != fb ? fa : slots_[a].last_used < slots_[b].last_used;
          });
          std::size_t next_free = 0;
          for (KeySym want : soon) {
            if (slot_of(planned, want)) continue;
            if (next_free == free.size()) break;
            const std::size_t s = free[next_free++];
            planned[s] = want;
            rebind[s] = true;
          }
          slot = slot_of(planned, ks);
          if (!slot) break;  // every slot is taken by this chunk: send it, then bind the next batch
        }
        used[*slot] = true;
        places.emplace_back(j, Place{slots_[*slot].kc, strokes[j].force_shift});
        for (std::size_t k = ahead_pos_; k < ahead_.size() && k < ahead_pos_ + 64; ++k)
          if (ahead_[k] == ks) {
            ahead_pos_ = k + 1;
            break;
          }
      }

      // Re-bind, in one keymap change, once the client has read the keys sent on these keycodes.
      std::vector<std::size_t> order;
      Clock::time_point last_use{};
      for (std::size_t s = 0; s < slots_.size(); ++s)
        if (rebind[s]) {
          order.push_back(s);
          if (slots_[s].bound != NoSymbol) last_use = std::max(last_use, slots_[s].last_used);
        }
      if (last_use > read_up_to_ && !client_caught_up()) wait_until(last_use + opt_.rebind_after);
      std::vector<std::pair<KeyCode, KeySym>> changes;
      for (std::size_t s : order) {
        changes.emplace_back(slots_[s].kc, planned[s]);
        slots_[s].bound = planned[s];
      }
      set_keys(changes);
      if (!order.empty()) {
        sync_keep_key_events();
        // A client that handles its events in order reads the keymap change before the keys that follow it.
        if (!answers_pings()) std::this_thread::sleep_for(opt_.settle);
      }
      const std::uint64_t epoch = bind_epoch_;
      std::size_t next = j;
      bool stopped = false;
      for (const auto& [index, place] : places) {
        if (!pass_gate(lock)) {
          stopped = true;
          break;
        }
        if (bind_epoch_ != epoch) {  // the keymap changed while the gate waited: plan again from here
          next = index;
          break;
        }
        if (place.shift && shift) fake_key(shift, true);
        fake_key(place.kc, true);
        fake_key(place.kc, false);
        if (place.shift && shift) fake_key(shift, false);
      }
      XFlush(d_);  // the server handles them before anything this connection sends later
      const auto now = Clock::now();
      for (std::size_t s = 0; s < slots_.size(); ++s)
        if (used[s]) slots_[s].last_used = now;
      if (stopped) return fail(kKeystrokesStopped);
      i = next;
    }
    if (lost) return fail("some characters have no key: the keyboard map has no spare keycode");
    return {};
  }

  // A spare keycode that carries `ks`, bound now when none does (the free one, else the one unused longest);
  // 0 without spare keycodes.
  KeyCode spare_for(KeySym ks) {
    if (ks == NoSymbol || slots_.empty()) return 0;
    for (Slot& s : slots_)
      if (s.bound == ks) {
        s.last_used = Clock::now();
        return s.kc;
      }
    std::size_t pick = 0;
    for (std::size_t s = 1; s < slots_.size(); ++s) {
      const bool free_s = slots_[s].bound == NoSymbol, free_pick = slots_[pick].bound == NoSymbol;
      if (free_s != free_pick ? free_s : slots_[s].last_used < slots_[pick].last_used) pick = s;
    }
    Slot& slot = slots_[pick];
    if (slot.bound != NoSymbol && slot.last_used > read_up_to_ && !client_caught_up())
      wait_until(slot.last_used + opt_.rebind_after);
    set_keys({{slot.kc, ks}});
    slot.bound = ks;
    sync_keep_key_events();
    if (!answers_pings()) std::this_thread::sleep_for(opt_.settle);
    slot.last_used = Clock::now();
    return slot.kc;
  }

  void restore_locked() {
    Clock::time_point last_use{};
    for (const Slot& s : slots_)
      if (s.bound != NoSymbol) last_use = std::max(last_use, s.last_used);
    const bool caught_up = last_use <= read_up_to_ || client_caught_up();
    std::vector<std::pair<KeyCode, KeySym>> changes;
    for (Slot& s : slots_) {
      if (s.bound == NoSymbol) continue;
      if (!caught_up) wait_until(s.last_used + opt_.restore_after);
      changes.emplace_back(s.kc, NoSymbol);
      s.bound = NoSymbol;
    }
    if (!changes.empty()) {
      set_keys(changes);
      sync_keep_key_events();
    }
  }

  // Binds each keycode to {keysym, keysym}, or empties it for NoSymbol. Every keymap change makes each client
  // re-read the keymap (a window manager also grabs its shortcuts again), so with XKB the whole batch is one
  // change: the keys from the lowest to the highest keycode are sent back as the server has them, with the
  // changed ones in place. The type is the one the server gives such a pair itself (ALPHABETIC: neither Shift
  // nor Caps Lock changes the character).
  void set_keys(std::vector<std::pair<KeyCode, KeySym>> changes) {
    if (changes.empty()) return;
    ++bind_epoch_;
    if (xkb_) {
      XErrorScope errors(d_);
      if (set_keys_xkb(changes) && !errors.failed()) return;
      log_err("[type_text] the XKB keymap change failed; binding keys one request at a time");
      xkb_ = false;
    }
    std::sort(changes.begin(), changes.end());
    for (std::size_t k = 0; k < changes.size();) {
      std::size_t run = 1;
      while (k + run < changes.size() && changes[k + run].first == changes[k].first + run) ++run;
      std::vector<KeySym> syms;
      for (std::size_t r = 0; r < run; ++r) {
        syms.push_back(changes[k + r].second);
        syms.push_back(changes[k + r].second);
      }
      XChangeKeyboardMapping(d_, changes[k].first, 2, syms.data(), static_cast<int>(run));
      k += run;
    }
  }

  bool set_keys_xkb(const std::vector<std::pair<KeyCode, KeySym>>& changes) {
    XkbDescPtr xkb = XkbGetMap(d_, XkbKeyTypesMask | XkbKeySymsMask, XkbUseCoreKbd);
    if (!xkb) return false;
    XkbMapChangesRec unused{};
    int lo = 255, hi = 0;
    bool ok = true;
    for (const auto& [kc, ks] : changes) {
      lo = std::min<int>(lo, kc);
      hi = std::max<int>(hi, kc);
      if (ks == NoSymbol) {
        ok = ok && XkbChangeTypesOfKey(xkb, kc, 0, XkbGroup1Mask, nullptr, &unused) == Success;
        continue;
      }
      int types[XkbNumKbdGroups] = {XkbAlphabeticIndex};
      ok = ok && XkbChangeTypesOfKey(xkb, kc, 1, XkbGroup1Mask, types, &unused) == Success;
      KeySym* syms = ok ? XkbResizeKeySyms(xkb, kc, 2) : nullptr;
      ok = ok && syms;
      if (ok) syms[0] = syms[1] = ks;
    }
    if (ok) {
      XkbMapChangesRec send{};
      send.changed = XkbKeySymsMask;
      send.first_key_sym = static_cast<KeyCode>(lo);
      send.num_key_syms = static_cast<unsigned char>(hi - lo + 1);
      ok = XkbChangeMap(d_, xkb, &send);
    }
    XkbFreeKeyboard(xkb, 0, True);
    return ok;
  }

  // ---- the focused client's progress ----

  // True once the focused client has read every key sent so far (read_up_to_ moves on); false when it cannot
  // tell (the client does not answer pings), and the caller waits instead.
  bool client_caught_up() {
    if (!answers_pings()) return false;
    const auto asked = Clock::now();
    if (ping(ping_window_)) {
      read_up_to_ = asked;
      return true;
    }
    log_err(fmt::format("[type_text] window 0x{:x} did not answer a ping within {} ms; pausing instead", ping_window_,
                        opt_.ping_wait.count()));
    pinger_ = Pinger::No;
    return false;
  }

  bool answers_pings() {
    if (pinger_ == Pinger::Unknown) {
      ping_window_ = find_ping_window();
      pinger_ = ping_window_ ? Pinger::Yes : Pinger::No;
    }
    return pinger_ == Pinger::Yes;
  }

  // The focus window, or its nearest ancestor, that lists _NET_WM_PING in its WM_PROTOCOLS; 0 when none does.
  Window find_ping_window() {
    Window focus = 0;
    int revert = 0;
    XGetInputFocus(d_, &focus, &revert);
    const Window root = DefaultRootWindow(d_);
    for (Window w = focus; w != 0 && w != PointerRoot && w != root;) {
      Atom* protocols = nullptr;
      int count = 0;
      if (XGetWMProtocols(d_, w, &protocols, &count)) {
        const bool pings = std::find(protocols, protocols + count, net_wm_ping_) != protocols + count;
        XFree(protocols);
        if (pings) return w;
      }
      Window r = 0, parent = 0, *kids = nullptr;
      unsigned n = 0;
      if (!XQueryTree(d_, w, &r, &parent, &kids, &n)) return 0;
      if (kids) XFree(kids);
      w = parent;
    }
    return 0;
  }

  // Sends the ping and waits for its answer, which the client sends to the root window.
  bool ping(Window w) {
    const Window root = DefaultRootWindow(d_);
    XSelectInput(d_, root, SubstructureNotifyMask);
    XEvent ev{};
    ev.xclient.type = ClientMessage;
    ev.xclient.window = w;
    ev.xclient.message_type = wm_protocols_;
    ev.xclient.format = 32;
    ev.xclient.data.l[0] = static_cast<long>(net_wm_ping_);
    ev.xclient.data.l[1] = static_cast<long>(++ping_serial_ & 0xFFFFFFFF);
    ev.xclient.data.l[2] = static_cast<long>(w);
    const long serial = ev.xclient.data.l[1];
    XSendEvent(d_, w, False, NoEventMask, &ev);
    XFlush(d_);
    const auto end = Clock::now() + opt_.ping_wait;
    bool answered = false;
    while (!answered) {
      while (!answered && XPending(d_)) {
        XEvent in;
        XNextEvent(d_, &in);
        if (note_event(in)) continue;
        answered = in.type == ClientMessage && in.xclient.message_type == wm_protocols_ &&
                   static_cast<Atom>(in.xclient.data.l[0]) == net_wm_ping_ && in.xclient.data.l[1] == serial &&
                   static_cast<Window>(in.xclient.data.l[2]) == w;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
      if (answered || left <= 0) break;
      pollfd p{ConnectionNumber(d_), POLLIN, 0};
      poll(&p, 1, static_cast<int>(std::min<long long>(left, 50)));
    }
    XSelectInput(d_, root, NoEventMask);
    sync_keep_key_events();
    return answered;
  }

  static std::optional<std::size_t> slot_of(const std::vector<KeySym>& planned, KeySym ks) {
    for (std::size_t s = 0; s < planned.size(); ++s)
      if (planned[s] == ks) return s;
    return std::nullopt;
  }

  static void wait_until(Clock::time_point t) {
    const auto now = Clock::now();
    if (t > now) std::this_thread::sleep_for(t - now);
  }

  Display* d_;
  XTestKeyboardOptions opt_;
  std::mutex mu_;
  int min_kc_ = 8, max_kc_ = 255;
  std::unordered_map<KeySym, Place> index_;                  // keysym -> its key in the keymap (level 0 first)
  std::unordered_map<KeySym, std::vector<KeyCode>> by_keysym_;  // keysym -> keycodes carrying it on level 0
  std::vector<Slot> slots_;                                   // the spare keycodes
  std::vector<unsigned> mod_bits_;                            // by keycode: the modifier bits it sets
  bool in_run_ = false;                                       // keys were sent since the last restore
  std::vector<KeySym> ahead_;  // the prepared text's keysyms outside the keymap, in order
  std::size_t ahead_pos_ = 0;  // how far typing has got in it
  Clock::time_point read_at_{};
  // Whether the focused window answers pings, found at the first need in a run.
  enum class Pinger { Unknown, Yes, No } pinger_ = Pinger::Unknown;
  Window ping_window_ = 0;
  unsigned long ping_serial_ = 0;
  Atom wm_protocols_ = 0, net_wm_ping_ = 0;
  bool xkb_ = false;  // keymap changes go through XKB, as one request per batch
  std::uint64_t bind_epoch_ = 0;  // counts the changes of the spare keycodes' bindings
  // The keys' raw events (XInput 2), by which the gate asks the server only after a key event not of ours.
  bool raw_watch_ = false;
  int xi_opcode_ = 0;
  std::map<KeyCode, int> own_presses_, own_releases_;  // our key events whose raw events have not come yet
  bool foreign_key_event_ = true;     // a key event not of ours came since the last answer (at first: unknown)
  bool down_at_last_answer_ = false;  // a key was down at the server's last answer
  Clock::time_point read_up_to_{};  // the focused client has read every key sent before this
};

}  // namespace

Result<std::unique_ptr<KeyboardSynth>> create_xtest_keyboard(XTestKeyboardOptions options) {
  Display* d = open_own_display();
  if (!d) return fail("cannot open the X display");
  int event_base = 0, error_base = 0, major = 0, minor = 0;
  if (!XTestQueryExtension(d, &event_base, &error_base, &major, &minor)) {
    close_own_display(d);
    return fail("the X server has no XTEST extension");
  }
  return std::unique_ptr<KeyboardSynth>(new XTestKeyboard(d, options));
}

}  // namespace talvenor
