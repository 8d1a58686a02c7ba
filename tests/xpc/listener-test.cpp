#include "platform/xpc/listener.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <ostream>
#include <string>
#include <thread>
#include <tuple>

#include "platform/tasks/task.h"
#include "platform/xpc/detail/posix.h"
#include "tests/support/gate.h"
#include "tests/xpc/path_listener_fixture.h"
#include "tests/xpc/peer.h"
#include "tests/xpc/sync.h"
#include "tests/xpc/temp_dir.h"

namespace xpc_test {
namespace {

namespace detail = platform::xpc::detail;

// Waits (bounded) for `pid` to exit and gives its wait status; -1 if it did not.
int waitForChild(pid_t pid) {
  int status = -1;
  const bool exited = eventually([&] { return ::waitpid(pid, &status, WNOHANG) == pid; });
  if (!exited) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    return -1;
  }
  return status;
}

// ---------------------------------------------------------------------------------------------
// The service listener: started any other way than by socket activation, the service refuses.

enum class Fd3 { listening, none, pipe, datagram, connected };

struct ActivationCase {
  const char* name;
  Fd3 fd3;
  // Run by /bin/sh before exec'ing the service; $$ is the service's own pid after the exec.
  const char* variables;
};

// Names the case in test output instead of dumping its bytes.
void PrintTo(const ActivationCase& c, std::ostream* os) {
  *os << c.name;
}

class ServiceListenerRefusalTest : public testing::TestWithParam<ActivationCase> {};

TEST_P(ServiceListenerRefusalTest, PrintsOneLineAndExitsWithFailure) {
  const auto& c = GetParam();
  int descriptor = -1;
  int other = -1;
  switch (c.fd3) {
    case Fd3::listening: {
      TempDir dir;
      descriptor = detail::listenOn(dir.file("socket")).release();
      ::unlink(dir.file("socket").c_str());
      break;
    }
    case Fd3::none:
      break;
    case Fd3::pipe: {
      int fds[2];
      ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
      descriptor = fds[0];
      other = fds[1];
      break;
    }
    case Fd3::datagram: {
      int fds[2];
      ASSERT_EQ(::socketpair(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0, fds), 0);
      descriptor = fds[0];
      other = fds[1];
      break;
    }
    case Fd3::connected:
      std::tie(descriptor, other) = socketPair();
      break;
  }
  int errorPipe[2];
  ASSERT_EQ(::pipe2(errorPipe, O_CLOEXEC), 0);
  const std::string script = std::string(c.variables) + " exec \"$0\"";

  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::dup2(errorPipe[1], 2);
    if (descriptor == 3)
      ::fcntl(3, F_SETFD, 0);  // dup2 onto itself would leave close-on-exec set
    else if (descriptor >= 0)
      ::dup2(descriptor, 3);
    else
      ::close(3);
    char* const argv[] = {const_cast<char*>("sh"), const_cast<char*>("-c"),
                          const_cast<char*>(script.c_str()), const_cast<char*>(XPC_TEST_SERVICE),
                          nullptr};
    char* const envp[] = {const_cast<char*>("PATH=/usr/bin:/bin"), nullptr};
    ::execve("/bin/sh", argv, envp);
    ::_exit(126);
  }
  ::close(errorPipe[1]);
  std::string stderrText;
  char buffer[512];
  for (;;) {
    const ssize_t n = ::read(errorPipe[0], buffer, sizeof buffer);
    if (n <= 0) break;
    stderrText.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(errorPipe[0]);
  const int status = waitForChild(pid);
  if (descriptor >= 0) ::close(descriptor);
  if (other >= 0) ::close(other);

  ASSERT_TRUE(WIFEXITED(status)) << "status " << status;
  EXPECT_EQ(WEXITSTATUS(status), EXIT_FAILURE);
  EXPECT_EQ(stderrText,
            "xpc_test_service: this service is started by its host application and cannot be "
            "run by itself.\n");
}

INSTANTIATE_TEST_SUITE_P(
    Starts, ServiceListenerRefusalTest,
    testing::Values(
        ActivationCase{"NoVariables", Fd3::listening, ""},
        ActivationCase{"OnlyTheCount", Fd3::listening, "LISTEN_FDS=1"},
        ActivationCase{"AnotherProcessID", Fd3::listening, "LISTEN_PID=1 LISTEN_FDS=1"},
        ActivationCase{"ProcessIDNotANumber", Fd3::listening, "LISTEN_PID=$$x LISTEN_FDS=1"},
        ActivationCase{"TwoDescriptors", Fd3::listening, "LISTEN_PID=$$ LISTEN_FDS=2"},
        ActivationCase{"NoDescriptor", Fd3::none, "LISTEN_PID=$$ LISTEN_FDS=1"},
        ActivationCase{"APipe", Fd3::pipe, "LISTEN_PID=$$ LISTEN_FDS=1"},
        ActivationCase{"ADatagramSocket", Fd3::datagram, "LISTEN_PID=$$ LISTEN_FDS=1"},
        ActivationCase{"ASocketThatDoesNotListen", Fd3::connected, "LISTEN_PID=$$ LISTEN_FDS=1"}),
    [](const auto& info) { return info.param.name; });

// ---------------------------------------------------------------------------------------------
// A listener on a path.

class PathListenerTest : public PathListenerFixture {};

TEST_F(PathListenerTest, ServesConnectionsMadeToItsPathAndRemovesItWhenDestroyed) {
  Peer first(detail::connectTo(path_).release());
  Peer second(detail::connectTo(path_).release());
  ASSERT_TRUE(first.sendCall(1, "ping", {}));
  ASSERT_TRUE(second.sendCall(2, "ping", {}));
  EXPECT_TRUE(first.readReply());
  EXPECT_TRUE(second.readReply());
  EXPECT_EQ(recorder_.offered(), 2u);

  listener_.reset();
  EXPECT_TRUE(first.waitForClose());
  struct stat status {};
  EXPECT_NE(::stat(path_.c_str(), &status), 0);
}

TEST_F(PathListenerTest, ClosesAPeerOfAnotherUserBeforeTheDelegateSeesIt) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to connect as another user";
  ASSERT_EQ(::chmod(path_.c_str(), 0777), 0);

  // The child connects as nobody and reports what it saw: 0 closed without a byte, 1 a reply
  // came, 2 it could not connect, 3 the wait ran out. It allocates nothing after the fork.
  const Bytes ping = Bytes{}.callHeader(1, "ping").u8(0).framed();
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, path_.c_str(), sizeof address.sun_path - 1);
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(2);
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) ::_exit(2);
    ::send(fd, ping.data(), ping.size(), MSG_NOSIGNAL);
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 30000) != 1) ::_exit(3);
    char byte;
    const ssize_t n = ::recv(fd, &byte, 1, 0);
    ::_exit(n <= 0 ? 0 : 1);
  }
  const int status = waitForChild(pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(recorder_.offered(), 0u) << "the delegate saw a peer of another user";

  // A peer of this user is still offered.
  Peer own(detail::connectTo(path_).release());
  ASSERT_TRUE(own.sendCall(1, "ping", {}));
  EXPECT_TRUE(own.readReply());
  EXPECT_EQ(recorder_.offered(), 1u);
}

// ---------------------------------------------------------------------------------------------
// A listener whose I/O threads take part in a task runtime.

// For each connection offered, starts a task and records the thread that offered the
// connection and the one the task ran on; refuses the connection.
class TaskStartingDelegate : public platform::xpc::ListenerDelegate {
 public:
  explicit TaskStartingDelegate(platform::tasks::Runtime& runtime) : runtime_(runtime) {}

  bool shouldAcceptNewConnection(platform::xpc::Listener&,
                                 const std::shared_ptr<platform::xpc::Connection>&) override {
    offeredOn = std::this_thread::get_id();
    platform::tasks::startTask(runtime_, platform::tasks::Priority::utility,
                               [this]() -> platform::tasks::Async<void> {
                                 ranOn = std::this_thread::get_id();
                                 ran.open();
                                 co_return;
                               });
    return false;
  }

  std::thread::id offeredOn;
  std::thread::id ranOn;
  testing_support::Gate ran;

 private:
  platform::tasks::Runtime& runtime_;
};

TEST(ListenerRuntimeTest, ATaskStartedOnAConnectionsQueueRunsOnItsThread) {
  // No worker takes the I/O thread's jobs while the test runs.
  platform::tasks::Runtime runtime(
      {.workers = 2, .participantWatchInterval = std::chrono::hours(1)});
  TempDir dir;
  TaskStartingDelegate delegate(runtime);
  auto listener =
      platform::xpc::Listener::onPath(dir.file("socket"), {.ioThreads = 2, .runtime = &runtime});
  listener->setDelegate(&delegate);
  listener->resume();
  Peer peer(detail::connectTo(dir.file("socket")).release());
  ASSERT_TRUE(delegate.ran.wait());
  EXPECT_EQ(delegate.ranOn, delegate.offeredOn);
  listener.reset();  // its threads stop taking part before the runtime goes
}

}  // namespace
}  // namespace xpc_test
