/*
 * Keeps a table of registered shortcuts that a test can fire by hand. Registrations, refusals and
 * lookups share the same key, made from the modifiers and the key, so equal combinations meet in
 * one entry. An empty result means success and a text is the error.
 */
#include "fakes/fake_shortcuts.h"

namespace talvenor::testing {

std::optional<std::string> FakeGlobalShortcuts::register_shortcut(const Shortcut& s, ShortcutHandler handler) {
  std::lock_guard lock(mu_);
  // Recorded first, so refused and duplicate attempts show up in calls().
  calls_.push_back({"register", s});
  // A refusal wins over the duplicate check, and either one leaves an existing handler in place.
  if (auto it = refused_.find(key_of(s)); it != refused_.end()) return it->second;
  if (handlers_.count(key_of(s))) return "Hotkey already registered";
  handlers_[key_of(s)] = {s, std::move(handler)};
  return std::nullopt;
}

std::optional<std::string> FakeGlobalShortcuts::unregister_shortcut(const Shortcut& s) {
  std::lock_guard lock(mu_);
  calls_.push_back({"unregister", s});
  if (handlers_.erase(key_of(s)) == 0) return "Hotkey not registered";
  return std::nullopt;
}

void FakeGlobalShortcuts::refuse(const Shortcut& s, std::string error) {
  std::lock_guard lock(mu_);
  // Affects later registrations only; a shortcut already registered can still fire.
  refused_[key_of(s)] = std::move(error);
}

void FakeGlobalShortcuts::accept(const Shortcut& s) {
  std::lock_guard lock(mu_);
  refused_.erase(key_of(s));
}

bool FakeGlobalShortcuts::fire(const Shortcut& s, ShortcutState state) {
  ShortcutHandler h;
  {
    std::lock_guard lock(mu_);
    auto it = handlers_.find(key_of(s));
    if (it == handlers_.end()) return false;
    // Copied so that it can run without the lock; a handler may then unregister its own shortcut.
    h = it->second.second;
  }
  h(state);
  return true;
}

bool FakeGlobalShortcuts::is_registered(const Shortcut& s) const {
  std::lock_guard lock(mu_);
  return handlers_.count(key_of(s)) > 0;
}

std::vector<Shortcut> FakeGlobalShortcuts::registered() const {
  std::lock_guard lock(mu_);
  std::vector<Shortcut> out;
  // Ordered by key id, not by time of registration.
  for (const auto& [id, entry] : handlers_) out.push_back(entry.first);
  return out;
}

std::vector<FakeGlobalShortcuts::Call> FakeGlobalShortcuts::calls() const {
  std::lock_guard lock(mu_);
  return calls_;
}

void FakeGlobalShortcuts::clear_calls() {
  std::lock_guard lock(mu_);
  calls_.clear();
}

}  // namespace talvenor::testing
