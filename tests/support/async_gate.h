#pragma once

#include <coroutine>
#include <mutex>
#include <vector>

#include "platform/tasks/runtime.h"
#include "platform/tasks/task.h"

namespace testing_support {

// A one-shot event that coroutines await without holding a worker: open() makes every waiter
// ready on the runtime, each at its own task's priority. Lets a test hold a task (or a serial
// executor) for as long as it likes on a pool of any size.
//
// Thread safety: every member may be called from any thread.
class AsyncGate {
 public:
  explicit AsyncGate(platform::tasks::Runtime& runtime = platform::tasks::Runtime::shared())
      : runtime_(runtime) {}

  void open() {
    std::vector<platform::tasks::detail::Job> ready;
    {
      std::lock_guard lock(mutex_);
      open_ = true;
      ready.swap(waiters_);
    }
    for (const auto& job : ready) runtime_.schedule(job);
  }

  auto operator co_await() {
    struct Awaiter {
      AsyncGate& gate;
      bool await_ready() {
        std::lock_guard lock(gate.mutex_);
        return gate.open_;
      }
      bool await_suspend(std::coroutine_handle<> coroutine) {
        std::lock_guard lock(gate.mutex_);
        if (gate.open_) return false;
        gate.waiters_.push_back({coroutine, platform::tasks::detail::currentTask()});
        return true;
      }
      void await_resume() const noexcept {}
    };
    return Awaiter{*this};
  }

 private:
  platform::tasks::Runtime& runtime_;
  std::mutex mutex_;
  bool open_ = false;
  std::vector<platform::tasks::detail::Job> waiters_;
};

}  // namespace testing_support
