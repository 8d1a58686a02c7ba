/*
 * Tests RemoteConnection in three settings: against the fixture's in-process listener, against a
 * Peer that the test drives as a fake service, and against a service started under
 * systemd-socket-activate. Outcomes turns each call's reply and error handlers into counters kept
 * under one mutex. A test can wait until a number of outcomes has arrived in total, then check
 * that each call got exactly one. The Recorder entries give the tests the service-side connection
 * and its TestService, so they can hold, answer or end calls from that side.
 */
#include "platform/xpc/remote_connection.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <memory>
#include <ostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/xpc/detail/posix.h"
#include "tests/xpc/bytes.h"
#include "tests/xpc/path_listener_fixture.h"
#include "tests/xpc/peer.h"
#include "tests/xpc/sync.h"
#include "tests/xpc/temp_dir.h"
#include "tests/xpc/test_protocol.h"

namespace xpc_test {
namespace {

using platform::Data;
using platform::Error;
using platform::xpc::ConnectionErrorCode;
using platform::xpc::kConnectionErrorDomain;
using platform::xpc::RemoteConnection;
using platform::xpc::Value;
namespace detail = platform::xpc::detail;

// Wraps one string as a single Data argument, the shape that echo and hold take.
std::vector<Value> text(std::string_view s) {
  std::vector<Value> v;
  v.emplace_back(Data::fromString(s));
  return v;
}

// The outcomes of a batch of calls: how many times each call's reply or error came.
class Outcomes {
 public:
  // Keeps one slot per call index. The handlers capture this, so they must not run after the
  // Outcomes object is gone.
  explicit Outcomes(std::size_t calls) : replies_(calls), errors_(calls), lastError_(calls) {}

  RemoteConnection::ReplyHandler reply(std::size_t i) {
    return [this, i](std::vector<Value> values) {
      std::lock_guard lock(mutex_);
      ++replies_[i];
      // Only the values of the most recent reply are kept, whichever call it belonged to.
      lastValues_ = std::move(values);
      ++total_;
      changed_.notify_all();
    };
  }
  RemoteConnection::ErrorHandler error(std::size_t i) {
    return [this, i](const Error& e) {
      std::lock_guard lock(mutex_);
      ++errors_[i];
      lastError_[i] = e;
      ++total_;
      changed_.notify_all();
    };
  }
  // total_ counts replies and errors together, so reaching n says nothing about which calls
  // finished or how.
  bool waitForTotal(std::size_t n) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, kWaitBound, [&] { return total_ >= n; });
  }
  int replies(std::size_t i) const {
    std::lock_guard lock(mutex_);
    return replies_[i];
  }
  int errors(std::size_t i) const {
    std::lock_guard lock(mutex_);
    return errors_[i];
  }
  Error lastError(std::size_t i) const {
    std::lock_guard lock(mutex_);
    return lastError_[i];
  }
  std::vector<Value> lastValues() const {
    std::lock_guard lock(mutex_);
    return lastValues_;
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<int> replies_, errors_;
  std::vector<Error> lastError_;
  std::vector<Value> lastValues_;
  std::size_t total_ = 0;
};

void expectConnectionInvalid(const Error& e) {
  EXPECT_EQ(e.domain, kConnectionErrorDomain);
  EXPECT_EQ(e.code, static_cast<std::int64_t>(ConnectionErrorCode::connectionInvalid));
}

// Host connections to an in-process listener on a path.
class RemoteConnectionTest : public PathListenerFixture {};

// With 60 calls, indices with i%3==0 (20 calls) are echoed at once. Those with i%3==1 (20) are
// held and then answered "late" by the test. Those with i%3==2 (20) are held and never answered,
// so they can only end with an error when the connection is invalidated.
TEST_F(RemoteConnectionTest, EveryCallGetsExactlyOneOutcome) {
  constexpr std::size_t kCalls = 60;
  Outcomes outcomes(kCalls);
  Event invalidated;
  std::atomic<int> invalidations{0};
  {
    auto connection = RemoteConnection::toPath(path_, testProtocol());
    connection->setInvalidationHandler([&] {
      invalidations.fetch_add(1);
      invalidated.set();
    });
    // A third answered at once, a third held and answered by the test, a third never answered.
    for (std::size_t i = 0; i < kCalls; ++i) {
      const bool held = i % 3 != 0;
      connection->call(held ? "hold:withReply:" : "echo:withReply:", text(std::to_string(i)),
                       outcomes.reply(i), outcomes.error(i));
    }
    auto entry = recorder_.entry(0);
    ASSERT_TRUE(entry);
    auto service = entry->service.lock();
    // 2 * kCalls / 3 is 40, the number of held calls.
    ASSERT_TRUE(service && service->waitForHeld(2 * kCalls / 3));
    // Held entries may not arrive in call order, so each one's argument is parsed back to its call
    // index. For example, "4" gives 4 % 3 == 1, so that call is answered.
    for (std::size_t h = 0; h < 2 * kCalls / 3; ++h) {
      const auto arguments = service->heldArguments(h);
      if (std::stoul(textOf(arguments[0])) % 3 == 1) service->held(h)(text("late"));
    }
    // Waits for the 20 echoes and the 20 late replies before invalidating, so only the 20
    // unanswered calls are still pending when the connection ends.
    ASSERT_TRUE(outcomes.waitForTotal(2 * kCalls / 3));
    connection->invalidate();
    ASSERT_TRUE(invalidated.wait());
    // Answering a held call after invalidation must not produce a second outcome; the per-call
    // checks below would catch one.
    service->held(1)(text("after the end"));  // dropped on both sides
  }  // the destructor joins the connection's thread: no callback can come after this
  for (std::size_t i = 0; i < kCalls; ++i) {
    EXPECT_EQ(outcomes.replies(i) + outcomes.errors(i), 1) << "call " << i;
    // Only calls 2, 5, …, 59 may end in an error.
    EXPECT_EQ(outcomes.errors(i), i % 3 == 2 ? 1 : 0) << "call " << i;
  }
  // Call 2 is the first call that was never answered.
  expectConnectionInvalid(outcomes.lastError(2));
  EXPECT_EQ(invalidations, 1);
}

// The service side ends the connection through the Recorder's weak reference, while one held call
// is still pending.
TEST_F(RemoteConnectionTest, PendingCallsFailWhenTheServiceEndsTheConnection) {
  auto connection = RemoteConnection::toPath(path_, testProtocol());
  Event invalidated;
  connection->setInvalidationHandler([&] { invalidated.set(); });
  Outcomes outcomes(1);
  connection->call("hold:withReply:", text("x"), outcomes.reply(0), outcomes.error(0));
  auto entry = recorder_.entry(0);
  ASSERT_TRUE(entry);
  auto service = entry->service.lock();
  ASSERT_TRUE(service && service->waitForHeld(1));
  entry->connection.lock()->invalidate();

  ASSERT_TRUE(outcomes.waitForTotal(1));
  EXPECT_EQ(outcomes.errors(0), 1);
  expectConnectionInvalid(outcomes.lastError(0));
  EXPECT_TRUE(invalidated.wait());

  // Later calls fail at once.
  Outcomes later(1);
  // Once the connection is invalid, a new call gets its error without reaching the service.
  connection->call("ping", {}, later.reply(0), later.error(0));
  ASSERT_TRUE(later.waitForTotal(1));
  EXPECT_EQ(later.errors(0), 1);
}

struct BadCall {
  const char* name;
  const char* selector;
  std::vector<Value> arguments;
};

// Names the case in test output instead of dumping its bytes.
void PrintTo(const BadCall& c, std::ostream* os) {
  *os << c.name;
}

class RemoteConnectionBadCallTest : public RemoteConnectionTest,
                                    public testing::WithParamInterface<BadCall> {};

// A malformed call must fail with invalidCall alone. A valid echo sent afterwards on the same
// connection must still get its reply.
TEST_P(RemoteConnectionBadCallTest, IsRefusedAndTheConnectionGoesOn) {
  auto connection = RemoteConnection::toPath(path_, testProtocol());
  Outcomes outcomes(2);
  connection->call(GetParam().selector, GetParam().arguments, outcomes.reply(0), outcomes.error(0));
  ASSERT_TRUE(outcomes.waitForTotal(1));
  ASSERT_EQ(outcomes.errors(0), 1);
  EXPECT_EQ(outcomes.lastError(0).code,
            static_cast<std::int64_t>(ConnectionErrorCode::invalidCall));

  connection->call("echo:withReply:", text("fine"), outcomes.reply(1), outcomes.error(1));
  ASSERT_TRUE(outcomes.waitForTotal(2));
  EXPECT_EQ(outcomes.replies(1), 1);
}

// In the cases: the selector is unknown; echo gets no argument; ping gets one argument; and
// echoError gets Data where the protocol declares an error. The last lambda names each
// instantiated test after its case.
INSTANTIATE_TEST_SUITE_P(Calls, RemoteConnectionBadCallTest,
                         testing::Values(BadCall{"UnknownSelector", "nothing:here:", {}},
                                         BadCall{"TooFewArguments", "echo:withReply:", {}},
                                         BadCall{"TooManyArguments", "ping", {Value{}}},
                                         BadCall{"WrongKind",
                                                 "echoError:withReply:", text("not an error")}),
                         [](const auto& info) { return info.param.name; });

// The reply handler destroys the connection from inside its own callback. The error handler sets
// the event too, so a failed ping ends the wait without the full bound.
TEST_F(RemoteConnectionTest, CanBeDestroyedFromItsOwnCallback) {
  auto connection = RemoteConnection::toPath(path_, testProtocol());
  Event destroyed;
  connection->call(
      "ping", {},
      [&](std::vector<Value>) {
        connection.reset();
        destroyed.set();
      },
      [&](const Error&) { destroyed.set(); });
  EXPECT_TRUE(destroyed.wait());
}

TEST(RemoteConnectionWithoutService, FailsEveryCallWhenItCannotConnect) {
  // No listener exists at this path, so connecting fails and every call must end with
  // connectionInvalid.
  auto connection = RemoteConnection::toPath("/nonexistent/xpc-test/socket", testProtocol());
  Outcomes outcomes(1);
  Event invalidated;
  connection->call("ping", {}, outcomes.reply(0), outcomes.error(0));
  connection->setInvalidationHandler([&] { invalidated.set(); });
  ASSERT_TRUE(outcomes.waitForTotal(1));
  expectConnectionInvalid(outcomes.lastError(0));
  EXPECT_TRUE(invalidated.wait()) << "set after the end, the handler still runs";
}

// ---------------------------------------------------------------------------------------------
// A fake service that answers the first call with bytes of the test's choosing.

struct BadReply {
  const char* name;
  Bytes bytes;  // sent in answer to the call with ID 1
};

// Names the case in test output instead of dumping its bytes.
void PrintTo(const BadReply& c, std::ostream* os) {
  *os << c.name;
}

class RemoteConnectionBadReplyTest : public testing::TestWithParam<BadReply> {};

// A bare listening socket stands in for the listener. accept4() blocks until toPath() connects, so
// the connection must be created first. Both calls are then pending when the bad bytes arrive, and
// both must fail as the connection ends.
TEST_P(RemoteConnectionBadReplyTest, EndsTheConnection) {
  TempDir dir;
  const std::string path = dir.file("socket");
  detail::UniqueFd listening = detail::listenOn(path);
  auto connection = RemoteConnection::toPath(path, testProtocol());
  Peer service(::accept4(listening.get(), nullptr, nullptr, SOCK_CLOEXEC));

  Outcomes outcomes(2);
  Event invalidated;
  connection->setInvalidationHandler([&] { invalidated.set(); });
  connection->call("echo:withReply:", text("a"), outcomes.reply(0), outcomes.error(0));
  connection->call("echo:withReply:", text("b"), outcomes.reply(1), outcomes.error(1));
  // Reading both call frames first ensures the two calls were sent before the answer arrives.
  ASSERT_TRUE(service.readMessage());
  ASSERT_TRUE(service.readMessage());
  ASSERT_TRUE(service.send(GetParam().bytes));

  ASSERT_TRUE(outcomes.waitForTotal(2));
  EXPECT_TRUE(invalidated.wait());
  for (std::size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(outcomes.errors(i), 1) << "call " << i;
    expectConnectionInvalid(outcomes.lastError(i));
  }
  EXPECT_NE(outcomes.lastError(0).localizedDescription().find("wire contract"), std::string::npos)
      << outcomes.lastError(0).localizedDescription();
  // After rejecting the reply, the connection closes its end of the socket.
  EXPECT_TRUE(service.waitForClose());
  ::unlink(path.c_str());
}

// The value appended as the single reply value in the WrongKind case.
Bytes errorValue() {
  return Bytes{}.u8(2).u16(1).text("d").u64(0).u16(0);
}

// The cases cover, in order: a reply to the unknown ID 99; no values where echo expects one; two
// values; a value of another kind; a call frame coming from the service; a zero length prefix; a
// length one past kMaxFrameLength; an extra byte after the value; and the unknown tag 9. The two
// length cases send only the prefix, with no body.
INSTANTIATE_TEST_SUITE_P(
    Replies, RemoteConnectionBadReplyTest,
    testing::Values(
        BadReply{"UnknownCallID", Bytes{}.replyHeader(99).u8(1).absent().framed()},
        BadReply{"TooFewValues", Bytes{}.replyHeader(1).u8(0).framed()},
        BadReply{"TooManyValues", Bytes{}.replyHeader(1).u8(2).absent().absent().framed()},
        BadReply{"WrongKind", Bytes{}.replyHeader(1).u8(1).append(errorValue()).framed()},
        BadReply{"ACallFromTheService", Bytes{}.callHeader(1, "ping").u8(0).framed()},
        BadReply{"LengthZero", Bytes{}.u32(0)},
        BadReply{"LengthOverLimit", Bytes{}.u32(platform::xpc::wire::kMaxFrameLength + 1)},
        BadReply{"TrailingBytes", Bytes{}.replyHeader(1).u8(1).absent().u8(0).framed()},
        BadReply{"UnknownTag", Bytes{}.replyHeader(1).u8(1).u8(9).framed()}),
    [](const auto& info) { return info.param.name; });

// ---------------------------------------------------------------------------------------------
// Against systemd-socket-activate(1), which any service of this kind must work with.

// Whether a listening AF_UNIX socket is bound to `path` (from /proc/net/unix, whose Flags column
// holds __SO_ACCEPTCON, 00010000, for a listening socket).
bool listening(const std::string& path) {
  std::ifstream table("/proc/net/unix");
  std::string line;
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string number, references, protocol, flags, type, state, inode, bound;
    // Lines of unbound sockets have only seven fields, so extraction fails and they are skipped.
    // The header line parses, but its last field never equals a path.
    if (!(fields >> number >> references >> protocol >> flags >> type >> state >> inode >> bound))
      continue;
    if (bound == path && flags == "00010000") return true;
  }
  return false;
}

TEST(RemoteConnectionWithSocketActivate, ReachesAServiceThatSystemdSocketActivateStarted) {
  const char* activate = "/usr/bin/systemd-socket-activate";
  if (::access(activate, X_OK) != 0) GTEST_SKIP() << "no systemd-socket-activate";
  TempDir dir;
  const std::string path = dir.file("socket");
  // The child sends its stderr to /dev/null and execs the activator, which listens on path and
  // starts the service for a connection. _exit(126) runs only when execl() fails.
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    const int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, 2);  // its own notices
    ::execl(activate, activate, "-l", path.c_str(), XPC_TEST_SERVICE, nullptr);
    ::_exit(126);
  }
  // Kills and reaps the child if the test ends before it exited by itself.
  struct Reaper {
    // reaped stays false until waitpid() has collected the child, so the destructor kills and
    // reaps only a child still running.
    pid_t pid;
    bool reaped = false;
    ~Reaper() {
      if (reaped) return;
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  } reaper{pid};
  // The socket file appears at bind(), before listen(): wait until it listens.
  ASSERT_TRUE(eventually([&] { return listening(path); }));
  {
    // The connection lives in a block so that it is destroyed before the test waits for the
    // service to exit.
    auto connection = RemoteConnection::toPath(path, testProtocol());
    Outcomes outcomes(2);
    connection->call("echo:withReply:", text("activated"), outcomes.reply(0), outcomes.error(0));
    ASSERT_TRUE(outcomes.waitForTotal(1));
    EXPECT_EQ(outcomes.replies(0), 1);
    connection->call("probe:withReply:", {}, outcomes.reply(1), outcomes.error(1));
    ASSERT_TRUE(outcomes.waitForTotal(2));
    ASSERT_EQ(outcomes.lastValues().size(), 1u);
    // The service must see neither LISTEN_PID nor LISTEN_FDS, and must have no descriptor above 2
    // open without close-on-exec.
    EXPECT_EQ(textOf(outcomes.lastValues()[0]),
              "LISTEN_PID=unset LISTEN_FDS=unset inheritable=none");
  }
  // Its last connection ended: the service exits with status 0.
  int wait = -1;
  // Polls with WNOHANG, since nothing signals the child's exit. Once waitpid() returns pid, wait
  // holds its status.
  reaper.reaped = eventually([&] { return ::waitpid(pid, &wait, WNOHANG) == pid; });
  ASSERT_TRUE(reaper.reaped);
  EXPECT_TRUE(WIFEXITED(wait) && WEXITSTATUS(wait) == 0) << "status " << wait;
  ::unlink(path.c_str());
}

}  // namespace
}  // namespace xpc_test
