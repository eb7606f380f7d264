#pragma once
#include <memory>
#include <mutex>
#include <string>
#include <typeindex>
#include <unordered_map>
#include <vector>

namespace talvenor {

// The managed-state registry: one shared object per type, registered once at start-up and handed to
// commands, handlers and the setup hook by type. Registration order is kept for inspection.
class StateRegistry {
 public:
  // Registers `value` under its type. A second registration of the same type is refused (returns false).
  template <class T>
  bool manage(std::shared_ptr<T> value, std::string name) {
    std::lock_guard lock(mu_);
    auto [it, inserted] = items_.emplace(std::type_index(typeid(T)), std::static_pointer_cast<void>(value));
    if (inserted) order_.push_back(std::move(name));
    return inserted;
  }

  template <class T>
  std::shared_ptr<T> try_get() const {
    std::lock_guard lock(mu_);
    auto it = items_.find(std::type_index(typeid(T)));
    if (it == items_.end()) return nullptr;
    return std::static_pointer_cast<T>(it->second);
  }

  std::vector<std::string> order() const {
    std::lock_guard lock(mu_);
    return order_;
  }

 private:
  mutable std::mutex mu_;
  std::unordered_map<std::type_index, std::shared_ptr<void>> items_;
  std::vector<std::string> order_;
};

}  // namespace talvenor
