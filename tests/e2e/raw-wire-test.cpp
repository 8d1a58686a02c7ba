// The service as a real process, started by systemd-socket-activate and driven with raw frames.

#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "e2e/call_values.h"
#include "e2e/service-process.h"
#include "gtest/gtest.h"
#include "platform/foundation/uuid.h"

namespace {

using namespace testing_support;

// Each test gets a fresh service process, started through systemd-socket-activate, and speaks to
// it with hand-built frames.
class RawWireTest : public ::testing::Test {
 protected:
  // One enhance call on `peer`, answered with code 2.
  void expectServed(RawPeer& peer, std::uint64_t callID) {
    ASSERT_TRUE(peer.sendCall(callID, "enhance:withReply:",
                              dataArgument(enhanceJSON(platform::UUID::random().string()))));
    auto reply = peer.readReply();
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(reply->callID, callID);
    ASSERT_EQ(reply->values.size(), 2u);
    EXPECT_TRUE(std::holds_alternative<std::monostate>(reply->values[0]));
    auto error = lastError(*reply);
    ASSERT_TRUE(error.has_value());
    EXPECT_EQ(error->code, 2);
    EXPECT_EQ(error->localizedDescription(), "QUOLEN Ostrel requires Apple silicon.");
  }

  void expectExitStatus0() { expectCleanExit(service); }

  SocketActivatedService service{QUOLEN_SERVICE_PATH};
};

TEST_F(RawWireTest, EachContractBreakClosesOnlyItsOwnConnection) {
  // The value passed as enhance's argument in the case "an error where data belongs".
  const std::string errorValue =
      std::string("\x02\x00\x00", 3) + std::string(8, '\0') + std::string("\x00\x00", 2);
  struct Case {
    const char* name;
    std::string bytes;
  };
  const Case cases[] = {
      {"a length prefix of zero", std::string(4, '\0')},
      {"a length over the limit", std::string("\x01\x00\x00\x04", 4)},
      {"an unknown kind", frame(std::string("\x03", 1) + std::string(8, '\0'))},
      {"a reply sent by the host", frame(std::string("\x02", 1) + std::string(8, '\0') + '\0')},
      {"an unknown selector", frame(callBody(1, "launchMissiles:", 0, ""))},
      {"too few arguments", frame(callBody(1, "prepare:withReply:", 0, ""))},
      {"too many arguments", frame(callBody(1, "shutdownWithReply:", 1, std::string(1, '\0')))},
      {"an error where data belongs", frame(callBody(1, "enhance:withReply:", 1, errorValue))},
      {"an unknown value tag", frame(callBody(1, "prepare:withReply:", 1, "\x07"))},
      {"bytes left over", frame(callBody(1, "shutdownWithReply:", 0, "") + "x")},
      {"a value running past the body",
       frame(callBody(1, "prepare:withReply:", 1, std::string("\x01\xff\x00\x00\x00", 5) + "ab"))},
  };
  // The keeper is served before the bad connections and after each one, which shows that a
  // contract break closes only the connection that made it.
  RawPeer keeper(service.socketPath());
  ASSERT_TRUE(keeper.connected());
  std::uint64_t callID = 1;
  expectServed(keeper, callID++);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawPeer bad(service.socketPath());
    ASSERT_TRUE(bad.sendBytes(c.bytes));
    // Each malformed input gets no reply; its connection is closed.
    EXPECT_TRUE(bad.closedWithoutReply());
    expectServed(keeper, callID++);
  }
  keeper.close();
  expectExitStatus0();
}

TEST_F(RawWireTest, AFrameCutShortByThePeerClosingHarmsNoOne) {
  RawPeer keeper(service.socketPath());
  expectServed(keeper, 1);
  {
    RawPeer cut(service.socketPath());
    const std::string whole = frame(callBody(
        7, "prepare:withReply:", 1, dataValue(prepareJSON(platform::UUID::random().string()))));
    // Only half the frame is sent, and leaving the scope then closes the peer mid-frame.
    ASSERT_TRUE(cut.sendBytes(std::string_view(whole).substr(0, whole.size() / 2)));
  }
  expectServed(keeper, 2);
  keeper.close();
  expectExitStatus0();
}

TEST_F(RawWireTest, ASixteenMiBTranscriptIsAnswered) {
  RawPeer peer(service.socketPath());
  const std::string transcript(16 * 1024 * 1024, 'a');
  ASSERT_TRUE(
      peer.sendCall(1, "enhance:withReply:",
                    dataArgument(enhanceJSON(platform::UUID::random().string(), transcript))));
  // The 16 MiB transcript is given 120 s, and it still reaches the engine and gets code 2.
  auto reply = peer.readReply(120s);
  ASSERT_TRUE(reply.has_value());
  ASSERT_TRUE(lastError(*reply).has_value());
  EXPECT_EQ(lastError(*reply)->code, 2);
  peer.close();
  expectExitStatus0();
}

TEST_F(RawWireTest, LivesUntilItsLastConnectionEndsThenExitsWith0) {
  RawPeer first(service.socketPath());
  expectServed(first, 1);
  RawPeer second(service.socketPath());
  expectServed(second, 1);  // accepted and registered before the first goes
  first.close();
  expectServed(second, 2);
  EXPECT_TRUE(service.running());
  // Requests in flight when the connection ends: cancelled, drained, then the exit.
  for (std::uint64_t id = 3; id < 40; ++id) {
    ASSERT_TRUE(second.sendCall(
        id, "enhance:withReply:", dataArgument(enhanceJSON(platform::UUID::random().string()))));
  }
  second.close();
  expectExitStatus0();
}

TEST_F(RawWireTest, APeerOfAnotherUserIsRefusedBeforeAnyReply) {
  // Another user ID can be taken only as root. openToEveryone lets that user reach the socket file
  // at all.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a peer under another user ID";
  service.openToEveryone();
  RawPeer keeper(service.socketPath());
  expectServed(keeper, 1);

  const std::string socketPath = service.socketPath();
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The group is changed before the user ID, because once root is given up the group can no
    // longer be changed. Exit codes 2 and 3 tell a failed switch or a failed connection apart from
    // a reply (1).
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(2);
    RawPeer stranger(socketPath);
    if (!stranger.connected()) ::_exit(3);
    // The call's result is ignored: only whether the service closes the connection without
    // replying decides the exit code.
    stranger.sendCall(1, "shutdownWithReply:", {});
    ::_exit(stranger.closedWithoutReply() ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "1: the stranger got a reply; 3: it could not connect";
  // The keeper is still served after the stranger has been refused.
  expectServed(keeper, 2);
  keeper.close();
  expectExitStatus0();
}

}  // namespace
