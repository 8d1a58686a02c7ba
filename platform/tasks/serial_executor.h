#pragma once

#include <coroutine>
#include <deque>
#include <mutex>
#include <utility>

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

  // A hold on the executor: while it lives, no other job of the executor runs. Destroying it
  // leaves the executor, which passes to the next waiting coroutine (on the pool); the holder
  // carries on outside it, on the thread it is on.
  class [[nodiscard]] Hold {
   public:
    Hold(Hold&& other) noexcept : executor_(std::exchange(other.executor_, nullptr)) {}
    Hold& operator=(Hold&&) = delete;
    ~Hold() {
      if (executor_ != nullptr) executor_->leave();
    }

   private:
    friend class SerialExecutor;
    explicit Hold(SerialExecutor& executor) : executor_(&executor) {}
    SerialExecutor* executor_;
  };

  // Awaits entry to the executor: suspended, holding no thread, while another job holds it;
  // resumes on a worker of the runtime's pool, holding it.
  auto enter() noexcept { return Entry{*this}; }

  // Runs `job` to its end inside the executor, then leaves it; the awaiting coroutine continues
  // on the runtime's pool, outside the executor. An exception from `job` leaves the executor
  // too and is rethrown to the awaiter.
  template <class T>
  Async<T> run(Async<T> job) {
    const Hold hold = co_await enter();
    co_return co_await std::move(job);
  }

 private:
  struct Entry {
    SerialExecutor& executor;
    bool await_ready() const noexcept { return false; }
    bool await_suspend(std::coroutine_handle<> coroutine) { return executor.admit(coroutine); }
    Hold await_resume() const noexcept { return Hold(executor); }
  };

  // Takes the executor for `coroutine`, or queues it. Answers whether the coroutine stays
  // suspended (it was queued, or moved onto the pool).
  bool admit(std::coroutine_handle<> coroutine);
  // Hands the executor to the next queued coroutine, if any.
  void leave();

  Runtime& runtime_;
  std::mutex mutex_;
  bool busy_ = false;
  std::deque<detail::Job> waiting_;
};

}  // namespace platform::tasks
