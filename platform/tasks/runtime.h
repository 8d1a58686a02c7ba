#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <coroutine>
#include <cstddef>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/tasks/priority.h"

namespace platform::tasks {

namespace detail {
struct TaskState;

// One step of a task that is ready to run: the coroutine to resume, and the task on whose
// behalf it runs (null for work that belongs to no task).
struct Job {
  std::coroutine_handle<> coroutine;
  TaskState* task = nullptr;
};
}  // namespace detail

struct RuntimeOptions {
  // Worker threads; 0 means the hardware's count, and never fewer than 2. A runtime with one
  // worker still makes progress: awaiting never holds a worker.
  unsigned workers = 0;
};

// The shared pool of worker threads on which every task runs.
//
// Workers take ready jobs user-initiated first, then utility, each priority in order. A job runs
// until its coroutine suspends or ends; a suspended coroutine holds no worker.
//
// Thread safety: schedule() may be called from any thread. The destructor waits for every job
// already scheduled (and those they schedule) to run, then joins the workers; it must not run on
// one of its own workers, and nothing may schedule onto the runtime from outside once it runs.
class Runtime {
 public:
  explicit Runtime(RuntimeOptions options = {});
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  // The process-wide runtime. Created on first use and never destroyed, so tasks may still run
  // while the process exits.
  static Runtime& shared();

  unsigned workerCount() const noexcept { return static_cast<unsigned>(workers_.size()); }
  // Whether the calling thread is one of this runtime's workers.
  bool isWorkerThread() const noexcept;

  // Makes `job` ready; a worker will resume it. Never runs it on the calling thread.
  void schedule(detail::Job job);

 private:
  void work();
  // Spins until a job is ready (answers true) or until `deadline` (false).
  bool spinForWork(std::chrono::steady_clock::time_point deadline);
  // Picks a sleeping worker to wake (mutex_ held): answers whether there was one, counting it
  // as searching already. The caller notifies once it has let go of the lock.
  bool claimSleeper();

  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<detail::Job> userInitiated_;
  std::deque<detail::Job> utility_;
  bool stopping_ = false;
  // Jobs in the queues; read without the lock by a spinning worker.
  std::atomic<std::size_t> pending_{0};
  // Under mutex_: workers awake without a job (spinning, or woken and not yet at the queue),
  // workers asleep, and wake-ups handed out that no sleeper has taken yet.
  unsigned searching_ = 0;
  unsigned sleeping_ = 0;
  unsigned wakes_ = 0;
  std::vector<std::thread> workers_;
};

}  // namespace platform::tasks
