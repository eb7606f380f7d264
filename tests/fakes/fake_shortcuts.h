#pragma once
// Test doubles of the global-shortcut service and the physical key state.
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "platform/global_shortcuts.h"

namespace talvenor::testing {

// Records every call, refuses the shortcuts it is told to refuse and fires press and release on demand.
class FakeGlobalShortcuts : public GlobalShortcuts {
 public:
  struct Call {
    std::string op;  // "register" or "unregister"
    Shortcut shortcut;
  };

  std::optional<std::string> register_shortcut(const Shortcut& s, ShortcutHandler handler) override;
  std::optional<std::string> unregister_shortcut(const Shortcut& s) override;

  // The next registrations of `s` fail with `error` (until `accept` is called).
  void refuse(const Shortcut& s, std::string error = "Hotkey already registered");
  void accept(const Shortcut& s);
  // Calls the registered handler; false when `s` is not registered.
  bool fire(const Shortcut& s, ShortcutState state);
  bool is_registered(const Shortcut& s) const;
  std::vector<Shortcut> registered() const;
  std::vector<Call> calls() const;
  void clear_calls();

 private:
  static std::uint32_t key_of(const Shortcut& s) { return shortcut_id(s.modifiers, s.key); }
  mutable std::mutex mu_;
  std::map<std::uint32_t, std::pair<Shortcut, ShortcutHandler>> handlers_;
  std::map<std::uint32_t, std::string> refused_;
  std::vector<Call> calls_;
};

// A settable set of held keys, by virtual-key number.
class FakeKeyState : public KeyStateSource {
 public:
  KeysDown keys_down() override {
    std::lock_guard lock(mu_);
    return down_;
  }
  void press(std::initializer_list<std::uint8_t> keys) {
    std::lock_guard lock(mu_);
    for (auto k : keys) down_.set(k);
  }
  void release_all() {
    std::lock_guard lock(mu_);
    down_.reset();
  }

 private:
  std::mutex mu_;
  KeysDown down_;
};

}  // namespace talvenor::testing
