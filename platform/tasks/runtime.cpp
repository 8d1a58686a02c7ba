#include "platform/tasks/runtime.h"

#include <algorithm>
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
  }
  ready_.notify_one();
}

void Runtime::work() {
  tCurrentRuntime = this;
  std::unique_lock lock(mutex_);
  for (;;) {
    ready_.wait(lock, [&] { return stopping_ || !userInitiated_.empty() || !utility_.empty(); });
    auto& queue = !userInitiated_.empty() ? userInitiated_ : utility_;
    if (queue.empty()) return;  // stopping, and nothing is left to run
    detail::Job job = queue.front();
    queue.pop_front();
    lock.unlock();
    tCurrentTask = job.task;
    job.coroutine.resume();
    tCurrentTask = nullptr;
    lock.lock();
  }
}

}  // namespace platform::tasks
