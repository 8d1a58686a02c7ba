/*
 * Tests for the inference error type and for the engine, whose prepare and enhance calls the tests
 * expect to fail with the unavailable case. The error tests check each case's description, enum
 * values, equality and hashing. outcomeOf runs one engine coroutine to completion on a task and
 * turns the result into a string, so the engine tests can compare outcomes as text. The
 * concurrency test holds one engine's executor with a gated job. Calls on that engine must wait
 * behind the job, while a second engine on the same runtime answers at once.
 */
#include <atomic>
#include <memory>
#include <string>
#include <unordered_set>
#include <vector>

#include "engine/inference_engine.h"
#include "engine/inference_error.h"
#include "gtest/gtest.h"
#include "platform/foundation/localized_error.h"
#include "platform/tasks/task.h"
#include "support/gate.h"

namespace {

using platform::URL;
using platform::tasks::Async;
using platform::tasks::Priority;
using platform::tasks::Runtime;
using platform::tasks::RuntimeOptions;
using platform::tasks::startTask;
using platform::tasks::Task;
using testing_support::Gate;
using Case = QUOLENOstrelInferenceError::Case;

// Each case's text must come out the same through errorDescription and through the free
// localizedDescription of the same error thrown as an exception pointer.
TEST(InferenceErrorTest, EachCaseDescribesItselfInEveryWay) {
  struct Row {
    Case errorCase;
    const char* text;
  };
  const Row rows[] = {
      {Case::unavailable, "QUOLEN Ostrel requires Apple silicon."},
      {Case::modelNotLoaded, "QUOLEN Ostrel could not load the selected model."},
      {Case::emptyOutput, "QUOLEN Ostrel returned an empty response."},
  };
  for (const auto& row : rows) {
    const QUOLENOstrelInferenceError error(row.errorCase);
    EXPECT_EQ(error.errorDescription(), row.text);
    EXPECT_EQ(platform::localizedDescription(std::make_exception_ptr(error)), row.text);
  }
}

// The numeric values are pinned at 0, 1 and 2. The set built from three errors, two of them
// unavailable, must have size 2, which needs both equality and hashing to depend on the case
// alone.
TEST(InferenceErrorTest, CasesAreOrderedAndEqualByCaseAlone) {
  EXPECT_EQ(static_cast<int>(Case::unavailable), 0);
  EXPECT_EQ(static_cast<int>(Case::modelNotLoaded), 1);
  EXPECT_EQ(static_cast<int>(Case::emptyOutput), 2);
  EXPECT_EQ(QUOLENOstrelInferenceError::unavailable(), QUOLENOstrelInferenceError::unavailable());
  EXPECT_FALSE(QUOLENOstrelInferenceError::unavailable() ==
               QUOLENOstrelInferenceError::modelNotLoaded());
  std::unordered_set<QUOLENOstrelInferenceError> set{QUOLENOstrelInferenceError::unavailable(),
                                                     QUOLENOstrelInferenceError::unavailable(),
                                                     QUOLENOstrelInferenceError::emptyOutput()};
  EXPECT_EQ(set.size(), 2u);
}

// What an engine call ended with: its error's description, or "returned".
template <class T>
std::string outcomeOf(Async<platform::Result<T>> call) {
  // The task captures `call` and `outcome` by reference and is waited on before returning, so
  // neither outlives it. A success gives the literal "returned", a failure its localized
  // description.
  std::string outcome;
  Task task = startTask(Priority::utility, [&]() -> Async<void> {
    auto result = co_await std::move(call);
    outcome = result.ok() ? "returned" : result.error().localizedDescription();
  });
  task.wait();
  return outcome;
}

bool isUnavailable(const platform::AnyError& error) {
  // as<> gives null when the error holds another type, so any non-inference error counts as not
  // unavailable.
  const auto* inference = error.as<QUOLENOstrelInferenceError>();
  return inference != nullptr && *inference == QUOLENOstrelInferenceError::unavailable();
}

TEST(InferenceEngineTest, PrepareAndEnhanceAreUnavailableWhateverTheDirectory) {
  auto engine = std::make_shared<QUOLENOstrelInferenceEngine>();
  // The paths cover empty, relative, missing, a regular file and the root. Every one must give the
  // unavailable description from both prepare and enhance, while unloadModel still succeeds.
  for (const char* path : {"", "relative/model", "/no/such/directory", "/etc/hostname", "/"}) {
    EXPECT_EQ(outcomeOf(engine->prepare(URL::fileURL(path))),
              "QUOLEN Ostrel requires Apple silicon.")
        << path;
    EXPECT_EQ(outcomeOf(engine->enhance(URL::fileURL(path))),
              "QUOLEN Ostrel requires Apple silicon.")
        << path;
  }
  EXPECT_EQ(outcomeOf(engine->unloadModel()), "returned");
}

TEST(InferenceEngineTest, ConcurrentCallsFailOneAfterTheOtherAndOtherEnginesDoNotWait) {
  Runtime runtime(RuntimeOptions{.workers = 4});
  auto busy = std::make_shared<QUOLENOstrelInferenceEngine>(runtime);
  auto other = std::make_shared<QUOLENOstrelInferenceEngine>(runtime);

  // Hold `busy`'s executor with a job of the test's own.
  Gate holding, release;
  auto hold = [&]() -> Async<void> {
    holding.open();
    release.wait();
    co_return;
  };
  // The holder runs hold() on busy's executor. Once `holding` opens, the executor stays occupied
  // until `release` opens.
  Task holder = startTask(runtime, Priority::utility,
                          [&]() -> Async<void> { co_await busy->executor().run(hold()); });
  ASSERT_TRUE(holding.wait());

  std::atomic<int> unavailable{0};
  std::atomic<bool> releasedBeforeAnyFailed{true};
  std::vector<Task> calls;
  for (int i = 0; i < 8; ++i) {
    calls.push_back(startTask(runtime, Priority::userInitiated, [&]() -> Async<void> {
      auto result = co_await busy->prepare(URL::fileURL("/m"));
      // A prepare that finishes while `release` is still closed did not wait behind the held job,
      // so it clears the flag. The test expects all 8 to wait and then fail as unavailable.
      if (!release.isOpen()) releasedBeforeAnyFailed = false;
      if (!result.ok() && isUnavailable(result.error())) ++unavailable;
    }));
  }
  // Meanwhile another engine answers at once.
  Gate otherAnswered;
  Task quick = startTask(runtime, Priority::userInitiated, [&]() -> Async<void> {
    auto result = co_await other->prepare(URL::fileURL("/m"));
    if (!result.ok()) otherAnswered.open();
  });
  // This must succeed while busy's executor is still held, which shows the other engine does not
  // queue behind it. Only then is the job released.
  EXPECT_TRUE(otherAnswered.wait());
  release.open();
  holder.wait();
  for (auto& call : calls) call.wait();
  quick.wait();
  EXPECT_EQ(unavailable, 8);
  EXPECT_TRUE(releasedBeforeAnyFailed);
}

TEST(InferenceEngineTest, ACancelledCallerStillGetsUnavailable) {
  auto engine = std::make_shared<QUOLENOstrelInferenceEngine>();
  Gate cancelled;
  std::string outcome;
  Task task = startTask(Priority::utility, [&]() -> Async<void> {
    cancelled.wait();
    auto result = co_await engine->prepare(URL::fileURL("/m"));
    if (!result.ok()) outcome = result.error().localizedDescription();
  });
  // The task is cancelled while it waits on the gate, before it reaches prepare. The outcome must
  // still be the unavailable description; it stays empty if prepare succeeds.
  task.cancel();
  cancelled.open();
  task.wait();
  EXPECT_EQ(outcome, "QUOLEN Ostrel requires Apple silicon.");
}

}  // namespace
