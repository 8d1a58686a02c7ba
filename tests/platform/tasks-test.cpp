/*
 * Exercises a task runtime: a worker pool with priority-ordered ready queues, task handles that
 * can be awaited, cancelled or dropped, lazily started Async coroutines, a SerialExecutor that
 * admits one job at a time, and threads that join the pool through Runtime::Participation and run
 * their own queued jobs with runOwnJobs. Many tests fix the order of events by giving the runtime
 * one worker and occupying it with holdWorker until every job of interest is queued, then opening
 * the release gate and reading the Journal. Gates replace sleeps wherever a test must know that a
 * body has reached a point.
 */
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "gtest/gtest.h"
#include "platform/tasks/serial_executor.h"
#include "platform/tasks/task.h"
#include "support/gate.h"

namespace platform::tasks {
namespace {

using testing_support::CountdownLatch;
using testing_support::Gate;

// Records the order in which bodies ran.
class Journal {
 public:
  // Takes the lock because bodies append from worker threads while other bodies, or the test
  // thread, may be touching the vector.
  void add(int entry) {
    std::lock_guard lock(mutex_);
    entries_.push_back(entry);
  }
  // Returns a copy made under the lock, so the caller can compare it even while bodies may still
  // be adding entries.
  std::vector<int> entries() {
    std::lock_guard lock(mutex_);
    return entries_;
  }

 private:
  std::mutex mutex_;
  std::vector<int> entries_;
};

// Holds the runtime's only worker until released, so that jobs pile up in the ready queues.
Task holdWorker(Runtime& runtime, Gate& started, Gate& release) {
  // The body captures both gates by reference, so the caller must keep them alive until the task
  // ends. The caller must also wait on `started` before queuing other jobs, so that the worker is
  // known to be busy.
  return startTask(runtime, Priority::userInitiated, [&]() -> Async<void> {
    started.open();
    release.wait();
    co_return;
  });
}

// With one worker held, tasks 0 and 2 are utility and tasks 1 and 3 are user-initiated. After
// release, both user-initiated jobs run first, in the order they were started, and then the
// utility jobs run: 1, 3, 0, 2. This shows FIFO order within one priority.
TEST(RuntimeTest, HigherPriorityRunsFirstWhenBothAreReady) {
  Runtime runtime(RuntimeOptions{.workers = 1});
  Gate started, release;
  Task holder = holdWorker(runtime, started, release);
  ASSERT_TRUE(started.wait());

  Journal journal;
  std::vector<Task> tasks;
  for (int i = 0; i < 4; ++i) {
    const Priority priority = i % 2 == 0 ? Priority::utility : Priority::userInitiated;
    tasks.push_back(startTask(runtime, priority, [&journal, i]() -> Async<void> {
      journal.add(i);
      co_return;
    }));
  }
  // All four are queued before the worker frees up, so they are ready together and only priority
  // and arrival decide the order.
  release.open();
  for (auto& task : tasks) task.wait();
  EXPECT_EQ(journal.entries(), (std::vector<int>{1, 3, 0, 2}));
}

TEST(RuntimeTest, DefaultWorkerCountIsAtLeastTwo) {
  Runtime runtime;
  EXPECT_GE(runtime.workerCount(), 2u);
}

// The starter holds `lock` while calling startTask, and the body needs the same lock. If startTask
// ran the body inline, the body would block on its own caller's lock and would see startReturned
// still false. The 200 rounds on four workers give a race many chances to appear.
TEST(StartTaskTest, OnlyEnqueuesEvenUnderALockTheBodyTakes) {
  Runtime runtime(RuntimeOptions{.workers = 4});
  for (int round = 0; round < 200; ++round) {
    std::mutex lock;
    bool startReturned = false;
    std::thread::id bodyThread;
    // The immediately invoked lambda confines the lock_guard, so `lock` is released when the
    // handle is returned and the body can proceed.
    Task task = [&] {
      std::lock_guard hold(lock);
      Task started = startTask(runtime, Priority::userInitiated, [&]() -> Async<void> {
        std::lock_guard inner(lock);
        EXPECT_TRUE(startReturned);
        bodyThread = std::this_thread::get_id();
        co_return;
      });
      // Set while the lock is still held, so the body, which must take the lock first, can only
      // observe true.
      startReturned = true;
      return started;
    }();
    task.wait();
    EXPECT_NE(bodyThread, std::this_thread::get_id());
  }
}

// One worker runs `outer`. The inner task is user-initiated, yet it is only queued, so 1 is logged
// before 2. The co_await suspends `outer`, which frees the sole worker to run inner, and then 3
// follows.
TEST(StartTaskTest, FromInsideATaskTheBodyRunsAfterTheStarterMovesOn) {
  Runtime runtime(RuntimeOptions{.workers = 1});
  Journal journal;
  Task outer = startTask(runtime, Priority::utility, [&]() -> Async<void> {
    Task inner = startTask(runtime, Priority::userInitiated, [&]() -> Async<void> {
      journal.add(2);
      co_return;
    });
    journal.add(1);
    co_await inner;
    journal.add(3);
  });
  outer.wait();
  EXPECT_EQ(journal.entries(), (std::vector<int>{1, 2, 3}));
}

// Cancelling does not stop the body. It only sets a flag that the body reads through
// isCurrentTaskCancelled, and the body still runs to its end.
TEST(TaskTest, CancellationIsARequestTheBodyMayRead) {
  Runtime runtime(RuntimeOptions{.workers = 2});
  Gate started, release;
  std::atomic<bool> sawCancelled{false};
  std::atomic<bool> ranToEnd{false};
  Task task = startTask(runtime, Priority::utility, [&]() -> Async<void> {
    EXPECT_FALSE(isCurrentTaskCancelled());
    started.open();
    release.wait();
    sawCancelled = isCurrentTaskCancelled();
    ranToEnd = true;
    co_return;
  });
  ASSERT_TRUE(started.wait());
  // Issued only after `started` opens, so the body is known to be mid-run and has already seen
  // false once.
  task.cancel();
  EXPECT_TRUE(task.isCancelled());
  release.open();
  task.wait();
  EXPECT_TRUE(sawCancelled);
  EXPECT_TRUE(ranToEnd);
  EXPECT_FALSE(isCurrentTaskCancelled());  // outside any task
}

// sawCancelled starts true, so the test passes only if the body really runs and writes false.
TEST(TaskTest, DroppingTheHandleNeitherStopsNorCancels) {
  Runtime runtime(RuntimeOptions{.workers = 2});
  Gate release, finished;
  std::atomic<bool> sawCancelled{true};
  // The returned handle is a temporary destroyed at the end of this statement, before `release`
  // opens, yet the body still runs uncancelled.
  startTask(runtime, Priority::utility, [&]() -> Async<void> {
    release.wait();
    sawCancelled = isCurrentTaskCancelled();
    finished.open();
    co_return;
  });
  release.open();
  ASSERT_TRUE(finished.wait());
  EXPECT_FALSE(sawCancelled);
}

// `awaited` blocks one of three workers until release, so most of the 50 waiters are likely to
// suspend on it. The test counts only resumptions that find it already finished.
TEST(TaskTest, ManyWaitersAllResumeOnceItFinishes) {
  Runtime runtime(RuntimeOptions{.workers = 3});
  Gate release;
  Task awaited = startTask(runtime, Priority::utility, [&]() -> Async<void> {
    release.wait();
    co_return;
  });
  constexpr int kWaiters = 50;
  std::atomic<int> resumedAfterFinish{0};
  std::vector<Task> waiters;
  for (int i = 0; i < kWaiters; ++i) {
    waiters.push_back(startTask(runtime, Priority::utility, [&]() -> Async<void> {
      co_await awaited;
      if (awaited.isFinished()) ++resumedAfterFinish;
    }));
  }
  release.open();
  for (auto& waiter : waiters) waiter.wait();
  EXPECT_EQ(resumedAfterFinish, kWaiters);
}

// The 100000 awaits of an already finished task must each complete without suspending. Suspending
// would risk moving to another thread, or growing the stack if each resume happened inline.
TEST(TaskTest, AwaitingAFinishedTaskDoesNotSuspend) {
  Runtime runtime(RuntimeOptions{.workers = 2});
  Task done = startTask(runtime, Priority::utility, []() -> Async<void> { co_return; });
  done.wait();
  bool sameThread = false;
  Task awaiter = startTask(runtime, Priority::utility, [&]() -> Async<void> {
    const auto before = std::this_thread::get_id();
    // Awaited many times over: no suspension, so neither a hop nor stack growth.
    for (int i = 0; i < 100000; ++i) co_await done;
    sameThread = before == std::this_thread::get_id();
  });
  awaiter.wait();
  EXPECT_TRUE(sameThread);
}

// A single worker gets through a three-level await tree. This works only because co_await suspends
// instead of blocking the thread, which leaves the worker free for the 1000 queued leaves.
TEST(TaskTest, OneWorkerCompletesNestedAwaitsOfAThousandTasks) {
  Runtime runtime(RuntimeOptions{.workers = 1});
  std::atomic<int> leaves{0};
  Task top = startTask(runtime, Priority::userInitiated, [&]() -> Async<void> {
    Task middle = startTask(runtime, Priority::utility, [&]() -> Async<void> {
      std::vector<Task> children;
      for (int i = 0; i < 1000; ++i) {
        children.push_back(startTask(runtime, Priority::utility, [&]() -> Async<void> {
          ++leaves;
          co_return;
        }));
      }
      // Each child either has already finished, so the await passes straight through, or the await
      // suspends `middle` until the child completes.
      for (auto& child : children) co_await child;
    });
    co_await middle;
  });
  top.wait();
  EXPECT_EQ(leaves, 1000);
}

// If `awaited` has not run when the holder releases the worker, the waiter suspends on it.
// `awaited` then completes, and the waiter's continuation is queued at user-initiated priority,
// ahead of the earlier-queued utility `other`. If `awaited` has already finished, the waiter
// simply continues. Either way, 1 is logged before 2.
TEST(TaskTest, ContinuationAfterAwaitRunsAtTheWaitersPriority) {
  Runtime runtime(RuntimeOptions{.workers = 1});
  Gate awaitedRelease;
  Task awaited = startTask(runtime, Priority::utility, []() -> Async<void> { co_return; });
  Journal journal;
  Gate started, release;
  // The waiter (user-initiated) and a utility task become ready together; the waiter must win.
  Task holder = holdWorker(runtime, started, release);
  ASSERT_TRUE(started.wait());
  Task waiter = startTask(runtime, Priority::userInitiated, [&]() -> Async<void> {
    co_await awaited;
    journal.add(1);
  });
  Task other = startTask(runtime, Priority::utility, [&]() -> Async<void> {
    journal.add(2);
    co_return;
  });
  release.open();
  waiter.wait();
  other.wait();
  EXPECT_EQ(journal.entries(), (std::vector<int>{1, 2}));
}

Async<int> answer(int value) {
  co_return value;
}

// Nested Asyncs are awaited in turn: 20 + 22 gives 42.
Async<int> sumThroughNestedAsyncs() {
  int a = co_await answer(20);
  int b = co_await answer(22);
  co_return a + b;
}

// The exception is raised after a co_await, so it must travel out of a frame that may have been
// resumed, into the awaiter's catch.
Async<void> throwAfterSuspending(Task& awaited) {
  co_await awaited;
  throw std::runtime_error("from inside");
}

TEST(AsyncTest, ValuesAndExceptionsTravelToTheAwaiter) {
  Runtime runtime(RuntimeOptions{.workers = 2});
  Task awaited = startTask(runtime, Priority::utility, []() -> Async<void> { co_return; });
  int sum = 0;
  std::string caught;
  Task task = startTask(runtime, Priority::utility, [&]() -> Async<void> {
    sum = co_await sumThroughNestedAsyncs();
    try {
      co_await throwAfterSuspending(awaited);
    } catch (const std::runtime_error& e) {
      caught = e.what();
    }
  });
  task.wait();
  EXPECT_EQ(sum, 42);
  EXPECT_EQ(caught, "from inside");
}

// Creating an Async does not start its body. Destroying it unawaited discards the body without
// ever running it.
TEST(AsyncTest, AnAsyncNeverAwaitedNeverRuns) {
  bool ran = false;
  auto body = [&]() -> Async<void> {
    ran = true;
    co_return;
  };
  { Async<void> unused = body(); }
  EXPECT_FALSE(ran);
}

class SerialExecutorTest : public ::testing::Test {
 protected:
  Runtime runtime{RuntimeOptions{.workers = 4}};
};

// 64 tasks on four workers all push jobs through one executor. `inside` counts jobs currently in
// the executor, and `mostInside` keeps the peak, so a peak of 1 shows that the executor stays
// closed across the co_await inside each job.
TEST_F(SerialExecutorTest, NeverRunsTwoJobsAtOnceAcrossSuspensions) {
  SerialExecutor executor(runtime);
  std::atomic<int> inside{0};
  std::atomic<int> mostInside{0};
  Journal order;
  Task ticker = startTask(runtime, Priority::utility, []() -> Async<void> { co_return; });
  auto job = [&](int index) -> Async<void> {
    const int now = ++inside;
    if (now > mostInside) mostInside = now;
    order.add(index);
    co_await ticker;  // a suspension point inside the executor
    // Widens the window in which a second job could slip in before `inside` is decremented.
    std::this_thread::yield();
    --inside;
  };
  std::vector<Task> tasks;
  for (int i = 0; i < 64; ++i) {
    tasks.push_back(startTask(runtime, Priority::utility,
                              [&, i]() -> Async<void> { co_await executor.run(job(i)); }));
  }
  for (auto& task : tasks) task.wait();
  EXPECT_EQ(mostInside, 1);
  EXPECT_EQ(order.entries().size(), 64u);
}

TEST(SerialExecutorOrderTest, QueuedJobsRunInArrivalOrder) {
  // One worker, held until every task below is ready, so that they run in start order: the
  // first enters the executor and suspends inside it until `late` has run; the others queue.
  Runtime runtime(RuntimeOptions{.workers = 1});
  SerialExecutor executor(runtime);
  Gate started, release;
  Task holder = holdWorker(runtime, started, release);
  ASSERT_TRUE(started.wait());

  Journal journal;
  // Assigned only after all the jobs are queued but before release, so `first` dereferences it
  // only once it holds a task.
  std::optional<Task> late;
  auto first = [&]() -> Async<void> {
    co_await *late;
    journal.add(0);
  };
  auto record = [&](int i) -> Async<void> {
    journal.add(i);
    co_return;
  };
  std::vector<Task> tasks;
  tasks.push_back(startTask(runtime, Priority::utility,
                            [&]() -> Async<void> { co_await executor.run(first()); }));
  for (int i = 1; i <= 5; ++i) {
    tasks.push_back(startTask(runtime, Priority::utility,
                              [&, i]() -> Async<void> { co_await executor.run(record(i)); }));
  }
  // This task is queued behind the five `record` jobs, so `first` stays suspended inside the
  // executor while they arrive and queue.
  late = startTask(runtime, Priority::utility, []() -> Async<void> { co_return; });
  release.open();
  for (auto& task : tasks) task.wait();
  // Although 0 is logged last in time of queuing, it comes first: `first` holds the executor while
  // suspended, and the five queued jobs follow in arrival order.
  EXPECT_EQ(journal.entries(), (std::vector<int>{0, 1, 2, 3, 4, 5}));
}

// `failing` throws before any suspension. The exception reaches the awaiter through run, and the
// next run on the same executor still gets in and returns 7.
TEST_F(SerialExecutorTest, ErrorsLeaveTheExecutorFree) {
  SerialExecutor executor(runtime);
  auto failing = []() -> Async<void> {
    throw std::runtime_error("job failed");
    co_return;
  };
  auto fine = []() -> Async<int> { co_return 7; };
  std::string caught;
  int value = 0;
  Task task = startTask(runtime, Priority::utility, [&]() -> Async<void> {
    try {
      co_await executor.run(failing());
    } catch (const std::runtime_error& e) {
      caught = e.what();
    }
    value = co_await executor.run(fine());
  });
  task.wait();
  EXPECT_EQ(caught, "job failed");
  EXPECT_EQ(value, 7);
}

// `blocker` blocks a worker thread, rather than suspending, while it holds `busy`. A job on `idle`
// must still run on one of the other three workers.
TEST_F(SerialExecutorTest, ExecutorsDoNotWaitForEachOther) {
  SerialExecutor busy(runtime), idle(runtime);
  Gate started, release;
  auto blocker = [&]() -> Async<void> {
    started.open();
    release.wait();
    co_return;
  };
  Task holder =
      startTask(runtime, Priority::utility, [&]() -> Async<void> { co_await busy.run(blocker()); });
  ASSERT_TRUE(started.wait());
  Gate idleDone;
  auto quick = [&]() -> Async<void> {
    idleDone.open();
    co_return;
  };
  Task other =
      startTask(runtime, Priority::utility, [&]() -> Async<void> { co_await idle.run(quick()); });
  EXPECT_TRUE(idleDone.wait());
  release.open();
  holder.wait();
  other.wait();
}

// Once run returns, the caller continues on a pool worker with the executor already released. A
// second job can then enter and finish while the first task is still inside its own body.
TEST_F(SerialExecutorTest, TheAwaiterContinuesOnThePoolOutsideTheExecutor) {
  SerialExecutor executor(runtime);
  Gate callerContinued, secondJobRan;
  auto nothing = []() -> Async<void> { co_return; };
  auto second = [&]() -> Async<void> {
    secondJobRan.open();
    co_return;
  };
  Task first = startTask(runtime, Priority::utility, [&]() -> Async<void> {
    co_await executor.run(nothing());
    EXPECT_TRUE(runtime.isWorkerThread());
    // Still running here, yet the executor is free: another job gets in.
    Task next = startTask(runtime, Priority::utility,
                          [&]() -> Async<void> { co_await executor.run(second()); });
    // Blocks this worker. The other workers remain to run `next` and its job.
    EXPECT_TRUE(secondJobRan.wait());
    co_await next;
  });
  first.wait();
  EXPECT_TRUE(secondJobRan.isOpen());
}

// Runs `body` on a thread of its own that takes part in `runtime`'s pool, and joins it.
template <class Body>
void onParticipant(Runtime& runtime, Body body) {
  // The thread captures `body` and `runtime` by reference, which is valid only because the thread
  // is joined before this function returns.
  std::thread thread([&] {
    // Covers the whole of `body`. When it goes out of scope the thread stops taking part, and any
    // jobs left in its queue then run on workers, as a later test checks.
    const Runtime::Participation participation(runtime);
    body();
  });
  thread.join();
}

// With an hour-long watch interval, the workers leave this thread's queue alone, so only
// runOwnJobs runs its jobs. That call runs the user-initiated job (0) before the utility one (1),
// then the job that utility starts (2) in the same round. The utility job also enters the free
// executor without leaving the thread.
TEST(ParticipationTest, TheThreadRunsTheJobsItStartsWhenItAsksUserInitiatedFirst) {
  // No worker looks at the thread's queue while the test runs.
  Runtime runtime(RuntimeOptions{.workers = 2, .participantWatchInterval = std::chrono::hours(1)});
  SerialExecutor executor(runtime);
  Journal journal;
  onParticipant(runtime, [&] {
    const auto self = std::this_thread::get_id();
    std::optional<Task> started;
    Task utility = startTask(runtime, Priority::utility, [&]() -> Async<void> {
      journal.add(1);
      EXPECT_EQ(std::this_thread::get_id(), self);
      // What a job starts runs in the same round, and a free executor is entered here.
      started = startTask(runtime, Priority::utility, [&]() -> Async<void> {
        journal.add(2);
        co_return;
      });
      // The result of entering is kept to the end of the body. The thread check after it shows
      // that entering a free executor did not move the job.
      const auto hold = co_await executor.enter();
      EXPECT_EQ(std::this_thread::get_id(), self);
    });
    Task userInitiated = startTask(runtime, Priority::userInitiated, [&]() -> Async<void> {
      journal.add(0);
      co_return;
    });
    EXPECT_TRUE(journal.entries().empty());  // starting only enqueued them

    // True because jobs were run. The second call below returns false because the queue is empty
    // by then.
    EXPECT_TRUE(runtime.runOwnJobs());
    EXPECT_EQ(journal.entries(), (std::vector<int>{0, 1, 2}));
    EXPECT_TRUE(utility.isFinished());
    EXPECT_TRUE(userInitiated.isFinished());
    ASSERT_TRUE(started.has_value());
    EXPECT_TRUE(started->isFinished());
    EXPECT_FALSE(runtime.runOwnJobs());
  });
}

// With the default watch interval, this thread blocks on `ran` without running its own jobs, so a
// worker must take the job from its queue.
TEST(ParticipationTest, AJobBehindAThreadThatIsHeldUpRunsOnAWorker) {
  Runtime runtime(RuntimeOptions{.workers = 2});
  onParticipant(runtime, [&] {
    Gate ran;
    std::thread::id ranOn;
    Task task = startTask(runtime, Priority::userInitiated, [&]() -> Async<void> {
      ranOn = std::this_thread::get_id();
      ran.open();
      co_return;
    });
    // Waiting for its own job without running it would never end if only this thread ran it.
    ASSERT_TRUE(ran.wait());
    task.wait();
    EXPECT_NE(ranOn, std::this_thread::get_id());
    EXPECT_FALSE(runtime.runOwnJobs());
  });
}

TEST(ParticipationTest, AfterAQuietSpellAJobBehindAHeldUpThreadStillRunsOnAWorker) {
  Runtime runtime(RuntimeOptions{.workers = 2});
  onParticipant(runtime, [&] {
    Task first = startTask(runtime, Priority::utility, []() -> Async<void> { co_return; });
    // The participant runs its first job itself.
    EXPECT_TRUE(runtime.runOwnJobs());
    first.wait();
    // Long enough for the workers to stop looking at this thread's queue, which is empty.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    Gate ran;
    Task second = startTask(runtime, Priority::utility, [&]() -> Async<void> {
      ran.open();
      co_return;
    });
    EXPECT_TRUE(ran.wait());
    second.wait();
  });
}

// The participant queues a job and ends its participation without running it. Only a worker can
// then run it, on a thread other than the participant.
TEST(ParticipationTest, EndingThePartHandsTheJobsLeftToTheWorkers) {
  Runtime runtime(RuntimeOptions{.workers = 2, .participantWatchInterval = std::chrono::hours(1)});
  Gate ran;
  std::optional<Task> task;
  std::thread::id participant;
  std::thread::id ranOn;
  onParticipant(runtime, [&] {
    participant = std::this_thread::get_id();
    task = startTask(runtime, Priority::utility, [&]() -> Async<void> {
      ranOn = std::this_thread::get_id();
      ran.open();
      co_return;
    });
  });
  ASSERT_TRUE(ran.wait());
  task->wait();
  EXPECT_NE(ranOn, participant);
}

// The single worker is held, with a user-initiated job queued behind it. The participant's utility
// job goes to the workers' queue instead of its own, so runOwnJobs finds nothing, and after
// release the worker runs 0 before 1.
TEST(ParticipationTest, AUtilityJobGoesToTheWorkersWhileAUserInitiatedOneWaitsThere) {
  Runtime runtime(RuntimeOptions{.workers = 1, .participantWatchInterval = std::chrono::hours(1)});
  Gate started, release;
  Task holder = holdWorker(runtime, started, release);
  ASSERT_TRUE(started.wait());
  Journal journal;
  Task waiting = startTask(runtime, Priority::userInitiated, [&]() -> Async<void> {
    journal.add(0);
    co_return;
  });
  std::optional<Task> utility;
  onParticipant(runtime, [&] {
    utility = startTask(runtime, Priority::utility, [&]() -> Async<void> {
      journal.add(1);
      co_return;
    });
    EXPECT_FALSE(runtime.runOwnJobs());  // handed on, not run here
  });
  release.open();
  utility->wait();
  waiting.wait();
  EXPECT_EQ(journal.entries(), (std::vector<int>{0, 1}));
}

}  // namespace
}  // namespace platform::tasks
