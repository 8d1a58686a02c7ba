#pragma once

#include <atomic>
#include <condition_variable>
#include <coroutine>
#include <exception>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "platform/tasks/async.h"
#include "platform/tasks/priority.h"
#include "platform/tasks/runtime.h"

namespace platform::tasks {

namespace detail {

// The shared state of one top-level task: its priority, its cancellation request, and whether
// it has finished with the coroutines that wait for that.
//
// Thread safety: every member may be used from any thread; `mutex` guards `finished` and
// `waiters`. Finishing happens-before the resumption of every waiter and the return of every
// blocking wait.
struct TaskState {
  TaskState(Runtime& r, Priority p) : runtime(r), priority(p) {}

  // Marks the task finished and makes every waiter ready, each at its own task's priority.
  void finish();

  Runtime& runtime;
  const Priority priority;
  std::atomic<bool> cancelled{false};

  std::mutex mutex;
  std::condition_variable finishedCondition;
  bool finished = false;
  std::vector<Job> waiters;
};

// The task on whose behalf the calling thread runs, or null.
TaskState* currentTask() noexcept;

// Runs a task's body to its end. Starts suspended; its frame destroys itself when it ends.
struct Driver {
  struct promise_type {
    Driver get_return_object() noexcept {
      return Driver{std::coroutine_handle<promise_type>::from_promise(*this)};
    }
    std::suspend_always initial_suspend() noexcept { return {}; }
    std::suspend_never final_suspend() noexcept { return {}; }
    void return_void() noexcept {}
    // A task cannot fail: a body that lets an exception escape is a fault of the program.
    void unhandled_exception() noexcept { std::terminate(); }
  };
  std::coroutine_handle<promise_type> coroutine;
};

template <class Body>
Driver drive(std::shared_ptr<TaskState> state, Body body) {
  {
    // The body, and everything it captured, is destroyed before the task counts as finished,
    // so a waiter that resumes finds every hold of the body released.
    Body local = std::move(body);
    co_await local();
  }
  state->finish();
}

}  // namespace detail

// A handle to a top-level task: a counted reference through which the task can be cancelled and
// its completion awaited.
//
// Holding, copying or dropping a handle never starts, stops or cancels the task: a task runs to
// its end whether or not a handle to it remains.
//
// Thread safety: every member may be called from any thread, on any copy.
class Task {
 public:
  // Requests cancellation. A request only: the body may read it (isCurrentTaskCancelled()),
  // nothing else changes.
  void cancel() const noexcept { state_->cancelled.store(true, std::memory_order_release); }
  bool isCancelled() const noexcept { return state_->cancelled.load(std::memory_order_acquire); }
  bool isFinished() const;
  Priority priority() const noexcept { return state_->priority; }

  // Awaits the task's end. Does not suspend once the task has finished; otherwise the awaiting
  // coroutine is suspended, holding no thread, and resumes on a worker at its own task's
  // priority after the task has finished. Any number of coroutines may await one task.
  auto operator co_await() const noexcept {
    struct Awaiter {
      detail::TaskState& state;
      bool await_ready() const {
        std::lock_guard lock(state.mutex);
        return state.finished;
      }
      bool await_suspend(std::coroutine_handle<> awaiting) {
        std::lock_guard lock(state.mutex);
        if (state.finished) return false;
        state.waiters.push_back({awaiting, detail::currentTask()});
        return true;
      }
      void await_resume() const noexcept {}
    };
    return Awaiter{*state_};
  }

  // Blocks the calling thread until the task has finished. For threads outside the runtime
  // (tests, the main thread): calling it on a worker would hold that worker.
  void wait() const;

  friend bool operator==(const Task& a, const Task& b) noexcept { return a.state_ == b.state_; }

 private:
  template <class Body>
  friend Task startTask(Runtime& runtime, Priority priority, Body body);
  explicit Task(std::shared_ptr<detail::TaskState> state) : state_(std::move(state)) {}

  std::shared_ptr<detail::TaskState> state_;
};

// Starts a top-level task at `priority` on `runtime`'s pool, tied to no serial executor and
// carrying no name. `body` is a callable with no arguments returning Async<void>; the task owns
// it until the body has finished. The body must not throw.
//
// Starting only enqueues: the body never begins on the calling thread before this returns, so a
// caller may start a task while holding a lock that the body takes.
template <class Body>
Task startTask(Runtime& runtime, Priority priority, Body body) {
  auto state = std::make_shared<detail::TaskState>(runtime, priority);
  detail::Driver driver = detail::drive(state, std::move(body));
  runtime.schedule({driver.coroutine, state.get()});
  return Task(std::move(state));
}

// startTask on the process-wide runtime.
template <class Body>
Task startTask(Priority priority, Body body) {
  return startTask(Runtime::shared(), priority, std::move(body));
}

// Whether cancellation of the task on whose behalf the caller runs has been requested; false
// outside any task.
bool isCurrentTaskCancelled() noexcept;

}  // namespace platform::tasks
