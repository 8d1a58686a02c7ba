#pragma once

// Waiting in tests: every wait has a generous bound, so that a fault fails the test instead of
// hanging it.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

namespace xpc_test {

inline constexpr std::chrono::seconds kWaitBound{60};

// A one-shot event.
//
// Thread safety: any member from any thread; set() happens-before a wait() that sees it.
class Event {
 public:
  void set() {
    std::lock_guard lock(mutex_);
    set_ = true;
    changed_.notify_all();
  }
  bool isSet() const {
    std::lock_guard lock(mutex_);
    return set_;
  }
  // Whether the event was set within the bound.
  bool wait(std::chrono::milliseconds bound = kWaitBound) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, bound, [&] { return set_; });
  }

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  bool set_ = false;
};

// For states that nothing signals (an object freed once the last handler let go of it): polls
// `condition` until it holds or the bound passes. Answers whether it held.
inline bool eventually(const std::function<bool()>& condition,
                       std::chrono::milliseconds bound = kWaitBound) {
  const auto deadline = std::chrono::steady_clock::now() + bound;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

}  // namespace xpc_test
