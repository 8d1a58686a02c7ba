/*
 * Checks how the service answers prepare, enhance and shutdown requests: a body that does not
 * decode is answered at once with code 1, a body that decodes becomes a task tracked under its
 * request ID that replies later (here always with code 2), and once shutdown has begun decodable
 * requests are refused with code 4 while tracked tasks are drained. The fixture can park a job of
 * its own on the inference engine's serial executor, so that engine-bound requests stay unfinished
 * and inspectable until releaseEngine(). Tasks started directly through startTask use
 * gatedOperation, so a test decides when each one ends. Replies are captured by a ReplyRecorder
 * and checked with expectErrorReply.
 */
#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "gtest/gtest.h"
#include "platform/tasks/task.h"
#include "protocol/xpc_error_code.h"
#include "service/service-fixture.h"
#include "service/xpc_service.h"
#include "support/async_gate.h"
#include "support/gate.h"

namespace {

using platform::UUID;
using platform::tasks::Async;
using platform::tasks::Priority;
using platform::tasks::Task;
using testing_support::AsyncGate;
using testing_support::blob;
using testing_support::enhanceJSON;
using testing_support::prepareJSON;
using testing_support::RecordedReply;
using testing_support::ReplyRecorder;

// The whole localized descriptions the error replies carry; the tests pair code 2 with the first,
// code 4 with the second and code 1 with the last two, and compare the text exactly.
constexpr const char* kAppleSilicon = "QUOLEN Ostrel requires Apple silicon.";
constexpr const char* kShuttingDown = "QUOLEN Ostrel is shutting down.";
constexpr const char* kInvalidPrepare = "QUOLEN Ostrel received an invalid prepare request.";
constexpr const char* kInvalidEnhance = "QUOLEN Ostrel received an invalid enhancement request.";

// Asserts that `reply` is an error reply with `code` and `message`, and no data.
void expectErrorReply(const RecordedReply& reply, std::int64_t code, const std::string& message) {
  // ASSERT rather than EXPECT because the checks below dereference `error`; a failure returns from
  // this helper only, not from the calling test.
  ASSERT_TRUE(reply.error.has_value()) << reply.label;
  EXPECT_EQ(reply.error->domain, kQUOLENOstrelServiceBundleIdentifier) << reply.label;
  EXPECT_EQ(reply.error->code, code) << reply.label;
  // Exactly one userInfo entry, so the description checked next is all the error carries besides
  // its domain and code.
  EXPECT_EQ(reply.error->userInfo.size(), 1u) << reply.label;
  EXPECT_EQ(reply.error->localizedDescription(), message) << reply.label;
  EXPECT_FALSE(reply.hadData) << reply.label;
}

// Each test gets a fresh service and recorder. engineHeld tells the test thread that the holding
// job is running on the executor; engineRelease lets that job end.
class ServiceTest : public ::testing::Test {
 protected:
  // Holds the engine's serial executor with a job of the test's own until released, so that
  // engine calls queue behind it. No worker is blocked meanwhile.
  void holdEngine() {
    // Tests wait on engineHeld before sending requests; otherwise a request could reach the engine
    // before the hold does and finish early.
    holdTask = platform::tasks::startTask(Priority::userInitiated, [this]() -> Async<void> {
      co_await service->inferenceEngine()->executor().run(waitForRelease());
    });
  }
  // engineHeld is opened from inside the executor job, which proves the executor is occupied; the
  // co_await then suspends without blocking a worker.
  Async<void> waitForRelease() {
    engineHeld.open();
    co_await engineRelease;
  }
  // Both gates are one-shot, so a call from the test followed by the one in TearDown is harmless;
  // the wait is skipped when holdEngine never ran.
  void releaseEngine() {
    engineRelease.open();
    if (holdTask) holdTask->wait();
  }
  // TearDown runs even after a failed assertion, so a held executor never outlives the test.
  void TearDown() override { releaseEngine(); }

  // An operation for startTask that waits for `gate`, then counts itself done.
  std::shared_ptr<const QUOLENOstrelXPCService::Operation> gatedOperation(AsyncGate& gate,
                                                                          std::atomic<int>& done) {
    // Captures `gate` and `done` by reference, so both must outlive the task; the tests declare
    // them before calling startTask and wait for every task.
    return std::make_shared<const QUOLENOstrelXPCService::Operation>(
        [&gate, &done]() -> Async<void> {
          co_await gate;
          ++done;
        });
  }

  std::shared_ptr<QUOLENOstrelXPCService> service = std::make_shared<QUOLENOstrelXPCService>();
  ReplyRecorder recorder;
  testing_support::Gate engineHeld;
  AsyncGate engineRelease;
  // Set only by holdEngine; empty means releaseEngine has no task to wait for.
  std::optional<Task> holdTask;
};

TEST_F(ServiceTest, ANewServiceIsOpenAndTracksNothing) {
  EXPECT_EQ(service->activeTaskCount(), 0u);
  EXPECT_FALSE(service->shuttingDown());
  EXPECT_FALSE(service->currentShutdownTask().has_value());
}

TEST_F(ServiceTest, UndecodableRequestsAreAnsweredAtOnceWithCode1) {
  const UUID id = UUID::random();
  // Absent, empty, not JSON, valid JSON followed by more text, a requestID of the wrong form, and
  // an array instead of an object.
  const std::optional<platform::Data> blobs[] = {
      std::nullopt,                   // absent
      platform::Data(),               // empty
      blob("not json"),               //
      blob(prepareJSON(id) + " {}"),  // trailing text
      blob(R"({"requestID":"nope","modelDirectoryPath":"/m","systemPrompt":"p","transcript":"t"})"),
      blob("[]"),
  };
  for (const auto& request : blobs) {
    // Comparing with this snapshot right after each pair shows both replies arrived before the
    // calls returned, not just eventually.
    const std::size_t before = recorder.count();
    service->prepare(request, recorder.prepareReply("prepare"));
    service->enhance(request, recorder.enhanceReply("enhance"));
    // Both answered before the methods returned.
    ASSERT_EQ(recorder.count(), before + 2);
  }
  // Replies are matched by label, so the order between prepare and enhance replies does not matter
  // here.
  for (const auto& reply : recorder.replies()) {
    expectErrorReply(reply, 1, reply.label == "prepare" ? kInvalidPrepare : kInvalidEnhance);
  }
  EXPECT_EQ(service->activeTaskCount(), 0u);
}

// The enhance decoder rejects a prepare body synchronously with code 1, but the prepare decoder
// accepts an enhance body; that request then runs as a task and fails later with code 2, hence
// waitForCount rather than count.
TEST_F(ServiceTest, APrepareBlobIsNoEnhanceRequestButAnEnhanceBlobIsAPrepareRequest) {
  const UUID id = UUID::random();
  service->enhance(blob(prepareJSON(id)), recorder.enhanceReply("enhance"));
  ASSERT_EQ(recorder.count(), 1u);
  expectErrorReply(recorder.replies()[0], 1, kInvalidEnhance);
  service->prepare(blob(enhanceJSON(id)), recorder.prepareReply("prepare"));
  ASSERT_TRUE(recorder.waitForCount(2));
  expectErrorReply(recorder.replies()[1], 2, kAppleSilicon);
}

TEST_F(ServiceTest, AcceptedRequestsAreTrackedThenAnsweredWithCode2AndUntracked) {
  // With the engine held, neither task can finish, so both are still found by activeTask.
  holdEngine();
  ASSERT_TRUE(engineHeld.wait());
  const UUID prepareID = UUID::random(), enhanceID = UUID::random();
  // Even with the second arguments given to the JSON helpers here, both requests decode and are
  // tracked.
  service->prepare(blob(prepareJSON(prepareID, "")), recorder.prepareReply("prepare"));
  service->enhance(blob(enhanceJSON(enhanceID, "relative/dir")), recorder.enhanceReply("enhance"));
  EXPECT_EQ(recorder.count(), 0u);  // no reply on the delivering thread
  const auto prepareTask = service->activeTask(prepareID);
  const auto enhanceTask = service->activeTask(enhanceID);
  ASSERT_TRUE(prepareTask && enhanceTask);
  // Prepare tasks run at utility priority, enhance tasks at userInitiated.
  EXPECT_EQ(prepareTask->priority(), Priority::utility);
  EXPECT_EQ(enhanceTask->priority(), Priority::userInitiated);

  // Once released, each task reaches the engine, replies with code 2 and removes its own entry.
  releaseEngine();
  prepareTask->wait();
  enhanceTask->wait();
  ASSERT_EQ(recorder.count(), 2u);
  for (const auto& reply : recorder.replies()) expectErrorReply(reply, 2, kAppleSilicon);
  EXPECT_EQ(service->activeTaskCount(), 0u);
}

TEST_F(ServiceTest, DuringShutdownDecodableRequestsGetCode4AndUndecodableOnesStillCode1) {
  // With nothing tracked, this shutdown finishes at once.
  service->beginShutdown(false).wait();
  const UUID id = UUID::random();
  service->prepare(blob(prepareJSON(id)), recorder.prepareReply("prepare"));
  service->enhance(blob(enhanceJSON(id)), recorder.enhanceReply("enhance"));
  service->prepare(blob("{}"), recorder.prepareReply("prepare"));
  // Read without waiting: all three refusals are synchronous. Decoding still comes first, which is
  // why the undecodable body gets code 1, not 4.
  const auto replies = recorder.replies();
  ASSERT_EQ(replies.size(), 3u);
  expectErrorReply(replies[0], 4, kShuttingDown);
  expectErrorReply(replies[1], 4, kShuttingDown);
  expectErrorReply(replies[2], 1, kInvalidPrepare);
  EXPECT_EQ(service->activeTaskCount(), 0u);
}

// A refused startTask drops its reference to the operation without running it; use_count 1 shows
// nothing kept, and the expired weak_ptr shows the lambda's captures were destroyed once the
// caller let go.
TEST_F(ServiceTest, StartTaskRefusesOnceShuttingDownAndDropsTheOperationUnrun) {
  service->beginShutdown(false).wait();
  bool ran = false;
  auto marker = std::make_shared<int>(0);
  std::weak_ptr<int> watch = marker;
  auto operation = std::make_shared<const QUOLENOstrelXPCService::Operation>(
      [&ran, marker = std::move(marker)]() -> Async<void> {
        ran = true;
        co_return;
      });
  EXPECT_FALSE(service->startTask(UUID::random(), Priority::utility, operation));
  EXPECT_EQ(operation.use_count(), 1) << "nothing of the operation is held but the caller's";
  operation.reset();
  EXPECT_TRUE(watch.expired());
  EXPECT_FALSE(ran);
  EXPECT_EQ(service->activeTaskCount(), 0u);
}

TEST_F(ServiceTest, TwoRequestsWithOneIDBothReplyAndTheFirstToEndRemovesTheEntry) {
  const UUID id = UUID::random();
  AsyncGate first, second;
  std::atomic<int> done{0};
  // The second startTask under the same ID replaces the entry: the count stays 1 and activeTask
  // answers the new task.
  ASSERT_TRUE(service->startTask(id, Priority::utility, gatedOperation(first, done)));
  // The handle is copied out before the second start replaces the entry.
  const Task firstTask = *service->activeTask(id);
  ASSERT_TRUE(service->startTask(id, Priority::utility, gatedOperation(second, done)));
  const Task secondTask = *service->activeTask(id);
  EXPECT_FALSE(firstTask == secondTask);
  EXPECT_EQ(service->activeTaskCount(), 1u);

  // The second task's entry goes with the first task's last step.
  first.open();
  firstTask.wait();
  EXPECT_EQ(service->activeTaskCount(), 0u);
  EXPECT_FALSE(firstTask.isCancelled());
  second.open();
  secondTask.wait();
  // Losing its entry did not stop the second operation: both ran to completion.
  EXPECT_EQ(done, 2);
  EXPECT_EQ(service->activeTaskCount(), 0u);
}

// Three tasks under one ID: when the first ends it removes the third's entry, leaving two running
// tasks tracked nowhere. beginShutdown cancels and awaits only tracked tasks, so it finishes at
// once and leaves both running and uncancelled.
TEST_F(ServiceTest, AnUntrackedTwinIsNeitherCancelledNorAwaitedByShutdown) {
  const UUID id = UUID::random();
  AsyncGate gates[3];
  std::atomic<int> done{0};
  std::vector<Task> tasks;
  for (auto& gate : gates) {
    ASSERT_TRUE(service->startTask(id, Priority::utility, gatedOperation(gate, done)));
    tasks.push_back(*service->activeTask(id));
  }
  // The latest start owns the entry.
  EXPECT_TRUE(*service->activeTask(id) == tasks[2]);
  gates[0].open();
  tasks[0].wait();  // removes the third task's entry
  EXPECT_EQ(service->activeTaskCount(), 0u);

  Task shutdown = service->beginShutdown(/*cancelActive=*/true);
  shutdown.wait();  // nothing to drain, though two tasks still run
  EXPECT_FALSE(tasks[1].isFinished());
  EXPECT_FALSE(tasks[2].isFinished());
  EXPECT_FALSE(tasks[1].isCancelled());
  EXPECT_FALSE(tasks[2].isCancelled());
  gates[1].open();
  gates[2].open();
  tasks[1].wait();
  tasks[2].wait();
  EXPECT_EQ(done, 3);
}

// An operation that returns at once could finish before startTask has inserted its entry; if
// removal ever came first, a stale entry would leave the count at 1. Repeated 500 times to give
// that ordering chances to show.
TEST_F(ServiceTest, AnOperationThatEndsAtOnceIsRemovedOnlyAfterItsEntry) {
  for (int i = 0; i < 500; ++i) {
    const UUID id = UUID::random();
    auto instant = std::make_shared<const QUOLENOstrelXPCService::Operation>(
        []() -> Async<void> { co_return; });
    ASSERT_TRUE(service->startTask(id, Priority::userInitiated, std::move(instant)));
    // The task may already be gone from the map, hence the check before waiting.
    if (auto task = service->activeTask(id)) task->wait();
    // However fast the operation was, its removal came after the insertion: no stale entry.
    EXPECT_EQ(service->activeTaskCount(), 0u);
  }
}

// The engine is held, so the enhance task is still pending when the test drops its only reference
// to the service.
TEST_F(ServiceTest, ARequestTaskThatOutlivesItsServiceStillRepliesAndTakesNoLock) {
  holdEngine();
  ASSERT_TRUE(engineHeld.wait());
  const UUID id = UUID::random();
  service->enhance(blob(enhanceJSON(id)), recorder.enhanceReply("enhance"));
  const Task task = *service->activeTask(id);
  std::weak_ptr<QUOLENOstrelXPCService> watch = service;
  // Kept so the executor the holding job runs on stays alive after the service is gone.
  auto engine = service->inferenceEngine();  // keeps the executor alive for the holding job
  service.reset();
  // The expired weak_ptr shows the task does not own the service; it still replies with code 2
  // once the engine is released.
  EXPECT_TRUE(watch.expired());  // destroying it cancelled nothing
  EXPECT_FALSE(task.isCancelled());
  releaseEngine();
  task.wait();
  ASSERT_EQ(recorder.count(), 1u);
  expectErrorReply(recorder.replies()[0], 2, kAppleSilicon);
}

// With nothing tracked, a shutdown request replies with no error right away and leaves the service
// shutting down with a shutdown task recorded.
TEST_F(ServiceTest, AShutdownWithNothingToDrainRepliesAtOnce) {
  service->shutdown(recorder.shutdownReply("shutdown"));
  ASSERT_TRUE(recorder.waitForCount(1));
  EXPECT_TRUE(service->shuttingDown());
  EXPECT_TRUE(service->currentShutdownTask().has_value());
  const auto reply = recorder.replies()[0];
  EXPECT_FALSE(reply.error.has_value());
}

TEST_F(ServiceTest, EveryTrackedRequestRepliesBeforeTheShutdownReplies) {
  holdEngine();
  ASSERT_TRUE(engineHeld.wait());
  std::vector<Task> tasks;
  // Six requests, all tracked and stuck behind the held engine.
  for (int i = 0; i < 3; ++i) {
    const UUID p = UUID::random(), e = UUID::random();
    service->prepare(blob(prepareJSON(p)), recorder.prepareReply("request"));
    service->enhance(blob(enhanceJSON(e)), recorder.enhanceReply("request"));
    tasks.push_back(*service->activeTask(p));
    tasks.push_back(*service->activeTask(e));
  }
  // Both shutdown requests join one drain; the tracked entries are moved into it, which is why the
  // count reads 0 although none has replied.
  service->shutdown(recorder.shutdownReply("shutdown 1"));
  service->shutdown(recorder.shutdownReply("shutdown 2"));
  EXPECT_EQ(service->activeTaskCount(), 0u);
  // Not cancelled: a shutdown request only drains.
  for (const auto& task : tasks) EXPECT_FALSE(task.isCancelled());
  // The connection's end joins the same shutdown, and its wish to cancel comes too late.
  const Task joined = service->beginShutdown(/*cancelActive=*/true);
  EXPECT_TRUE(joined == *service->currentShutdownTask());
  for (const auto& task : tasks) EXPECT_FALSE(task.isCancelled());

  const UUID late = UUID::random();
  service->prepare(blob(prepareJSON(late)), recorder.prepareReply("late"));
  // A late request is refused synchronously, so it is reply 0 while everything else is still
  // waiting.
  ASSERT_EQ(recorder.count(), 1u);  // refused at once, before anything else replied
  EXPECT_EQ(recorder.replies()[0].label, "late");

  releaseEngine();
  // Nine replies: the late one, the six requests at indices 1 to 6, then both shutdown replies,
  // which come only after every drained request has answered.
  ASSERT_TRUE(recorder.waitForCount(9));
  joined.wait();
  const auto replies = recorder.replies();
  for (std::size_t i = 1; i < 7; ++i) {
    EXPECT_EQ(replies[i].label, "request");
    expectErrorReply(replies[i], 2, kAppleSilicon);
  }
  EXPECT_TRUE(replies[7].label.starts_with("shutdown"));
  EXPECT_TRUE(replies[8].label.starts_with("shutdown"));

  // After the drain, a shutdown request is answered at once.
  service->shutdown(recorder.shutdownReply("shutdown 3"));
  // The drain is over, so the third shutdown reply arrives at once, making ten.
  ASSERT_TRUE(recorder.waitForCount(10));
  EXPECT_EQ(recorder.count(), 10u);
}

// The connection's end starts the shutdown with cancelActive true: every tracked task waiting on
// the busy engine is marked cancelled, yet each still replies with code 2 once the engine is free.
TEST_F(ServiceTest, ConnectionEndCancelsTasksWaitingForABusyEngineAndTheyStillReply) {
  holdEngine();
  ASSERT_TRUE(engineHeld.wait());
  std::vector<Task> tasks;
  for (int i = 0; i < 4; ++i) {
    const UUID id = UUID::random();
    if (i % 2 == 0) {
      service->prepare(blob(prepareJSON(id)), recorder.prepareReply("prepare"));
    } else {
      service->enhance(blob(enhanceJSON(id)), recorder.enhanceReply("enhance"));
    }
    tasks.push_back(*service->activeTask(id));
  }
  const Task shutdown = service->beginShutdown(/*cancelActive=*/true);
  // The cancellations are requested before the drain waits on anything; the engine is still
  // held, so none of these tasks can have finished.
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  auto allCancelled = [&] {
    for (const auto& task : tasks)
      if (!task.isCancelled()) return false;
    return true;
  };
  while (!allCancelled() && std::chrono::steady_clock::now() < limit) std::this_thread::yield();
  for (const auto& task : tasks) {
    EXPECT_TRUE(task.isCancelled());
    // None can have finished while the engine is held, so neither can the drain.
    EXPECT_FALSE(task.isFinished());
  }
  EXPECT_FALSE(shutdown.isFinished());
  releaseEngine();
  shutdown.wait();
  // The drain finished only after every moved task had replied.
  ASSERT_EQ(recorder.count(), 4u);
  for (const auto& reply : recorder.replies()) expectErrorReply(reply, 2, kAppleSilicon);
  // A later beginShutdown returns the same finished task instead of starting a new one.
  EXPECT_TRUE(service->beginShutdown(false) == shutdown);
}

TEST_F(ServiceTest, ARequestThatFinishedBeforeShutdownIsNotDrained) {
  const UUID id = UUID::random();
  service->prepare(blob(prepareJSON(id)), recorder.prepareReply("prepare"));
  ASSERT_TRUE(recorder.waitForCount(1));
  // The reply can come before the entry is removed, so the task is awaited if it is still tracked;
  // afterwards the drain finds nothing and no second reply appears.
  if (auto task = service->activeTask(id)) task->wait();
  EXPECT_EQ(service->activeTaskCount(), 0u);
  service->beginShutdown(true).wait();
  EXPECT_EQ(recorder.count(), 1u);
}

}  // namespace
