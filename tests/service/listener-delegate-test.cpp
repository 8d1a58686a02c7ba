/*
 * Tests how QUOLENOstrelXPCListenerDelegate accepts and ends connections. FakeConnection records
 * the order of configuration calls and the lifecycle's connection count at each one, and
 * invalidateNow plays the platform running the invalidation handler. The tests check four things:
 * registration happens before configuration; each connection gets its own service, engine and
 * interface; invalidation cancels running work and deregisters only after that work has replied;
 * and the end of the last connection exits the process with status 0. Reply recording and request
 * JSON come from service-fixture.h, and every wait is bounded at 30 seconds.
 */
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "gtest/gtest.h"
#include "platform/tasks/task.h"
#include "service/listener_delegate.h"
#include "service/service-fixture.h"
#include "service/xpc_service.h"
#include "support/async_gate.h"
#include "support/gate.h"

namespace {

using platform::UUID;
using platform::tasks::Async;
using platform::tasks::Priority;
using testing_support::AsyncGate;
using testing_support::blob;
using testing_support::prepareJSON;
using testing_support::ReplyRecorder;

// Records how the delegate configures a connection, and what the lifecycle held at each step.
class FakeConnection final : public platform::xpc::Connection {
 public:
  // Keeps a reference, so the lifecycle must outlive the connection; the tests pass the delegate's
  // own lifecycle.
  explicit FakeConnection(QUOLENOstrelXPCProcessLifecycle& lifecycle) : lifecycle_(lifecycle) {}

  void setExportedInterface(std::shared_ptr<const platform::xpc::Interface> i) override {
    note("interface");
    interface = std::move(i);
  }
  void setExportedObject(std::shared_ptr<platform::xpc::ExportedObject> object) override {
    note("object");
    exported = std::move(object);
  }
  void setInvalidationHandler(std::function<void()> handler) override {
    note("handler");
    invalidationHandler = std::move(handler);
  }
  void resume() override { note("resume"); }
  void invalidate() override {}

  // Plays the platform's invalidation: runs the handler once and lets go of everything.
  void invalidateNow() {
    // Needs a handler set by the delegate. Dropping exported afterwards releases this connection's
    // hold on the service, so the service lives on only through whatever the handler's work keeps.
    auto handler = std::move(invalidationHandler);
    handler();
    exported.reset();
  }

  std::shared_ptr<QUOLENOstrelXPCService> service() const {
    // Null when the exported object is not a QUOLENOstrelXPCService, or once invalidateNow has
    // dropped it.
    return std::dynamic_pointer_cast<QUOLENOstrelXPCService>(exported);
  }

  std::vector<std::string> steps;
  // Runs in parallel with steps: entry i is the lifecycle's count when step i happened.
  std::vector<std::size_t> registeredAtStep;
  std::shared_ptr<const platform::xpc::Interface> interface;
  std::shared_ptr<platform::xpc::ExportedObject> exported;
  std::function<void()> invalidationHandler;

 private:
  void note(std::string step) {
    steps.push_back(std::move(step));
    registeredAtStep.push_back(lifecycle_.activeConnectionCount());
  }
  QUOLENOstrelXPCProcessLifecycle& lifecycle_;
};

class FakeListener final : public platform::xpc::Listener {
 public:
  void setDelegate(platform::xpc::ListenerDelegate*) override {}
  void resume() override {}
};

// Waits (bounded) until the lifecycle holds `count` connections.
bool waitForConnectionCount(QUOLENOstrelXPCProcessLifecycle& lifecycle, std::size_t count) {
  // Polls every millisecond, because deregistration happens on another task after invalidation.
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (lifecycle.activeConnectionCount() != count) {
    if (std::chrono::steady_clock::now() > limit) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

class ListenerDelegateTest : public ::testing::Test {
 protected:
  // The threadsafe style re-runs the test binary for each death test, which matters because tasks
  // have started threads.
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }

  std::shared_ptr<FakeConnection> accept() {
    // Built against the delegate's own lifecycle, so each note reads the counts the delegate
    // changes.
    auto connection = std::make_shared<FakeConnection>(*delegate.processLifecycle);
    EXPECT_TRUE(delegate.shouldAcceptNewConnection(listener, connection));
    return connection;
  }

  QUOLENOstrelXPCListenerDelegate delegate;
  FakeListener listener;
};

// The counts of 1 at every step show the delegate registers the connection before setting the
// interface.
TEST_F(ListenerDelegateTest, AcceptsWithEverythingInPlaceBeforeResume) {
  auto connection = accept();
  EXPECT_EQ(connection->steps,
            (std::vector<std::string>{"interface", "object", "handler", "resume"}));
  // Registered before anything was built for the connection.
  EXPECT_EQ(connection->registeredAtStep, (std::vector<std::size_t>{1, 1, 1, 1}));
  ASSERT_NE(connection->service(), nullptr);
  const auto& protocol = connection->interface->protocol();
  ASSERT_EQ(protocol.methods.size(), 3u);
  EXPECT_EQ(protocol.methods[0].selector, "prepare:withReply:");
  EXPECT_EQ(protocol.methods[1].selector, "enhance:withReply:");
  EXPECT_EQ(protocol.methods[2].selector, "shutdownWithReply:");
}

// Once a is shut down, b still answers its prepare with code 2 rather than shuttingDown's 4, so
// a's shutdown did not reach b.
TEST_F(ListenerDelegateTest, EachConnectionGetsItsOwnServiceAndEngine) {
  auto a = accept();
  auto b = accept();
  EXPECT_NE(a->service(), b->service());
  EXPECT_NE(a->service()->inferenceEngine(), b->service()->inferenceEngine());
  EXPECT_NE(a->interface, b->interface);
  EXPECT_EQ(delegate.processLifecycle->activeConnectionCount(), 2u);
  // A request on one reaches only its own service.
  ReplyRecorder recorder;
  a->service()->beginShutdown(false).wait();
  b->service()->prepare(blob(prepareJSON(UUID::random())), recorder.prepareReply("b"));
  ASSERT_TRUE(recorder.waitForCount(1));
  EXPECT_EQ(recorder.replies()[0].error->code, 2);
  // Invalidating one leaves the other counted.
  a->invalidateNow();
  EXPECT_TRUE(waitForConnectionCount(*delegate.processLifecycle, 1));
}

// The extra connection keeps the count above zero, since reaching zero would exit the process.
TEST_F(ListenerDelegateTest, InvalidationCancelsRunningWorkAndEndsOnlyAfterItsReplies) {
  auto keep = accept();  // keeps the process from exiting
  auto connection = accept();
  auto service = connection->service();
  // Watches the service's lifetime without keeping it alive.
  std::weak_ptr<QUOLENOstrelXPCService> watch = service;

  // Hold the engine so that the request is still running at the invalidation.
  AsyncGate release;
  testing_support::Gate held;
  // Opens held once it is running, then blocks the engine's executor until release, so the prepare
  // below cannot finish before the invalidation.
  auto hold = [&]() -> Async<void> {
    held.open();
    co_await release;
  };
  auto engine = service->inferenceEngine();
  auto holder = platform::tasks::startTask(
      Priority::userInitiated, [&]() -> Async<void> { co_await engine->executor().run(hold()); });
  ASSERT_TRUE(held.wait());

  ReplyRecorder recorder;
  const UUID id = UUID::random();
  service->prepare(blob(prepareJSON(id)), recorder.prepareReply("prepare"));
  // The task handle is copied out so that its cancellation can still be checked after the test
  // drops the service.
  const auto task = *service->activeTask(id);
  service.reset();

  connection->invalidateNow();
  // Wait until the drain has begun; the ID stays while the request runs.
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!task.isCancelled() && std::chrono::steady_clock::now() < limit) {
    std::this_thread::yield();
  }
  EXPECT_TRUE(task.isCancelled());
  // Still 2: the invalidated connection stays counted while its request has not replied.
  EXPECT_EQ(delegate.processLifecycle->activeConnectionCount(), 2u);
  EXPECT_EQ(recorder.count(), 0u);

  // Freeing the engine lets the cancelled request reply (with code 2), and only then does the
  // count fall to 1.
  release.open();
  holder.wait();
  EXPECT_TRUE(waitForConnectionCount(*delegate.processLifecycle, 1));
  ASSERT_EQ(recorder.count(), 1u);
  EXPECT_EQ(recorder.replies()[0].error->code, 2);
  // The invalidation task let the service go once it was done.
  connection.reset();
  const auto freedLimit = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!watch.expired() && std::chrono::steady_clock::now() < freedLimit) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_TRUE(watch.expired());
}

// Runs in a child process. If the process has not exited with status 0 after 60 seconds, _Exit(3)
// gives a status the check rejects.
TEST_F(ListenerDelegateTest, TheLastConnectionsEndExitsTheProcessWithStatus0) {
  auto endBoth = [this] {
    auto first = accept();
    auto second = accept();
    first->invalidateNow();
    second->invalidateNow();
    // The process ends from the invalidation task; this thread only waits for it.
    std::this_thread::sleep_for(std::chrono::seconds(60));
    std::_Exit(3);
  };
  EXPECT_EXIT(endBoth(), ::testing::ExitedWithCode(0), "");
}

TEST_F(ListenerDelegateTest, ANeverEndingConnectionKeepsTheProcess) {
  auto connection = accept();
  EXPECT_EQ(delegate.processLifecycle->activeConnectionCount(), 1u);
  // Nothing ends the process while the connection stays open; it is still here to check.
  connection->service()->beginShutdown(false).wait();
  EXPECT_EQ(delegate.processLifecycle->activeConnectionCount(), 1u);
}

}  // namespace
