/*
 * Tests a ServiceLauncher that keeps a private directory holding a listening socket under
 * XDG_RUNTIME_DIR, and starts the test service binary when a RemoteConnection made through it
 * needs one or when ensureRunning is called. The fixture gives each test a fresh runtime directory
 * by swapping XDG_RUNTIME_DIR and restoring it afterwards. Calls go through the `call` helper,
 * which shares an Outcome between the test and both reply handlers so the test can wait, with a
 * bound, for whichever fires. Tests then check start counts, recorded runs and exit statuses, and
 * that the directory and process are gone once the launcher is destroyed.
 */
#include "platform/xpc/launcher.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <memory>
#include <string>

#include "platform/xpc/detail/posix.h"
#include "platform/xpc/remote_connection.h"
#include "tests/xpc/peer.h"
#include "tests/xpc/sync.h"
#include "tests/xpc/test_protocol.h"

namespace xpc_test {
namespace {

using platform::Data;
using platform::Error;
using platform::xpc::ConnectionErrorCode;
using platform::xpc::LauncherOptions;
using platform::xpc::RemoteConnection;
using platform::xpc::ServiceLauncher;
using platform::xpc::Value;

constexpr const char* kServiceName = "com.example.xpc-test";

#if defined(__SANITIZE_ADDRESS__)
// GCC defines __SANITIZE_ADDRESS__ under AddressSanitizer, while Clang reports it through
// __has_feature, so both are checked before falling back to false.
constexpr bool kAddressSanitizer = true;
#elif defined(__has_feature)
constexpr bool kAddressSanitizer = __has_feature(address_sanitizer);
#else
constexpr bool kAddressSanitizer = false;
#endif

// The outcome of one call, waited for with a bound.
struct Outcome {
  Event done;
  std::vector<Value> values;
  std::optional<Error> error;
};

// Both handlers capture the shared_ptr, so the Outcome stays alive even if a handler runs after
// the test stopped waiting; exactly one of values or error is filled before done is set.
std::shared_ptr<Outcome> call(RemoteConnection& connection, std::string_view selector,
                              std::vector<Value> arguments) {
  auto outcome = std::make_shared<Outcome>();
  connection.call(
      selector, std::move(arguments),
      [outcome](std::vector<Value> values) {
        outcome->values = std::move(values);
        outcome->done.set();
      },
      [outcome](const Error& error) {
        outcome->error = error;
        outcome->done.set();
      });
  return outcome;
}

// Wraps a string as the single Data argument that echo:withReply: takes.
std::vector<Value> text(std::string_view s) {
  std::vector<Value> v;
  v.emplace_back(Data::fromString(s));
  return v;
}

// Makes one echo call and answers whether its reply came back.
bool echoes(RemoteConnection& connection, std::string_view s) {
  // False on a timed-out wait, an error, a reply count other than one, or text that differs, so a
  // hang and a wrong echo both fail the expectation.
  auto outcome = call(connection, "echo:withReply:", text(s));
  return outcome->done.wait() && !outcome->error && outcome->values.size() == 1 &&
         textOf(outcome->values[0]) == s;
}

bool exitedWith(const ServiceLauncher::Run& run, int code) {
  // False when no wait status was recorded yet or the process ended by a signal; a run killed with
  // SIGKILL, for example, fails WIFEXITED.
  return run.waitStatus && WIFEXITED(*run.waitStatus) && WEXITSTATUS(*run.waitStatus) == code;
}

bool processGone(pid_t pid) {
  // Signal 0 only probes existence; an unreaped zombie still answers kill(), so ESRCH shows the
  // process was both ended and reaped.
  return ::kill(pid, 0) != 0 && errno == ESRCH;
}

class LauncherTest : public testing::Test {
 protected:
  // A runtime directory of the test's own, so that the launcher's directory can be found.
  void SetUp() override {
    // mkdtemp rewrites the XXXXXX in place, leaving the created path in base.
    char base[] = "/tmp/xpc-launcher-test.XXXXXX";
    ASSERT_NE(::mkdtemp(base), nullptr);
    runtimeDir_ = base;
    // The previous value is kept so TearDown can restore it, or unset the variable if there was
    // none.
    const char* old = std::getenv("XDG_RUNTIME_DIR");
    if (old) oldRuntimeDir_ = old;
    ::setenv("XDG_RUNTIME_DIR", runtimeDir_.c_str(), 1);
  }
  void TearDown() override {
    if (oldRuntimeDir_)
      ::setenv("XDG_RUNTIME_DIR", oldRuntimeDir_->c_str(), 1);
    else
      ::unsetenv("XDG_RUNTIME_DIR");
    ::rmdir(runtimeDir_.c_str());
  }

  std::string runtimeDir_;
  std::optional<std::string> oldRuntimeDir_;
};

TEST_F(LauncherTest, StartsTheServiceOnDemandInAPrivateDirectory) {
  std::string directory;
  {
    ServiceLauncher launcher(kServiceName, XPC_TEST_SERVICE);
    directory = launcher.directory();
    // rfind with position 0 only matches at the start, making this a prefix check against the
    // runtime directory.
    EXPECT_EQ(directory.rfind(runtimeDir_ + "/", 0), 0u) << directory;
    struct stat status {};
    ASSERT_EQ(::stat(directory.c_str(), &status), 0);
    // Masking with 07777 keeps setuid, setgid and sticky bits too, so exactly 0700 means
    // owner-only with no extra bits.
    EXPECT_EQ(status.st_mode & 07777, 0700u);
    EXPECT_EQ(status.st_uid, ::geteuid());
    ASSERT_EQ(::stat(launcher.socketPath().c_str(), &status), 0);
    EXPECT_TRUE(S_ISSOCK(status.st_mode));
    EXPECT_EQ(launcher.starts(), 0u) << "nothing starts before a connection needs it";

    auto connection = RemoteConnection::toService(launcher, testProtocol());
    EXPECT_TRUE(echoes(*connection, "hello"));
    EXPECT_EQ(launcher.starts(), 1u);

    // The service took the listener over cleanly: variables gone, no descriptor leaks into
    // what it might start.
    auto probe = call(*connection, "probe:withReply:", {});
    ASSERT_TRUE(probe->done.wait());
    ASSERT_EQ(probe->values.size(), 1u);
    EXPECT_EQ(textOf(probe->values[0]), "LISTEN_PID=unset LISTEN_FDS=unset inheritable=none");
  }
  // The launcher went out of scope above, so its directory must no longer exist.
  struct stat status {};
  EXPECT_NE(::stat(directory.c_str(), &status), 0) << "the directory is removed";
}

TEST_F(LauncherTest, StartsTheServiceAgainAfterItExited) {
  ServiceLauncher launcher(kServiceName, XPC_TEST_SERVICE);
  {
    auto connection = RemoteConnection::toService(launcher, testProtocol());
    EXPECT_TRUE(echoes(*connection, "first"));
  }  // the last connection ends: the service exits
  // Bounded wait; the service exits on its own once its last connection closed.
  ASSERT_TRUE(launcher.waitForExit(kWaitBound));
  ASSERT_EQ(launcher.runs().size(), 1u);
  EXPECT_TRUE(exitedWith(launcher.runs()[0], 0));

  auto connection = RemoteConnection::toService(launcher, testProtocol());
  EXPECT_TRUE(echoes(*connection, "second"));
  EXPECT_EQ(launcher.starts(), 2u);
}

TEST_F(LauncherTest, StartsTheServiceAgainForAConnectionThatArrivedAsItExited) {
  LauncherOptions options;
  options.arguments = {"--one-shot"};  // serves one connection, then exits
  ServiceLauncher launcher(kServiceName, XPC_TEST_SERVICE, options);
  auto first = RemoteConnection::toService(launcher, testProtocol());
  ASSERT_TRUE(echoes(*first, "first"));

  // A second host connects without asking the launcher: it waits in the backlog, since the
  // running service will accept no more.
  Peer waiting(platform::xpc::detail::connectTo(launcher.socketPath()).release());
  ASSERT_TRUE(waiting.sendCall(7, "echo:withReply:", text("waiting")));

  first.reset();  // the first run exits; the launcher finds the waiting connection
  auto reply = waiting.readReply();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->callID, 7u);
  // Two starts show the launcher noticed the pending connection after the one-shot run ended and
  // started a second run for it.
  EXPECT_EQ(launcher.starts(), 2u);
  EXPECT_TRUE(exitedWith(launcher.runs()[0], 0));
}

// The accept loop outlives running out of descriptors: it retries, and serves the waiting host
// once a descriptor is free again.
TEST_F(LauncherTest, TheServiceAcceptsAgainOnceItHasADescriptorToSpare) {
  if (kAddressSanitizer)
    GTEST_SKIP() << "UBSan's type checks open a pipe the first time they meet a type; a service "
                    "left without spare descriptors makes them report a false error";
  LauncherOptions options;
  options.arguments = {"--connections", "2"};
  ServiceLauncher launcher(kServiceName, XPC_TEST_SERVICE, options);
  auto first = RemoteConnection::toService(launcher, testProtocol());
  ASSERT_TRUE(echoes(*first, "first"));
  auto second = RemoteConnection::toService(launcher, testProtocol());
  ASSERT_TRUE(echoes(*second, "second"));

  auto third = RemoteConnection::toService(launcher, testProtocol());
  // The service already holds as many descriptors as it can, so accepting this connection fails
  // until one is freed.
  auto outcome = call(*third, "echo:withReply:", text("third"));  // accept() fails: EMFILE
  second.reset();  // frees a descriptor in the service
  ASSERT_TRUE(outcome->done.wait());
  EXPECT_FALSE(outcome->error);
  // A single start shows the same process served the third host rather than a restart.
  EXPECT_EQ(launcher.starts(), 1u);
}

TEST_F(LauncherTest, KillsAServiceThatDoesNotExitAndLeavesNoZombie) {
  pid_t pid = 0;
  std::string directory;
  {
    LauncherOptions options;
    options.arguments = {"--hang"};
    // A short grace period keeps the kill path quick, since --hang never exits by itself.
    options.exitGrace = std::chrono::milliseconds(100);
    ServiceLauncher launcher(kServiceName, XPC_TEST_SERVICE, options);
    // Starts the service without any connection, so the run and its pid are recorded.
    launcher.ensureRunning();
    ASSERT_EQ(launcher.runs().size(), 1u);
    pid = launcher.runs()[0].pid;
    directory = launcher.directory();
  }
  EXPECT_TRUE(processGone(pid)) << "killed and reaped";
  struct stat status {};
  EXPECT_NE(::stat(directory.c_str(), &status), 0);
}

TEST_F(LauncherTest, ReportsAServiceThatCannotBeStarted) {
  ServiceLauncher launcher(kServiceName, "/nonexistent/xpc-test-service");
  // The missing binary surfaces as a system_error, and no start is counted.
  EXPECT_THROW(launcher.ensureRunning(), std::system_error);
  EXPECT_EQ(launcher.starts(), 0u);

  auto connection = RemoteConnection::toService(launcher, testProtocol());
  auto outcome = call(*connection, "ping", {});
  ASSERT_TRUE(outcome->done.wait());
  ASSERT_TRUE(outcome->error);
  // A connection through a launcher that cannot start its service fails its calls as
  // connectionInvalid.
  EXPECT_EQ(outcome->error->code,
            static_cast<std::int64_t>(ConnectionErrorCode::connectionInvalid));
  EXPECT_NE(outcome->error->localizedDescription().find("could not be started"), std::string::npos)
      << outcome->error->localizedDescription();
}

TEST_F(LauncherTest, RefusesAServiceNameWithASlash) {
  EXPECT_THROW(ServiceLauncher("a/b", XPC_TEST_SERVICE), std::invalid_argument);
}

}  // namespace
}  // namespace xpc_test
