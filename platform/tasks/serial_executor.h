#pragma once

#include <coroutine>
#include <deque>
#include <mutex>

#include "platform/tasks/async.h"
#include "platform/tasks/runtime.h"

namespace platform::tasks {

// Runs jobs one at a time, in the order they arrive, on the shared pool: a strand with no thread
// of its own.
//
// Thread safety: run() may be called from any coroutine on any thread. The executor must
// outlive every job it has been given (its owner keeps it alive while jobs are queued).
class SerialExecutor {
 public:
  explicit SerialExecutor(Runtime& runtime = Runtime::shared()) : runtime_(runtime) {}
  SerialExecutor(const SerialExecutor&) = delete;
  SerialExecutor& operator=(const SerialExecutor&) = delete;

  // Awaits entry to the executor (suspended, holding no thread, while another job runs), runs
  // `job` to its end inside it, leaves it, and then the awaiting coroutine continues on the
  // runtime's pool, outside the executor. An exception from `job` leaves the executor too and
  // is rethrown to the awaiter.
  template <class T>
  Async<T> run(Async<T> job) {
    co_await Entry{*this};
    Exit exit{*this};
    co_return co_await std::move(job);
  }

 private:
  struct Entry {
    SerialExecutor& executor;
    bool await_ready() const noexcept { return false; }
    bool await_suspend(std::coroutine_handle<> coroutine) { return executor.enter(coroutine); }
    void await_resume() const noexcept {}
  };
  struct Exit {
    SerialExecutor& executor;
    ~Exit() { executor.leave(); }
  };

  // Takes the executor for `coroutine`, or queues it. Answers whether the coroutine stays
  // suspended (it was queued, or moved onto the pool).
  bool enter(std::coroutine_handle<> coroutine);
  // Hands the executor to the next queued coroutine, if any.
  void leave();

  Runtime& runtime_;
  std::mutex mutex_;
  bool busy_ = false;
  std::deque<detail::Job> waiting_;
};

}  // namespace platform::tasks
