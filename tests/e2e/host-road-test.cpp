// The service as a real process, started on demand by the host side's launcher and driven
// through the typed client, and the example host's command line.

#include <sys/wait.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "e2e/service-process.h"
#include "gtest/gtest.h"
#include "host/ostrel_client.h"
#include "platform/foundation/uuid.h"
#include "platform/xpc/launcher.h"
#include "protocol/xpc_error_code.h"
#include "protocol/xpc_protocol.h"

namespace {

using namespace std::chrono_literals;
using platform::Data;
using platform::Error;
using testing_support::enhanceJSON;
using testing_support::prepareJSON;

// The one outcome of a call.
struct Outcome {
  // replied and connectionError tell which of the client's two handlers produced the outcome;
  // hadData records only whether an enhance reply carried data, never its bytes.
  bool replied = false;
  std::optional<Error> error;
  bool hadData = false;
  std::optional<Error> connectionError;
};

// Blocking calls over one connection, each with a generous bound.
class SyncClient {
 public:
  // Each SyncClient is a connection of its own, and the launcher starts the service process only
  // when it is needed; two clients made together share one process, as the test at 524 shows by
  // counting starts.
  explicit SyncClient(platform::xpc::ServiceLauncher& launcher)
      : client_(platform::xpc::RemoteConnection::toService(
            launcher, QUOLENOstrelXPCProtocol::description())) {}

  std::future<Outcome> prepareAsync(std::optional<Data> request) {
    // The promise is shared because both handlers hold it. The future is taken before the call, so
    // a handler that runs at once still has a reader.
    auto promise = std::make_shared<std::promise<Outcome>>();
    auto future = promise->get_future();
    client_.prepare(
        std::move(request),
        [promise](std::optional<Error> error) {
          // Fields in declaration order: replied, error, hadData, connectionError.
          promise->set_value({true, error, false, {}});
        },
        [promise](const Error& error) {
          promise->set_value({false, {}, false, error});
        });
    return future;
  }
  std::future<Outcome> enhanceAsync(std::optional<Data> request) {
    auto promise = std::make_shared<std::promise<Outcome>>();
    auto future = promise->get_future();
    client_.enhance(
        std::move(request),
        [promise](std::optional<Data> data, std::optional<Error> error) {
          // Only whether data came back is kept; the reply's bytes are dropped.
          promise->set_value({true, error, data.has_value(), {}});
        },
        [promise](const Error& error) {
          promise->set_value({false, {}, false, error});
        });
    return future;
  }
  std::future<Outcome> shutdownAsync() {
    auto promise = std::make_shared<std::promise<Outcome>>();
    auto future = promise->get_future();
    client_.shutdown(
        [promise] {
          promise->set_value({true, {}, false, {}});
        },
        [promise](const Error& error) {
          promise->set_value({false, {}, false, error});
        });
    return future;
  }

  Outcome prepare(std::optional<Data> request) { return get(prepareAsync(std::move(request))); }
  Outcome enhance(std::optional<Data> request) { return get(enhanceAsync(std::move(request))); }
  Outcome shutdown() { return get(shutdownAsync()); }

  // Ends the connection from the host's side; calls still pending then end through their
  // connection-error handler, as the test at 539 relies on.
  void close() { client_.connection().invalidate(); }

  static Outcome get(std::future<Outcome> future) {
    // After 60 s this records a non-fatal failure and returns a default Outcome with replied
    // false, so a following expectError stops at its first assertion with "no outcome".
    if (future.wait_for(60s) != std::future_status::ready) {
      ADD_FAILURE() << "no outcome within the bound";
      return {};
    }
    return future.get();
  }

 private:
  QUOLENOstrelClient client_;
};

Data json(const std::string& text) {
  return Data::fromString(text);
}
std::string freshID() {
  return platform::UUID::random().string();
}

void expectError(const Outcome& outcome, std::int64_t code, const std::string& message) {
  // When the connection ended instead of replying, the connection error's description is shown as
  // the reason.
  ASSERT_TRUE(outcome.replied) << (outcome.connectionError
                                       ? outcome.connectionError->localizedDescription()
                                       : "no outcome");
  ASSERT_TRUE(outcome.error.has_value());
  EXPECT_EQ(outcome.error->domain, kQUOLENOstrelServiceBundleIdentifier);
  EXPECT_EQ(outcome.error->code, code);
  EXPECT_EQ(outcome.error->localizedDescription(), message);
  // The reply error carries exactly one userInfo entry and no data alongside it.
  EXPECT_EQ(outcome.error->userInfo.size(), 1u);
  EXPECT_FALSE(outcome.hadData);
}

class HostRoadTest : public ::testing::Test {
 protected:
  void expectLastRunExitedWith0() {
    // Waits up to 30 s for the launched process to end, then inspects only the latest run: it must
    // have exited normally, with status 0.
    ASSERT_TRUE(launcher.waitForExit(30s));
    const auto runs = launcher.runs();
    ASSERT_FALSE(runs.empty());
    ASSERT_TRUE(runs.back().waitStatus.has_value());
    EXPECT_TRUE(WIFEXITED(*runs.back().waitStatus));
    EXPECT_EQ(WEXITSTATUS(*runs.back().waitStatus), 0);
  }

  platform::xpc::ServiceLauncher launcher{std::string(kQUOLENOstrelServiceBundleIdentifier),
                                          QUOLEN_SERVICE_PATH};
};

TEST_F(HostRoadTest, RepliesCarryTheirCodesAndMessages) {
  SyncClient client(launcher);
  struct Case {
    bool enhance;
    std::optional<Data> request;
    std::int64_t code;
    const char* message;
  };
  // Well-formed requests reach the engine and come back with code 2 and its message. Absent or
  // undecodable arguments get code 1 and the message of the method called. The last case sends a
  // prepare body to enhance, which fails to decode as an enhance request.
  const Case cases[] = {
      {false, json(prepareJSON(freshID())), 2, "QUOLEN Ostrel requires Apple silicon."},
      {true, json(enhanceJSON(freshID())), 2, "QUOLEN Ostrel requires Apple silicon."},
      {false, std::nullopt, 1, "QUOLEN Ostrel received an invalid prepare request."},
      {true, std::nullopt, 1, "QUOLEN Ostrel received an invalid enhancement request."},
      {false, json("{"), 1, "QUOLEN Ostrel received an invalid prepare request."},
      {true, json(prepareJSON(freshID())), 1,
       "QUOLEN Ostrel received an invalid enhancement request."},
  };
  // Calls run one after another on the same connection, each blocking until its outcome.
  for (const auto& c : cases) {
    const Outcome outcome = c.enhance ? client.enhance(c.request) : client.prepare(c.request);
    expectError(outcome, c.code, c.message);
  }
  client.close();
  expectLastRunExitedWith0();
}

// After shutdown has drained, decodable requests are refused with code 4. An undecodable one still
// gets code 1, because decoding comes before the service checks whether it is shutting down. A
// second shutdown joins the finished drain and replies at once.
TEST_F(HostRoadTest, AfterAShutdownRequestTheConnectionRefusesWorkUntilTheHostCloses) {
  SyncClient client(launcher);
  EXPECT_TRUE(client.shutdown().replied);
  expectError(client.prepare(json(prepareJSON(freshID()))), 4, "QUOLEN Ostrel is shutting down.");
  expectError(client.enhance(json(enhanceJSON(freshID()))), 4, "QUOLEN Ostrel is shutting down.");
  expectError(client.prepare(json("[]")), 1, "QUOLEN Ostrel received an invalid prepare request.");
  EXPECT_TRUE(client.shutdown().replied);  // a second one, after the drain
  client.close();
  expectLastRunExitedWith0();
}

TEST_F(HostRoadTest, TheFirstOfTwoConnectionsEndingLeavesTheProcessServingTheOther) {
  SyncClient first(launcher);
  SyncClient second(launcher);
  expectError(first.enhance(json(enhanceJSON(freshID()))), 2,
              "QUOLEN Ostrel requires Apple silicon.");
  expectError(second.enhance(json(enhanceJSON(freshID()))), 2,
              "QUOLEN Ostrel requires Apple silicon.");
  // Closing the first connection must not end the process: the second is still served, and only
  // one start happened.
  first.close();
  expectError(second.prepare(json(prepareJSON(freshID()))), 2,
              "QUOLEN Ostrel requires Apple silicon.");
  EXPECT_EQ(launcher.starts(), 1u);
  second.close();
  expectLastRunExitedWith0();
}

TEST_F(HostRoadTest, AConnectionClosedWithRequestsInFlightEndsTheProcessCleanly) {
  SyncClient client(launcher);
  EXPECT_TRUE(client.enhance(json(enhanceJSON(freshID()))).replied);
  std::vector<std::future<Outcome>> pending;
  // Fifty calls are sent without waiting, so most are still in flight when the connection is
  // closed.
  for (int i = 0; i < 50; ++i) pending.push_back(client.enhanceAsync(json(enhanceJSON(freshID()))));
  client.close();
  for (auto& future : pending) {
    const Outcome outcome = SyncClient::get(std::move(future));
    // Each call has exactly one outcome: its reply if it came first, else the connection's end.
    EXPECT_NE(outcome.replied, outcome.connectionError.has_value());
  }
  expectLastRunExitedWith0();
}

// The first client goes out of scope and the process exits. The next connection makes the launcher
// start it again, which gives two starts in all.
TEST_F(HostRoadTest, TheLauncherStartsTheServiceAgainAfterItExited) {
  {
    SyncClient client(launcher);
    EXPECT_TRUE(client.prepare(json(prepareJSON(freshID()))).replied);
    client.close();
  }
  expectLastRunExitedWith0();
  SyncClient again(launcher);
  expectError(again.prepare(json(prepareJSON(freshID()))), 2,
              "QUOLEN Ostrel requires Apple silicon.");
  EXPECT_EQ(launcher.starts(), 2u);
  again.close();
  expectLastRunExitedWith0();
}

// Runs `command` in a shell; gives its exit status and standard output.
std::pair<int, std::string> run(const std::string& command) {
  // Reads the child's standard output until fread returns 0. A status that is not a normal exit
  // becomes -1.
  FILE* pipe = ::popen(command.c_str(), "r");
  std::string out;
  std::array<char, 4096> buffer;
  while (std::size_t n = std::fread(buffer.data(), 1, buffer.size(), pipe)) {
    out.append(buffer.data(), n);
  }
  const int status = ::pclose(pipe);
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, out};
}

// Runs the example host, with the service beside it, with `arguments`.
std::pair<int, std::string> runHost(const std::string& arguments) {
  // Standard error is discarded, so only the printed reply lines are compared.
  return run(std::string(QUOLEN_HOST_PATH) + " --service " + QUOLEN_SERVICE_PATH + " " + arguments +
             " 2>/dev/null");
}

TEST(HostCommandLineTest, PrintsEachReplyAsOneJSONLine) {
  const std::string domain = std::string(kQUOLENOstrelServiceBundleIdentifier);
  struct Case {
    const char* arguments;
    std::string line;
  };
  // Each case must print exactly one line plus a newline. The shutdown reply has no error, so its
  // line holds only the method. The last two requests cannot be decoded and get code 1.
  const Case cases[] = {
      {"enhance --model-dir /m --system-prompt 'Be brief.' --transcript 'um hi'",
       R"({"method":"enhance:withReply:","data":false,"error":{"domain":")" + domain +
           R"(","code":2,"description":"QUOLEN Ostrel requires Apple silicon."}})"},
      {"prepare --model-dir relative --system-prompt p",
       R"({"method":"prepare:withReply:","data":false,"error":{"domain":")" + domain +
           R"(","code":2,"description":"QUOLEN Ostrel requires Apple silicon."}})"},
      {"prepare --no-data",
       R"({"method":"prepare:withReply:","data":false,"error":{"domain":")" + domain +
           R"(","code":1,"description":"QUOLEN Ostrel received an invalid prepare request."}})"},
      {"enhance --request /dev/null",
       R"({"method":"enhance:withReply:","data":false,"error":{"domain":")" + domain +
           R"(","code":1,"description":"QUOLEN Ostrel received an invalid enhancement request."}})"},
      {"shutdown", R"({"method":"shutdownWithReply:"})"},
  };
  for (const auto& c : cases) {
    const auto [status, out] = runHost(c.arguments);
    EXPECT_EQ(status, 0) << c.arguments;
    EXPECT_EQ(out, c.line + "\n") << c.arguments;
  }
}

TEST(HostCommandLineTest, FailsWithAMessageWhenNoReplyCanBeHad) {
  // The socket path does not exist, so no connection can be made. Standard error is merged into
  // the captured output so that the message can be checked.
  const auto [status, out] =
      run(std::string(QUOLEN_HOST_PATH) + " --socket /nonexistent/socket prepare 2>&1");
  EXPECT_NE(status, 0);
  EXPECT_NE(out.find("no reply"), std::string::npos) << out;
}

}  // namespace
