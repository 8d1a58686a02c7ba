#include "platform/tasks/runtime.h"

#include <pthread.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "platform/foundation/lock.h"
#include "platform/tasks/task.h"

namespace platform::tasks {

namespace {

// The runtime whose worker the calling thread is, and the task it currently runs for.
thread_local const Runtime* tCurrentRuntime = nullptr;
thread_local detail::TaskState* tCurrentTask = nullptr;

// Idle workers that look for work before they sleep. Two, not one: while one of them has just
// taken a job, the other still catches the next without a wake-up, which is what a stream of
// calls from one connection needs (one at a time, the connection's I/O thread woke a sleeping
// worker for much of its calls). More would keep more processors busy after every burst.
constexpr unsigned kMaxSpinningWorkers = 2;
// How long an idle worker looks for work before it sleeps. Long enough to bridge the gap between
// the calls of a busy host (a round trip through a socket takes tens of microseconds), short
// enough that an idle runtime soon sleeps.
constexpr auto kSpinTime = std::chrono::microseconds(200);

unsigned resolveWorkerCount(unsigned requested) {
  if (requested != 0) return requested;
  return std::max(2u, std::thread::hardware_concurrency());
}

}  // namespace

namespace detail {
TaskState* currentTask() noexcept {
  return tCurrentTask;
}
}  // namespace detail

Runtime::Runtime(RuntimeOptions options) {
  const unsigned count = resolveWorkerCount(options.workers);
  workers_.reserve(count);
  for (unsigned i = 0; i < count; ++i) workers_.emplace_back([this] { work(); });
}

Runtime::~Runtime() {
  if (isWorkerThread()) {
    // Joining its own thread would never return.
    std::fputs("platform::tasks::Runtime destroyed on one of its own workers\n", stderr);
    std::abort();
  }
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  ready_.notify_all();
  for (auto& worker : workers_) worker.join();
}

Runtime& Runtime::shared() {
  // Never destroyed: tasks may still be running while the process exits.
  static Runtime* const runtime = new Runtime();
  return *runtime;
}

bool Runtime::isWorkerThread() const noexcept {
  return tCurrentRuntime == this;
}

void Runtime::schedule(detail::Job job) {
  auto& queue = (job.task != nullptr && job.task->priority == Priority::userInitiated)
                    ? userInitiated_
                    : utility_;
  bool wake = false;
  {
    // The lock is held only for a few queue operations: spinning for it keeps the scheduling
    // thread (often a connection's I/O thread) from sleeping on it.
    std::unique_lock lock(mutex_, std::defer_lock);
    lockSpinningFirst(lock);
    queue.push_back(job);
    pending_.fetch_add(1, std::memory_order_relaxed);
    // A worker that is already looking for work takes this job; only when none is looking is
    // a sleeping one woken. So a burst of jobs wakes workers one after another, each woken one
    // waking the next once it has found its job, instead of waking them all from here.
    wake = searching_ == 0 && claimSleeper();
  }
  if (wake) ready_.notify_one();
}

bool Runtime::claimSleeper() {
  if (sleeping_ == wakes_) return false;
  ++wakes_;
  ++searching_;
  return true;
}

bool Runtime::spinForWork(std::chrono::steady_clock::time_point deadline) {
  for (unsigned i = 0;; ++i) {
    if (pending_.load(std::memory_order_relaxed) != 0) return true;
    if (i % 64 == 63) {
      if (std::chrono::steady_clock::now() >= deadline) return false;
      std::this_thread::yield();
    }
  }
}

void Runtime::work() {
  tCurrentRuntime = this;
  // Named for profilers and debuggers; the name is not otherwise relied on.
  ::pthread_setname_np(::pthread_self(), "task-worker");
  std::unique_lock lock(mutex_);
  bool searching = false;  // this worker is counted in searching_
  for (;;) {
    const auto hasWork = [&] { return !userInitiated_.empty() || !utility_.empty(); };
    if (hasWork()) {
      auto& queue = !userInitiated_.empty() ? userInitiated_ : utility_;
      detail::Job job = queue.front();
      queue.pop_front();
      pending_.fetch_sub(1, std::memory_order_relaxed);
      if (searching) {
        searching = false;
        --searching_;
      }
      // Jobs are left and nobody looks for them: wake a worker for them.
      const bool wake = hasWork() && searching_ == 0 && claimSleeper();
      lock.unlock();
      if (wake) ready_.notify_one();
      tCurrentTask = job.task;
      job.coroutine.resume();
      tCurrentTask = nullptr;
      lockSpinningFirst(lock);
      continue;
    }
    if (stopping_) {
      if (searching) --searching_;
      return;  // nothing is left to run
    }
    if (searching || searching_ < kMaxSpinningWorkers) {
      // Look for work a short while before sleeping (a few workers at a time, or the one just
      // woken), so that a job arriving soon after the last one costs no wake-up.
      if (!searching) {
        searching = true;
        ++searching_;
      }
      const auto deadline = std::chrono::steady_clock::now() + kSpinTime;
      bool sawWork = false;
      do {
        lock.unlock();
        sawWork = spinForWork(deadline);
        lock.lock();
        // Another worker may have taken the job that ended the spin: look on until the deadline.
      } while (sawWork && !hasWork() && !stopping_);
      if (hasWork()) continue;
      searching = false;
      --searching_;
      if (stopping_) continue;
    }
    ++sleeping_;
    ready_.wait(lock, [&] { return stopping_ || wakes_ != 0; });
    --sleeping_;
    if (wakes_ != 0) {
      --wakes_;
      searching = true;  // counted in searching_ by whoever woke it
    }
  }
}

}  // namespace platform::tasks
