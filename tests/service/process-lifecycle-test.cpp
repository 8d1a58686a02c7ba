/*
 * Tests QUOLENOstrelXPCProcessLifecycle, a set of live connection IDs that exits the process with
 * status 0 when connectionEnded leaves the set empty. The in-process tests cover registering an ID
 * twice, ending an unknown ID and ending the first of two; each reaches its checks only because
 * the process did not exit. The exiting cases run under EXPECT_EXIT in a child, and each ends with
 * _Exit(3) so that a missed exit shows as a wrong status.
 */
#include <cstdlib>
#include <thread>

#include "gtest/gtest.h"
#include "service/process_lifecycle.h"

namespace {

using platform::UUID;

class ProcessLifecycleTest : public ::testing::Test {
 protected:
  // The threadsafe style re-runs the binary for each death test, which matters because
  // endTwoAtOnce starts threads.
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
  QUOLENOstrelXPCProcessLifecycle lifecycle;
};

TEST_F(ProcessLifecycleTest, RegisteringTheSameIDTwiceKeepsOneEntry) {
  const UUID id = UUID::random();
  // Registration is keyed by ID, so a second registration of the same ID adds nothing.
  lifecycle.registerConnection(id);
  lifecycle.registerConnection(id);
  EXPECT_EQ(lifecycle.activeConnectionCount(), 1u);
  EXPECT_TRUE(lifecycle.isActive(id));
}

TEST_F(ProcessLifecycleTest, AnUnknownIDChangesNothingWhileOthersRemain) {
  const UUID id = UUID::random();
  lifecycle.registerConnection(id);
  // An ID never registered leaves the set unchanged while another entry remains.
  lifecycle.connectionEnded(UUID::random());
  EXPECT_EQ(lifecycle.activeConnectionCount(), 1u);
  EXPECT_TRUE(lifecycle.isActive(id));
}

TEST_F(ProcessLifecycleTest, TheFirstOfTwoEndsAndTheProcessGoesOn) {
  const UUID first = UUID::random(), second = UUID::random();
  lifecycle.registerConnection(first);
  lifecycle.registerConnection(second);
  lifecycle.connectionEnded(first);
  EXPECT_FALSE(lifecycle.isActive(first));
  EXPECT_TRUE(lifecycle.isActive(second));
}

// Each of these ends the process it runs in; the tests run them in a child process.
void endTheLastOfTwo(QUOLENOstrelXPCProcessLifecycle& lifecycle) {
  const UUID first = UUID::random();
  const UUID second = UUID::random();
  lifecycle.registerConnection(first);
  lifecycle.registerConnection(second);
  lifecycle.connectionEnded(first);
  lifecycle.connectionEnded(second);
  std::_Exit(3);  // not reached when the lifecycle exits as it should
}

// Even an unknown ID exits when the set is already empty.
void endAnUnknownIDWithNoneLeft(QUOLENOstrelXPCProcessLifecycle& lifecycle) {
  lifecycle.connectionEnded(UUID::random());
  std::_Exit(3);
}

void endTwoAtOnce(QUOLENOstrelXPCProcessLifecycle& lifecycle) {
  const UUID first = UUID::random();
  const UUID second = UUID::random();
  lifecycle.registerConnection(first);
  lifecycle.registerConnection(second);
  // The two calls are serialised by the lock: one returns, the later one exits.
  std::thread a([&] { lifecycle.connectionEnded(first); });
  std::thread b([&] { lifecycle.connectionEnded(second); });
  a.join();
  b.join();
  std::_Exit(3);
}

TEST_F(ProcessLifecycleTest, TheLastConnectionEndingExitsWithStatus0) {
  EXPECT_EXIT(endTheLastOfTwo(lifecycle), ::testing::ExitedWithCode(0), "");
}

TEST_F(ProcessLifecycleTest, AnUnknownIDWithAnEmptySetExits) {
  EXPECT_EXIT(endAnUnknownIDWithNoneLeft(lifecycle), ::testing::ExitedWithCode(0), "");
}

// Two threads end the last two connections together, and the child must still exit with status 0
// rather than reach _Exit(3).
TEST_F(ProcessLifecycleTest, TwoLastConnectionsEndingAtOnceExitOnce) {
  EXPECT_EXIT(endTwoAtOnce(lifecycle), ::testing::ExitedWithCode(0), "");
}

}  // namespace
