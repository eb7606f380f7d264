#include "platform/linux/x11_global_shortcuts.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "lib/log.h"
#include "platform/linux/x11_own_shortcuts.h"

// Xlib last: its internal header defines min/max macros.
#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/Xlibint.h>
#include <X11/extensions/XInput2.h>
#include <X11/keysym.h>
#undef min
#undef max

namespace talvenor {
namespace {

KeySym keysym_of(KeyCode key) {
  int k = static_cast<int>(key);
  if (key >= KeyCode::Digit0 && key <= KeyCode::Digit9) return XK_0 + (k - static_cast<int>(KeyCode::Digit0));
  if (key >= KeyCode::KeyA && key <= KeyCode::KeyZ) return XK_a + (k - static_cast<int>(KeyCode::KeyA));
  switch (key) {
    case KeyCode::ArrowUp: return XK_Up;
    case KeyCode::ArrowDown: return XK_Down;
    case KeyCode::ArrowLeft: return XK_Left;
    case KeyCode::ArrowRight: return XK_Right;
    case KeyCode::Tab: return XK_Tab;
    case KeyCode::Escape: return XK_Escape;
    case KeyCode::Space: return XK_space;
    case KeyCode::Enter: return XK_Return;
    case KeyCode::Backspace: return XK_BackSpace;
    case KeyCode::F1: return XK_F1;
    default: return NoSymbol;
  }
}

// Core protocol errors on our own connections are collected here instead of reaching the process-wide
// error handler (which the toolkit owns). Every access happens while the owning connection's lock is held.
std::mutex g_errors_mu;
std::map<Display*, int>& error_slots() {
  static std::map<Display*, int> slots;
  return slots;
}

Bool collect_error(Display* d, XErrorEvent* ev, xError*) {
  std::lock_guard lock(g_errors_mu);
  auto& slots = error_slots();
  if (auto it = slots.find(d); it != slots.end()) {
    if (it->second == Success) it->second = ev->error_code;
    return False;  // handled: the global handler never sees it
  }
  return True;
}

void route_errors(Display* d) {
  {
    std::lock_guard lock(g_errors_mu);
    error_slots()[d] = Success;
  }
  for (int code = BadRequest; code <= BadImplementation; ++code) XESetWireToError(d, code, collect_error);
}

int take_error(Display* d) {
  std::lock_guard lock(g_errors_mu);
  return std::exchange(error_slots()[d], Success);
}

void forget_errors(Display* d) {
  std::lock_guard lock(g_errors_mu);
  error_slots().erase(d);
}

// Modifier masks as the current keyboard mapping assigns them.
struct ModifierMap {
  unsigned num_lock = 0;
  unsigned alt = Mod1Mask;
  unsigned super = Mod4Mask;
  std::array<unsigned, 256> of_keycode{};  // the modifier bits each keycode sets

  static ModifierMap read(Display* d) {
    ModifierMap m;
    XModifierKeymap* map = XGetModifierMapping(d);
    if (!map) return m;
    unsigned alt = 0, super = 0;
    for (int row = 0; row < 8; ++row) {
      for (int i = 0; i < map->max_keypermod; ++i) {
        ::KeyCode kc = map->modifiermap[row * map->max_keypermod + i];
        if (!kc) continue;
        m.of_keycode[kc] |= 1u << row;
        KeySym sym = XkbKeycodeToKeysym(d, kc, 0, 0);
        if (sym == XK_Num_Lock) m.num_lock = 1u << row;
        if ((sym == XK_Alt_L || sym == XK_Alt_R) && row >= 3) alt = 1u << row;
        if ((sym == XK_Super_L || sym == XK_Super_R) && row >= 3) super = 1u << row;
      }
    }
    if (alt) m.alt = alt;
    if (super) m.super = super;
    XFreeModifiermap(map);
    return m;
  }

  unsigned mask_of(std::uint32_t mods) const {
    unsigned mask = 0;
    if (mods & kModShift) mask |= ShiftMask;
    if (mods & kModControl) mask |= ControlMask;
    if (mods & kModAlt) mask |= alt;
    if (mods & kModSuper) mask |= super;
    return mask;
  }
  unsigned relevant() const { return ShiftMask | ControlMask | alt | super; }
  std::array<unsigned, 4> lock_variants() const { return {0u, LockMask, num_lock, LockMask | num_lock}; }
};

class X11GlobalShortcuts final : public GlobalShortcuts {
 public:
  explicit X11GlobalShortcuts(MainThreadPoster post) : post_(std::move(post)) {
    d_ = XOpenDisplay(nullptr);
    if (!d_) {
      log_err("[hotkey] no X display: global hotkeys are unavailable");
      return;
    }
    route_errors(d_);
    Bool supported = False;
    XkbSetDetectableAutoRepeat(d_, True, &supported);
    detectable_repeat_ = supported;
    mods_ = ModifierMap::read(d_);
    if (pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0) {
      XCloseDisplay(d_);
      forget_errors(d_);
      d_ = nullptr;
      return;
    }
    thread_ = std::thread([this] { listen(); });
  }

  ~X11GlobalShortcuts() override {
    if (!d_) return;
    stop_.store(true);
    wake();
    thread_.join();
    {
      std::lock_guard lock(mu_);
      for (auto& [id, e] : entries_) ungrab(e);
      XCloseDisplay(d_);
    }
    forget_errors(d_);
    close(wake_[0]);
    close(wake_[1]);
  }

  std::optional<std::string> register_shortcut(const Shortcut& s, ShortcutHandler handler) override {
    if (!d_) return "Global hotkeys need an X11 display, and none could be opened.";
    std::lock_guard lock(mu_);
    std::uint32_t id = shortcut_id(s.modifiers, s.key);
    if (entries_.count(id)) return "Hotkey already registered";
    Entry e{s, 0, mods_.mask_of(s.modifiers), std::move(handler), false, false};
    if (auto err = grab(e)) return err;
    entries_.emplace(id, std::move(e));
    wake();  // the round trip may have queued events the listener has not seen
    return std::nullopt;
  }

  std::optional<std::string> unregister_shortcut(const Shortcut& s) override {
    if (!d_) return "Hotkey not registered";
    std::lock_guard lock(mu_);
    auto it = entries_.find(shortcut_id(s.modifiers, s.key));
    if (it == entries_.end()) return "Hotkey not registered";
    ungrab(it->second);
    entries_.erase(it);
    wake();
    return std::nullopt;
  }

 private:
  struct Entry {
    Shortcut shortcut;
    unsigned keycode = 0;
    unsigned mask = 0;
    ShortcutHandler handler;
    bool down = false;
    bool grabbed = false;  // noted as one of the program's own shortcuts
  };

  // The key code the chord is taken on: the one it holds while that key still carries its key (a spare key code
  // bound to the same key for a while, say by the program's own typing, does not move it), else the first that
  // carries it. Caller holds mu_.
  unsigned keycode_of(const Entry& e) {
    const KeySym sym = keysym_of(e.shortcut.key);
    if (sym == NoSymbol) return 0;
    if (e.keycode && XkbKeycodeToKeysym(d_, static_cast<::KeyCode>(e.keycode), 0, 0) == sym) return e.keycode;
    return XKeysymToKeycode(d_, sym);
  }

  // Grabs the chord with every Caps Lock / Num Lock combination. The chord is noted as the program's own
  // before the grab can be in effect and stays noted until the server has let it go, so that the program's
  // typing never sends it as an ordinary key while the server holds it. Caller holds mu_.
  std::optional<std::string> grab(Entry& e) {
    e.keycode = keycode_of(e);
    if (!e.keycode) return "This key is not on the keyboard.";
    take_error(d_);
    note_own_shortcut(e.keycode, e.mask, true);
    e.grabbed = true;
    Window root = DefaultRootWindow(d_);
    for (unsigned extra : mods_.lock_variants())
      XGrabKey(d_, static_cast<int>(e.keycode), e.mask | extra, root, False, GrabModeAsync, GrabModeAsync);
    XSync(d_, False);
    int err = take_error(d_);
    if (err == Success) return std::nullopt;
    ungrab(e);  // drop the variants that did succeed
    if (err == BadAccess) return "This shortcut is already in use by another application.";
    return fmt::format("The desktop refused the shortcut (X error {}).", err);
  }

  void ungrab(Entry& e) {
    if (!e.keycode) return;
    release(e.keycode, e.mask, e.grabbed, mods_);
    e.grabbed = false;
  }

  // Lets go of a chord's grabs (taken under the modifier map `mods`); the note goes once the server has done
  // so. Caller holds mu_.
  void release(unsigned keycode, unsigned mask, bool noted, const ModifierMap& mods) {
    Window root = DefaultRootWindow(d_);
    for (unsigned extra : mods.lock_variants()) XUngrabKey(d_, static_cast<int>(keycode), mask | extra, root);
    XSync(d_, False);
    take_error(d_);
    if (noted) note_own_shortcut(keycode, mask, false);
  }

  // After a keyboard mapping change: grabs belong to key codes, so a chord whose key moved, or whose modifiers
  // now have other bits, is taken again, the new grab before the old one goes; the others stay as they are
  // (a mapping change does not touch the server's grabs, and a chord held down stays held). Caller holds mu_.
  void regrab() {
    const ModifierMap old_mods = mods_;
    mods_ = ModifierMap::read(d_);
    for (auto& [id, e] : entries_) {
      const unsigned old_keycode = e.keycode, old_mask = e.mask;
      const bool was_grabbed = e.grabbed;
      e.mask = mods_.mask_of(e.shortcut.modifiers);
      if (was_grabbed && keycode_of(e) == old_keycode && e.mask == old_mask && old_mods.num_lock == mods_.num_lock)
        continue;
      e.down = false;
      e.grabbed = false;
      if (auto err = grab(e)) log_err("[hotkey] re-grab after a keyboard mapping change failed: " + *err);
      if (was_grabbed && (e.keycode != old_keycode || e.mask != old_mask || !e.grabbed))
        release(old_keycode, old_mask, true, old_mods);
    }
  }

  void wake() {
    char b = 1;
    (void)!write(wake_[1], &b, 1);
  }

  void fire(const Entry& e, ShortcutState state) {
    ShortcutHandler h = e.handler;
    post_([h = std::move(h), state] { h(state); });
  }

  void listen() {
    pthread_setname_np(pthread_self(), "x11-hotkeys");
    while (!stop_.load()) {
      bool queued;
      {
        std::lock_guard lock(mu_);
        queued = XEventsQueued(d_, QueuedAfterFlush) > 0;
      }
      if (!queued) {
        pollfd fds[2] = {{ConnectionNumber(d_), POLLIN, 0}, {wake_[0], POLLIN, 0}};
        if (poll(fds, 2, -1) < 0 && errno != EINTR) break;
        char buf[64];
        while (read(wake_[0], buf, sizeof buf) > 0) {
        }
        if (stop_.load()) break;
      }
      std::lock_guard lock(mu_);
      while (XPending(d_) > 0) {
        XEvent ev;
        XNextEvent(d_, &ev);
        handle(ev);
      }
    }
  }

  // Caller holds mu_.
  void handle(XEvent& ev) {
    switch (ev.type) {
      case KeyPress: {
        unsigned state = ev.xkey.state & mods_.relevant();
        for (auto& [id, e] : entries_) {
          if (e.keycode != ev.xkey.keycode || e.mask != state) continue;
          if (e.down) return;  // key repeat while held
          e.down = true;
          fire(e, ShortcutState::Pressed);
          return;
        }
        break;
      }
      case KeyRelease: {
        if (!detectable_repeat_ && XEventsQueued(d_, QueuedAfterReading) > 0) {
          // Without detectable repeat, a repeat is a release and a press with the same time stamp.
          XEvent next;
          XPeekEvent(d_, &next);
          if (next.type == KeyPress && next.xkey.keycode == ev.xkey.keycode && next.xkey.time == ev.xkey.time) {
            XNextEvent(d_, &next);
            return;
          }
        }
        // The chord ends with the first release of any of its keys.
        for (auto& [id, e] : entries_) {
          if (!e.down) continue;
          if (e.keycode == ev.xkey.keycode || (mods_.of_keycode[ev.xkey.keycode & 0xFF] & e.mask)) {
            e.down = false;
            fire(e, ShortcutState::Released);
          }
        }
        break;
      }
      case MappingNotify: {
        XRefreshKeyboardMapping(&ev.xmapping);
        if (ev.xmapping.request == MappingPointer) break;
        regrab();
        break;
      }
      default:
        break;
    }
  }

  MainThreadPoster post_;
  Display* d_ = nullptr;
  bool detectable_repeat_ = false;
  int wake_[2] = {-1, -1};
  std::atomic<bool> stop_{false};
  std::mutex mu_;  // the connection and the entries
  ModifierMap mods_;
  std::map<std::uint32_t, Entry> entries_;
  std::thread thread_;
};

// XQueryKeymap is a round trip to the server; a thread that polls every 16 ms pays it ~60 times a second
// while nothing moves. A second connection listens to XInput 2 raw key events (every device, no grab) and
// marks the last answer stale; while nothing has happened since, the last answer is returned as it is.
// The server stays the source of truth: a stale mark, a mapping change or an answer older than
// `kMaxAnswerAge` queries it again, and without XInput 2 every read queries.
class X11KeyState final : public KeyStateSource {
 public:
  static constexpr auto kMaxAnswerAge = std::chrono::milliseconds(500);

  X11KeyState() {
    d_ = XOpenDisplay(nullptr);
    if (!d_) return;
    route_errors(d_);
    build_table();
    start_watch();
  }
  ~X11KeyState() override {
    if (watch_thread_.joinable()) {
      stop_ = true;
      std::uint64_t one = 1;
      (void)!write(wake_fd_, &one, sizeof one);
      watch_thread_.join();
    }
    if (wake_fd_ >= 0) close(wake_fd_);
    if (watch_) XCloseDisplay(watch_);
    if (!d_) return;
    XCloseDisplay(d_);
    forget_errors(d_);
  }

  KeysDown keys_down() override {
    if (!d_) return KeysDown{};
    std::lock_guard lock(mu_);
    const auto now = std::chrono::steady_clock::now();
    // Marked fresh before the query, so that an event arriving during it marks the answer stale again.
    if (!stale_.exchange(false) && watching_.load() && now - answered_at_ < kMaxAnswerAge) return last_;
    ++queries_;
    char keys[32];
    XQueryKeymap(d_, keys);
    // Keyboard mapping changes arrive as events on every connection; keep the table current.
    bool remapped = false;
    while (XEventsQueued(d_, QueuedAlready) > 0) {
      XEvent ev;
      XNextEvent(d_, &ev);
      if (ev.type == MappingNotify) {
        XRefreshKeyboardMapping(&ev.xmapping);
        remapped = true;
      }
    }
    if (remapped) build_table();
    KeysDown down;
    for (const auto& [kc, v] : table_) {
      if (!((keys[kc / 8] >> (kc % 8)) & 1)) continue;
      down.set(v);
      if (v == vk::LControl || v == vk::RControl) down.set(vk::Control);
      if (v == vk::LShift || v == vk::RShift) down.set(vk::Shift);
      if (v == vk::LMenu || v == vk::RMenu) down.set(vk::Menu);
    }
    last_ = down;
    answered_at_ = now;
    return down;
  }

  std::uint64_t server_queries() {
    std::lock_guard lock(mu_);
    return queries_;
  }

 private:
  void start_watch() {
    watch_ = XOpenDisplay(DisplayString(d_));
    if (!watch_) return;
    int opcode = 0, event = 0, error = 0, major = 2, minor = 1;
    if (!XQueryExtension(watch_, "XInputExtension", &opcode, &event, &error) ||
        XIQueryVersion(watch_, &major, &minor) != Success)
      return;
    unsigned char bits[XIMaskLen(XI_LASTEVENT)] = {0};
    XISetMask(bits, XI_RawKeyPress);
    XISetMask(bits, XI_RawKeyRelease);
    XISetMask(bits, XI_HierarchyChanged);
    XIEventMask mask{XIAllDevices, static_cast<int>(sizeof bits), bits};
    if (XISelectEvents(watch_, DefaultRootWindow(watch_), &mask, 1) != Success) return;
    XSync(watch_, False);
    wake_fd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wake_fd_ < 0) return;
    try {
      watch_thread_ = std::thread([this] { watch(); });
    } catch (const std::system_error& e) {
      log_err(fmt::format("[Hotkeys] key watch not started: {}", e.what()));
      return;
    }
    watching_ = true;
  }

  void watch() {
    while (!stop_) {
      // Any event at all (a key of any device, a device added or removed, a mapping change) makes the
      // next read ask the server.
      bool any = false;
      while (XPending(watch_) > 0) {
        XEvent ev;
        XNextEvent(watch_, &ev);
        any = true;
      }
      if (any) stale_ = true;
      pollfd fds[2] = {{ConnectionNumber(watch_), POLLIN, 0}, {wake_fd_, POLLIN, 0}};
      if (poll(fds, 2, -1) < 0 && errno != EINTR) break;
      if (fds[0].revents & (POLLERR | POLLHUP)) break;
    }
    // Without the watch every read asks the server again.
    watching_ = false;
    stale_ = true;
  }

  void add(KeySym sym, std::uint8_t v) {
    ::KeyCode kc = XKeysymToKeycode(d_, sym);
    if (kc) table_.emplace_back(kc, v);
  }
  void build_table() {
    table_.clear();
    add(XK_Control_L, vk::LControl);
    add(XK_Control_R, vk::RControl);
    add(XK_Shift_L, vk::LShift);
    add(XK_Shift_R, vk::RShift);
    add(XK_Alt_L, vk::LMenu);
    add(XK_Alt_R, vk::RMenu);
    add(XK_Meta_L, vk::LMenu);
    add(XK_ISO_Level3_Shift, vk::RMenu);
    add(XK_Super_L, vk::LWin);
    add(XK_Super_R, vk::RWin);
    for (int i = 0; i < 10; ++i) add(XK_0 + i, static_cast<std::uint8_t>(vk::Digit0 + i));
    for (int i = 0; i < 26; ++i) add(XK_a + i, static_cast<std::uint8_t>(vk::KeyA + i));
    add(XK_Left, vk::Left);
    add(XK_Up, vk::Up);
    add(XK_Right, vk::Right);
    add(XK_Down, vk::Down);
    add(XK_Tab, vk::Tab);
    add(XK_Escape, vk::Escape);
    add(XK_space, vk::Space);
    add(XK_Return, vk::Return);
    add(XK_BackSpace, vk::Back);
  }

  Display* d_ = nullptr;
  std::mutex mu_;  // the query connection, the table and the last answer
  std::vector<std::pair<unsigned, std::uint8_t>> table_;
  KeysDown last_;
  std::chrono::steady_clock::time_point answered_at_{};
  std::uint64_t queries_ = 0;
  Display* watch_ = nullptr;
  int wake_fd_ = -1;
  std::atomic<bool> stop_{false};
  std::atomic<bool> stale_{true};
  std::atomic<bool> watching_{false};
  std::thread watch_thread_;
};

}  // namespace

std::shared_ptr<GlobalShortcuts> make_x11_global_shortcuts(MainThreadPoster post) {
  return std::make_shared<X11GlobalShortcuts>(std::move(post));
}

std::shared_ptr<KeyStateSource> make_x11_key_state() { return std::make_shared<X11KeyState>(); }

std::uint64_t x11_key_state_server_queries(KeyStateSource& source) {
  auto* x = dynamic_cast<X11KeyState*>(&source);
  return x ? x->server_queries() : 0;
}

}  // namespace talvenor
