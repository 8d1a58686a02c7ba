#include "platform/tasks/runtime.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "platform/tasks/task.h"

namespace platform::tasks {

namespace {

// The runtime whose worker the calling thread is, and the task it currently runs for.
thread_local const Runtime* tCurrentRuntime = nullptr;
thread_local detail::TaskState* tCurrentTask = nullptr;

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
  {
    std::lock_guard lock(mutex_);
    queue.push_back(job);
    pending_.fetch_add(1, std::memory_order_relaxed);
  }
  // A spinning worker takes the job without being woken. It stops spinning before it looks at
  // the queues under the lock for the last time, so either it sees this job there or this
  // thread sees that it no longer spins.
  if (!spinning_.load(std::memory_order_seq_cst)) ready_.notify_one();
}

bool Runtime::spinForWork() {
  // Long enough to bridge the gap between the calls of a busy host, short enough that an idle
  // runtime soon sleeps.
  constexpr auto kSpinTime = std::chrono::microseconds(50);
  const auto deadline = std::chrono::steady_clock::now() + kSpinTime;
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
  std::unique_lock lock(mutex_);
  for (;;) {
    const auto hasWork = [&] { return !userInitiated_.empty() || !utility_.empty(); };
    if (!hasWork() && !stopping_ && !spinning_.exchange(true, std::memory_order_seq_cst)) {
      // One idle worker at a time spins briefly before it sleeps, so that a job arriving soon
      // after the last one costs no wake-up.
      lock.unlock();
      spinForWork();
      spinning_.store(false, std::memory_order_seq_cst);
      lock.lock();
    }
    ready_.wait(lock, [&] { return stopping_ || hasWork(); });
    auto& queue = !userInitiated_.empty() ? userInitiated_ : utility_;
    if (queue.empty()) return;  // stopping, and nothing is left to run
    detail::Job job = queue.front();
    queue.pop_front();
    pending_.fetch_sub(1, std::memory_order_relaxed);
    // Jobs may have piled up while no one was woken for them (a spinner was about): make sure
    // another worker comes to help.
    const bool more = hasWork();
    lock.unlock();
    if (more) ready_.notify_one();
    tCurrentTask = job.task;
    job.coroutine.resume();
    tCurrentTask = nullptr;
    lock.lock();
  }
}

}  // namespace platform::tasks
