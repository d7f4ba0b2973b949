#pragma once

// A lower module's slot for what a higher one wants done when something
// happens below it (a user switch, a revoked session, a pipeline phase). The
// higher module fills it at start-up, so includes keep pointing down. An
// empty slot does nothing and gives a default value.

#include <functional>
#include <memory>
#include <mutex>
#include <type_traits>
#include <utility>

namespace quorvel {

template <typename Signature>
class Hook;

template <typename R, typename... Args>
class Hook<R(Args...)> {
 public:
  using Function = std::function<R(Args...)>;

  void set(Function function) {
    auto held = function ? std::make_shared<const Function>(std::move(function)) : nullptr;
    std::lock_guard lock(mutex_);
    function_ = std::move(held);
  }
  void reset() { set(nullptr); }
  bool is_set() const { return static_cast<bool>(get()); }

  // Calls the function outside the lock, so it may set hooks or take long.
  R operator()(Args... args) const {
    auto function = get();
    if (!function) {
      if constexpr (std::is_void_v<R>)
        return;
      else
        return R{};
    }
    return (*function)(std::forward<Args>(args)...);
  }

 private:
  std::shared_ptr<const Function> get() const {
    std::lock_guard lock(mutex_);
    return function_;
  }

  mutable std::mutex mutex_;
  std::shared_ptr<const Function> function_;
};

}  // namespace quorvel
