// The baseline server, started through the load generator's launcher: it must answer like the
// service, frame for frame, and end like it, or the ratios compare unlike things.

#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "bench/load/activated_server.h"
#include "bench/load/client_connection.h"
#include "bench/load/enhance_request.h"
#include "bench/load/frames.h"

namespace {

using namespace std::chrono_literals;
namespace frames = bench::frames;

// One bound for every connect, reply and exit wait in these tests.
constexpr auto kTimeout = 30s;

// Drops the header so an encoded frame compares with what nextBody returns; the frame must be at
// least kHeaderSize bytes long.
std::vector<std::byte> bodyOf(const std::vector<std::byte>& frame) {
  return {frame.begin() + frames::kHeaderSize, frame.end()};
}

std::vector<std::byte> asVector(std::span<const std::byte> bytes) {
  return {bytes.begin(), bytes.end()};
}

class BaselineServerTest : public testing::Test {
 protected:
  // Each test starts its own server from the baseline binary path that the macro names.
  BaselineServerTest() : server_({QUOLEN_BENCH_BASELINE}) {}

  std::unique_ptr<bench::ClientConnection> connect() {
    return std::make_unique<bench::ClientConnection>(server_.socketPath(), kTimeout);
  }

  // Ends the test's connections and expects the server to end with status 0.
  void expectCleanExit() {
    // ASSERT in a helper returns only from the helper, so when the server does not exit its status
    // is never read, and the test is still marked failed.
    ASSERT_TRUE(server_.waitForExit(kTimeout).has_value()) << "the server did not exit";
    const int status = *server_.exitStatus();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << bench::describeStatus(status);
  }

  bench::ActivatedServer server_;
};

TEST_F(BaselineServerTest, AnswersEachSelectorWithTheServiceReply) {
  auto connection = connect();
  const auto document = bench::enhanceRequestOfSize(200);
  struct Case {
    std::vector<std::byte> call;
    frames::Method method;
  };
  const std::vector<Case> cases = {
      {frames::encodeDataCall(11, frames::kEnhanceSelector, document), frames::Method::enhance},
      {frames::encodeDataCall(12, frames::kPrepareSelector, document), frames::Method::prepare},
      {frames::encodeCall(13, frames::kShutdownSelector), frames::Method::shutdown},
  };
  for (const auto& c : cases) {
    connection->send(c.call);
    // The ID is read back from the encoded call, so the expected reply carries the same ID the
    // server saw.
    const std::uint64_t id = frames::loadU64(c.call.data() + frames::kCallIDOffset);
    // Whole bodies are compared byte for byte, so any departure from the service's reply encoding
    // fails.
    EXPECT_EQ(asVector(connection->nextBody()), bodyOf(frames::encodeServiceReply(c.method, id)));
  }
  connection->close();
  expectCleanExit();
}

// Calls that arrive many to a read, and calls that arrive a few bytes at a time, a large one
// among them, are each answered once, in order.
TEST_F(BaselineServerTest, AnswersCallsHoweverTheirBytesArrive) {
  auto connection = connect();
  std::vector<std::byte> stream;
  std::vector<std::uint64_t> ids;
  const auto small = bench::enhanceRequestOfSize(200);
  // The 3 MiB transcript goes into call 40, so one large call sits among the small ones in the
  // same stream.
  const auto large = bench::enhanceRequestWithTranscript(3u << 20);
  for (std::uint64_t id = 1; id <= 64; ++id) {
    const auto frame =
        frames::encodeDataCall(id, frames::kEnhanceSelector, id == 40 ? large : small);
    stream.insert(stream.end(), frame.begin(), frame.end());
    ids.push_back(id);
  }
  // First the whole stream in one write, then the same again in uneven pieces.
  connection->send(stream);
  // Piece sizes follow piece * 3 % 1021 + 1 from 1: 1, 4, 13, 40, 121, 364, 72, and so on, staying
  // between 1 and 1021, so frame boundaries fall at many different offsets within a write.
  for (std::size_t at = 0, piece = 1; at < stream.size(); piece = piece * 3 % 1021 + 1) {
    const std::size_t n = std::min(piece, stream.size() - at);
    connection->send(std::span(stream).subspan(at, n));
    at += n;
  }
  // The stream was sent twice, once whole and once in pieces, so all 64 replies must come back in
  // ID order two times.
  for (int round = 0; round < 2; ++round) {
    for (const std::uint64_t id : ids) {
      const auto reply = frames::readReply(connection->nextBody());
      ASSERT_TRUE(reply.has_value());
      EXPECT_EQ(reply->callID, id);
      // Every enhance reply carries the inference-failed code, the error the service answers with.
      EXPECT_EQ(reply->errorCode, frames::kInferenceFailedCode);
    }
  }
  connection->close();
  expectCleanExit();
}

TEST_F(BaselineServerTest, ClosesOnlyTheConnectionThatBreaksTheContract) {
  const auto good = frames::encodeCall(1, frames::kShutdownSelector);
  auto withTrailingByte = frames::encodeCall(2, frames::kShutdownSelector);
  withTrailingByte.push_back(std::byte{0});
  // Adds one to the header's first byte so the declared length takes in the appended byte, leaving
  // a byte after the end of the call.
  withTrailingByte[0] = static_cast<std::byte>(std::to_integer<int>(withTrailingByte[0]) + 1);
  auto unknownKind = frames::encodeCall(3, frames::kShutdownSelector);
  // Overwrites the first body byte, the kind, with a value the server does not accept.
  unknownKind[frames::kHeaderSize] = std::byte{2};
  struct Case {
    std::string name;
    std::vector<std::byte> bytes;
  };
  const std::vector<Case> cases = {
      {"zero length", {std::byte{0}, std::byte{0}, std::byte{0}, std::byte{0}}},
      {"length over 64 MiB", {std::byte{1}, std::byte{0}, std::byte{0}, std::byte{4}}},
      {"trailing byte", withTrailingByte},
      {"unknown kind", unknownKind},
      {"unknown selector", frames::encodeCall(4, "cancelWithReply:")},
  };
  // This connection stays open through every case, so the server keeps running between offenders
  // and each case can check that it still answers other connections.
  auto bystander = connect();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto offender = connect();
    offender->send(c.bytes);
    // The offender's connection must end without a reply, which nextBody reports as LoadError.
    EXPECT_THROW(offender->nextBody(), bench::LoadError);
    bystander->send(good);
    // The good call's ID is 1, so a reply carrying it shows the bystander connection survived the
    // offender.
    EXPECT_EQ(frames::readReply(bystander->nextBody())->callID, 1u);
  }
  bystander->close();
  expectCleanExit();
}

TEST_F(BaselineServerTest, LivesWhileAnyConnectionIsOpenAndThenExitsWithZero) {
  auto first = connect();
  auto second = connect();
  const auto call = frames::encodeCall(5, frames::kShutdownSelector);
  first->send(call);
  ASSERT_TRUE(frames::readReply(first->nextBody()));
  first->close();
  // Still serving: the other connection is open.
  second->send(call);
  ASSERT_TRUE(frames::readReply(second->nextBody()));
  second->close();
  expectCleanExit();
}

// Started any other way than by socket activation, it says so on standard error and fails.
TEST(BaselineServerStart, RefusesToRunWithoutSocketActivation) {
  // First no LISTEN variables at all, then variables naming process 1 rather than the child;
  // neither counts as socket activation.
  const std::vector<std::vector<std::string>> environments = {
      {},
      {"LISTEN_FDS=1", "LISTEN_PID=1"},
  };
  for (const auto& environment : environments) {
    int pipeFds[2];
    ASSERT_EQ(::pipe(pipeFds), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The child's standard error goes into the pipe, and the read end is closed in the child so
    // only the parent holds it.
    posix_spawn_file_actions_adddup2(&actions, pipeFds[1], 2);
    posix_spawn_file_actions_addclose(&actions, pipeFds[0]);
    std::vector<std::string> entries = environment;
    std::vector<char*> envp;
    for (auto& entry : entries) envp.push_back(entry.data());
    envp.push_back(nullptr);
    std::string path = QUOLEN_BENCH_BASELINE;
    char* argv[] = {path.data(), nullptr};
    pid_t child = 0;
    ASSERT_EQ(::posix_spawn(&child, path.c_str(), &actions, nullptr, argv, envp.data()), 0);
    posix_spawn_file_actions_destroy(&actions);
    ::close(pipeFds[1]);
    std::string said;
    char buffer[512];
    // Reads until end of file, gathering everything the child wrote to standard error.
    for (ssize_t n; (n = ::read(pipeFds[0], buffer, sizeof(buffer))) > 0;) said.append(buffer, n);
    ::close(pipeFds[0]);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) != 0);
    EXPECT_NE(said.find("socket activation"), std::string::npos) << said;
    // The message must be a single line: its only newline is its last character.
    EXPECT_EQ(said.find('\n'), said.size() - 1) << "one line: " << said;
  }
}

}  // namespace
