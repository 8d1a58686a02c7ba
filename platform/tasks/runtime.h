#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <coroutine>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/tasks/priority.h"

namespace platform::tasks {

namespace detail {
struct TaskState;
struct OwnQueue;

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
  // How often a sleeping worker looks at the queues of the threads that take part in the pool
  // while any may hold jobs: a job waits behind such a thread that makes no progress for one to
  // two of these before a worker takes it.
  std::chrono::milliseconds participantWatchInterval{1};
};

// The shared pool of worker threads on which every task runs.
//
// Workers take ready jobs user-initiated first, then utility, each priority in order. A job runs
// until its coroutine suspends or ends; a suspended coroutine holds no worker.
//
// Threads that are not workers may take part in the pool (Participation): such a thread runs
// the jobs it schedules itself, from a queue of its own, between its other work. A connection's
// I/O thread does, so that the work its calls start runs where the calls were read, with no
// hand-off to another thread. A job never depends on such a thread coming back to it: one that
// waits in the queue of a thread that makes no progress (blocked, or running one job for long)
// is handed to the workers within a few milliseconds.
//
// Thread safety: schedule() may be called from any thread. The destructor waits for every job
// already scheduled (and those they schedule) to run, then joins the workers; it must not run on
// one of its own workers, every participation must have ended before it, and nothing may
// schedule onto the runtime from outside once it runs.
class Runtime {
 public:
  explicit Runtime(RuntimeOptions options = {});
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  // The process-wide runtime. Created on first use and never destroyed, so tasks may still run
  // while the process exits.
  static Runtime& shared();

  // Makes the calling thread, which is no worker and takes part in no runtime, take part in
  // `runtime`'s pool while this lives: the jobs it schedules wait in a queue of its own, which
  // it runs with runOwnJobs(). Such a thread calls runOwnJobs() whenever it is between pieces
  // of its other work. It had better not wait for a job of its own queue: a worker takes that
  // job only once the thread has made no progress for an interval or two.
  class Participation {
   public:
    explicit Participation(Runtime& runtime);
    Participation(const Participation&) = delete;
    Participation& operator=(const Participation&) = delete;
    // Ends the part: jobs still in the thread's queue go to the workers. On the thread that
    // made it.
    ~Participation();

   private:
    Runtime& runtime_;
    std::unique_ptr<detail::OwnQueue> queue_;
  };

  unsigned workerCount() const noexcept { return static_cast<unsigned>(workers_.size()); }
  // Whether the calling thread is one of this runtime's workers, or takes part in its pool.
  bool isWorkerThread() const noexcept;

  // Makes `job` ready; a worker (or, on a thread that takes part, that thread) will resume it.
  // Never runs it before this has returned.
  void schedule(detail::Job job);

  // Runs the jobs of the calling thread's own queue, the ones they schedule included, until
  // none is left; a utility job goes to the workers instead while a user-initiated one waits
  // for them. Answers whether it ran any. Does nothing on a thread that takes no part.
  bool runOwnJobs();

 private:
  void work();
  // Queues `job` for the workers (mutex_ held as `lock`, which it gives up); wakes one if none
  // is looking for work.
  void enqueueShared(detail::Job job, std::unique_lock<std::mutex>& lock);
  // The calling participant's own queue takes `job`.
  void enqueueOwn(detail::OwnQueue& queue, detail::Job job);
  // Moves the jobs of `queue` to the workers' queues (mutex_ held); answers how many.
  std::size_t takeOwnJobs(detail::OwnQueue& queue);
  // Checks the participants' queues (mutex_ held, by the watching worker): hands the jobs of a
  // participant that has made no progress since the last check to the workers, and stops
  // watching once every queue has stayed empty a while.
  void watchOwnQueues();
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
  const std::chrono::milliseconds watchInterval_;
  // Jobs in the queues, and user-initiated ones among them; read without the lock by a
  // spinning worker and by participants.
  std::atomic<std::size_t> pending_{0};
  std::atomic<std::size_t> userInitiatedPending_{0};
  // Under mutex_: the participants' queues. While some participant's queue may hold jobs, one
  // sleeping worker wakes now and then to check on them (watchWanted_, written under mutex_,
  // read by participants without it); watcherActive_ while a worker does.
  std::vector<detail::OwnQueue*> ownQueues_;
  std::atomic<bool> watchWanted_{false};
  bool watcherActive_ = false;
  unsigned idleWatches_ = 0;
  // Under mutex_: workers awake without a job (spinning, or woken and not yet at the queue),
  // workers asleep, and wake-ups handed out that no sleeper has taken yet.
  unsigned searching_ = 0;
  unsigned sleeping_ = 0;
  unsigned wakes_ = 0;
  std::vector<std::thread> workers_;
};

}  // namespace platform::tasks
