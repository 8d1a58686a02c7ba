#pragma once

#include <mutex>

namespace platform {

// Rounds of trying that lockSpinningFirst() makes before it blocks.
inline constexpr int kLockSpinRounds = 128;

// Tells the processor that the calling thread is waiting in a loop.
inline void spinPause() noexcept {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield");
#endif
}

// Takes `mutex` (any Lockable, a std::unique_lock included), trying for a short while before
// it blocks. The locks of the task runtime and of the service are held for well under a
// microsecond, while putting a thread to sleep and waking it again costs several (tens in a
// virtual machine), and a thread that sleeps on a lock stalls whatever it was doing: a
// connection's reads, say. Only a lock that stays taken past the spin puts the thread to sleep.
template <class Mutex>
void lockSpinningFirst(Mutex& mutex) {
  for (int round = 0; round < kLockSpinRounds; ++round) {
    if (mutex.try_lock()) return;
    spinPause();
  }
  mutex.lock();
}

// A plain, non-recursive mutual-exclusion lock that spins briefly before it blocks
// (lockSpinningFirst()). Taking it twice on one thread deadlocks. Meets BasicLockable and
// Lockable, so std::lock_guard and std::unique_lock work with it.
//
// Thread safety: every member may be called from any thread. Unlocking happens-before the next
// successful lock.
class Lock {
 public:
  Lock() = default;
  Lock(const Lock&) = delete;
  Lock& operator=(const Lock&) = delete;

  void lock() { lockSpinningFirst(mutex_); }
  bool try_lock() { return mutex_.try_lock(); }
  void unlock() { mutex_.unlock(); }

 private:
  std::mutex mutex_;
};

}  // namespace platform
