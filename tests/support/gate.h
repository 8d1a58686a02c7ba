#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace testing_support {

// A one-shot event for tests: open() once, wait() from any number of threads.
//
// Thread safety: every member may be called from any thread. open() happens-before the return
// of every wait that sees it open.
class Gate {
 public:
  void open() {
    // Notified under the lock, so that a waiter that returns (and may destroy the gate) cannot
    // do so before the notification is over.
    std::lock_guard lock(mutex_);
    open_ = true;
    changed_.notify_all();
  }

  // Waits until the gate is open; answers false if it stayed shut for `limit`. The limit only
  // keeps a faulty test from hanging: it is never what a test measures.
  bool wait(std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [&] { return open_; });
  }

  bool isOpen() {
    std::lock_guard lock(mutex_);
    return open_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool open_ = false;
};

// Counts down from a number; wait() returns once it has reached zero.
class CountdownLatch {
 public:
  explicit CountdownLatch(int count) : count_(count) {}

  void countDown() {
    std::lock_guard lock(mutex_);
    if (--count_ <= 0) changed_.notify_all();
  }

  bool wait(std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [&] { return count_ <= 0; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  int count_;
};

}  // namespace testing_support
