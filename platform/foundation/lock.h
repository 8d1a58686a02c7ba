#pragma once

#include <mutex>

namespace platform {

// A plain, non-recursive mutual-exclusion lock. Taking it twice on one thread deadlocks.
// Meets BasicLockable and Lockable, so std::lock_guard and std::unique_lock work with it.
//
// Thread safety: every member may be called from any thread. Unlocking happens-before the next
// successful lock.
class Lock {
 public:
  Lock() = default;
  Lock(const Lock&) = delete;
  Lock& operator=(const Lock&) = delete;

  void lock() { mutex_.lock(); }
  bool try_lock() { return mutex_.try_lock(); }
  void unlock() { mutex_.unlock(); }

 private:
  std::mutex mutex_;
};

}  // namespace platform
