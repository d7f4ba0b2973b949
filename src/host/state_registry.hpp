#pragma once

#include <any>
#include <functional>
#include <memory>
#include <mutex>
#include <typeindex>
#include <typeinfo>
#include <unordered_map>

namespace quorvel::host {

// One shared object per type for the life of the process. Registering a
// type that is already present keeps the first object and drops the new one.
// Safe from any thread.
class StateRegistry {
 public:
  // Returns true when the value was registered, false when the type was
  // already present (and the value discarded).
  template <typename T>
  bool manage(T value) {
    return manage_shared<T>(std::make_shared<T>(std::move(value)));
  }

  template <typename T>
  bool manage_shared(std::shared_ptr<T> value) {
    bool inserted;
    Observer observer;
    {
      std::lock_guard lock(mutex_);
      inserted = objects_.try_emplace(std::type_index(typeid(T)), std::move(value)).second;
      observer = observer_;
    }
    if (observer) observer(typeid(T), inserted);
    return inserted;
  }

  // Sees every registration attempt (the test host records them).
  using Observer = std::function<void(const std::type_info&, bool inserted)>;
  void set_observer(Observer observer) {
    std::lock_guard lock(mutex_);
    observer_ = std::move(observer);
  }

  // The registered object, or nullptr when the type was never registered.
  template <typename T>
  std::shared_ptr<T> try_get() const {
    std::lock_guard lock(mutex_);
    auto it = objects_.find(std::type_index(typeid(T)));
    if (it == objects_.end()) return nullptr;
    return std::any_cast<std::shared_ptr<T>>(it->second);
  }

 private:
  mutable std::mutex mutex_;
  std::unordered_map<std::type_index, std::any> objects_;
  Observer observer_;
};

}  // namespace quorvel::host
