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

// The runtime whose worker the calling thread is (or in whose pool it takes part), the task it
// currently runs for, and a participant's own queue.
thread_local const Runtime* tCurrentRuntime = nullptr;
thread_local detail::TaskState* tCurrentTask = nullptr;
thread_local detail::OwnQueue* tOwnQueue = nullptr;

// Idle workers that look for work before they sleep. Two, not one: while one of them has just
// taken a job, the other still catches the next without a wake-up, which is what a stream of
// calls from one connection needs (one at a time, the connection's I/O thread woke a sleeping
// worker for much of its calls). More would keep more processors busy after every burst.
constexpr unsigned kMaxSpinningWorkers = 2;
// How long an idle worker looks for work before it sleeps. Long enough to bridge the gap between
// the calls of a busy host (a round trip through a socket takes tens of microseconds), short
// enough that an idle runtime soon sleeps.
constexpr auto kSpinTime = std::chrono::microseconds(200);
// After how many checks that found the participants' queues all empty the watching worker
// stops watching.
constexpr unsigned kIdleWatchesBeforeStop = 50;

bool isUserInitiated(const detail::Job& job) {
  return job.task != nullptr && job.task->priority == Priority::userInitiated;
}

unsigned resolveWorkerCount(unsigned requested) {
  if (requested != 0) return requested;
  return std::max(2u, std::thread::hardware_concurrency());
}

}  // namespace

namespace detail {
TaskState* currentTask() noexcept {
  return tCurrentTask;
}

// A participant's own queue. The participant adds and takes jobs; the watching worker may take
// them all.
struct OwnQueue {
  explicit OwnQueue(const Runtime& r) : runtime(r) {}
  const Runtime& runtime;
  std::mutex mutex;
  std::deque<Job> userInitiated;  // under mutex
  std::deque<Job> utility;        // under mutex
  // Jobs queued, read by the watcher and the owner without the lock.
  std::atomic<std::size_t> size{0};
  // Counts the jobs the owner has taken: a watcher that sees it unchanged over an interval
  // with jobs queued knows the owner is held up.
  std::atomic<std::uint64_t> progress{0};
  // The watcher's last reading, under the runtime's mutex_: the count, and whether jobs were
  // queued.
  std::uint64_t seenProgress = 0;
  bool seenQueued = false;
};
}  // namespace detail

Runtime::Runtime(RuntimeOptions options) : watchInterval_(options.participantWatchInterval) {
  const unsigned count = resolveWorkerCount(options.workers);
  workers_.reserve(count);
  for (unsigned i = 0; i < count; ++i) workers_.emplace_back([this] { work(); });
}

Runtime::~Runtime() {
  if (isWorkerThread() || !ownQueues_.empty()) {
    // Joining its own thread would never return.
    std::fputs(
        "platform::tasks::Runtime destroyed on one of its own threads, or with threads "
        "still taking part\n",
        stderr);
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
  if (tOwnQueue != nullptr && &tOwnQueue->runtime == this) return enqueueOwn(*tOwnQueue, job);
  // The lock is held only for a few queue operations: spinning for it keeps the scheduling
  // thread (often a connection's I/O thread) from sleeping on it.
  std::unique_lock lock(mutex_, std::defer_lock);
  lockSpinningFirst(lock);
  enqueueShared(job, lock);
}

void Runtime::enqueueShared(detail::Job job, std::unique_lock<std::mutex>& lock) {
  const bool user = isUserInitiated(job);
  (user ? userInitiated_ : utility_).push_back(job);
  pending_.fetch_add(1, std::memory_order_relaxed);
  if (user) userInitiatedPending_.fetch_add(1, std::memory_order_relaxed);
  // A worker that is already looking for work takes this job; only when none is looking is
  // a sleeping one woken. So a burst of jobs wakes workers one after another, each woken one
  // waking the next once it has found its job, instead of waking them all from here.
  const bool wake = searching_ == 0 && claimSleeper();
  lock.unlock();
  if (wake) ready_.notify_one();
}

void Runtime::enqueueOwn(detail::OwnQueue& queue, detail::Job job) {
  {
    std::lock_guard lock(queue.mutex);
    (isUserInitiated(job) ? queue.userInitiated : queue.utility).push_back(job);
    // Sequentially consistent, as the watcher's last look before it stops: either it sees this
    // job, or this thread sees that nobody watches and asks for a watcher.
    queue.size.fetch_add(1);
  }
  if (watchWanted_.load()) return;
  bool wake = false;
  {
    std::unique_lock lock(mutex_, std::defer_lock);
    lockSpinningFirst(lock);
    if (!watchWanted_.load(std::memory_order_relaxed)) {
      watchWanted_.store(true);
      idleWatches_ = 0;
      // A sleeping worker wakes to become the watcher; if none sleeps, the next to sleep does.
      wake = !watcherActive_ && claimSleeper();
    }
  }
  if (wake) ready_.notify_one();
}

Runtime::Participation::Participation(Runtime& runtime)
    : runtime_(runtime), queue_(std::make_unique<detail::OwnQueue>(runtime)) {
  if (tCurrentRuntime != nullptr) {
    std::fputs("platform::tasks::Runtime::Participation made on a thread that takes part already\n",
               stderr);
    std::abort();
  }
  tCurrentRuntime = &runtime;
  tOwnQueue = queue_.get();
  std::lock_guard lock(runtime.mutex_);
  runtime.ownQueues_.push_back(queue_.get());
}

Runtime::Participation::~Participation() {
  tOwnQueue = nullptr;
  tCurrentRuntime = nullptr;
  std::unique_lock lock(runtime_.mutex_);
  std::erase(runtime_.ownQueues_, queue_.get());
  const bool wake =
      runtime_.takeOwnJobs(*queue_) != 0 && runtime_.searching_ == 0 && runtime_.claimSleeper();
  lock.unlock();
  if (wake) runtime_.ready_.notify_one();
}

std::size_t Runtime::takeOwnJobs(detail::OwnQueue& queue) {
  std::lock_guard lock(queue.mutex);
  const std::size_t user = queue.userInitiated.size();
  const std::size_t count = user + queue.utility.size();
  userInitiated_.insert(userInitiated_.end(), queue.userInitiated.begin(),
                        queue.userInitiated.end());
  utility_.insert(utility_.end(), queue.utility.begin(), queue.utility.end());
  queue.userInitiated.clear();
  queue.utility.clear();
  queue.size.store(0);
  pending_.fetch_add(count, std::memory_order_relaxed);
  userInitiatedPending_.fetch_add(user, std::memory_order_relaxed);
  return count;
}

bool Runtime::runOwnJobs() {
  detail::OwnQueue* const queue = tOwnQueue;
  if (queue == nullptr || &queue->runtime != this) return false;
  bool ran = false;
  // Only this thread adds to the queue: once it reads empty, it is.
  while (queue->size.load(std::memory_order_relaxed) != 0) {
    detail::Job job;
    bool toWorkers = false;
    {
      std::lock_guard lock(queue->mutex);
      if (!queue->userInitiated.empty()) {
        job = queue->userInitiated.front();
        queue->userInitiated.pop_front();
      } else if (!queue->utility.empty()) {
        job = queue->utility.front();
        queue->utility.pop_front();
        toWorkers = userInitiatedPending_.load(std::memory_order_relaxed) != 0;
      } else {
        break;  // the watcher took them
      }
      queue->size.fetch_sub(1, std::memory_order_relaxed);
    }
    queue->progress.store(queue->progress.load(std::memory_order_relaxed) + 1,
                          std::memory_order_release);
    if (toWorkers) {
      // Behind the user-initiated jobs that wait for the workers.
      std::unique_lock lock(mutex_, std::defer_lock);
      lockSpinningFirst(lock);
      enqueueShared(job, lock);
      continue;
    }
    ran = true;
    tCurrentTask = job.task;
    job.coroutine.resume();
    tCurrentTask = nullptr;
  }
  return ran;
}

void Runtime::watchOwnQueues() {
  bool queued = false;
  for (detail::OwnQueue* queue : ownQueues_) {
    // Held up: jobs were queued at the last check already, and the owner has taken none since.
    const std::uint64_t progress = queue->progress.load(std::memory_order_acquire);
    const bool heldUp = queue->seenQueued && progress == queue->seenProgress;
    queue->seenProgress = progress;
    queue->seenQueued = queue->size.load() != 0;
    if (!queue->seenQueued) continue;
    if (heldUp) {
      takeOwnJobs(*queue);
      queue->seenQueued = false;
    } else {
      queued = true;
    }
  }
  if (queued) {
    idleWatches_ = 0;
    return;
  }
  if (++idleWatches_ < kIdleWatchesBeforeStop) return;
  watchWanted_.store(false);
  // A participant that queued a job just now, having seen a watcher wanted, asks for none:
  // look once more after the store.
  for (detail::OwnQueue* queue : ownQueues_) {
    if (queue->size.load() != 0) {
      watchWanted_.store(true);
      idleWatches_ = 0;
      return;
    }
  }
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
  bool watched = false;    // this worker has just checked the participants' queues
  for (;;) {
    const auto hasWork = [&] { return !userInitiated_.empty() || !utility_.empty(); };
    if (hasWork()) {
      const bool user = !userInitiated_.empty();
      auto& queue = user ? userInitiated_ : utility_;
      detail::Job job = queue.front();
      queue.pop_front();
      pending_.fetch_sub(1, std::memory_order_relaxed);
      if (user) userInitiatedPending_.fetch_sub(1, std::memory_order_relaxed);
      if (searching) {
        searching = false;
        --searching_;
      }
      // Jobs are left and nobody looks for them: wake a worker for them.
      const bool wake = hasWork() && searching_ == 0 && claimSleeper();
      lock.unlock();
      if (wake) ready_.notify_one();
      watched = false;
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
    if (searching || (searching_ < kMaxSpinningWorkers && !watched)) {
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
    watched = false;
    const bool watch = watchWanted_.load(std::memory_order_relaxed) && !watcherActive_;
    if (watch) watcherActive_ = true;
    ++sleeping_;
    const auto woken = [&] { return stopping_ || wakes_ != 0; };
    if (watch) {
      ready_.wait_for(lock, watchInterval_, woken);
    } else {
      ready_.wait(lock, woken);
    }
    --sleeping_;
    if (watch) watcherActive_ = false;
    if (wakes_ != 0) {
      --wakes_;
      searching = true;  // counted in searching_ by whoever woke it
    } else if (watch && !stopping_) {
      watchOwnQueues();
      // Straight back to sleep unless the check found work: no search after every check.
      watched = true;
    }
  }
}

}  // namespace platform::tasks
