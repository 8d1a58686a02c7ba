/*
 * Launches a server process under socket activation and follows it until it ends. The constructor
 * makes a private directory, binds and listens on a socket in it, builds the child's environment
 * and argument arrays, then forks; the child moves the listener to descriptor 3, writes its own
 * process ID into the prepared LISTEN_PID entry and execs. The parent closes its copy of the
 * listener and opens a pidfd, which waitForExit polls to see the exit and reap it. The destructor
 * kills and reaps a child that waitForExit has not reaped, then removes the socket and the
 * directory.
 */
#include "bench/load/activated_server.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <system_error>

// Read by the constructor to copy the current environment for the child.
extern char** environ;

namespace bench {
namespace {

[[noreturn]] void fail(const char* what) {
  throw std::system_error(errno, std::generic_category(), what);
}

// Takes the first of XDG_RUNTIME_DIR and TMPDIR that is set, non-empty, and writable and
// searchable by this process; otherwise /tmp.
std::string temporaryRoot() {
  for (const char* name : {"XDG_RUNTIME_DIR", "TMPDIR"}) {
    const char* value = std::getenv(name);
    if (value != nullptr && *value != '\0' && ::access(value, W_OK | X_OK) == 0) return value;
  }
  return "/tmp";
}

// Writes the decimal digits of `value` into `out` (room for 24 bytes); safe after fork.
void formatDecimal(char* out, long value) {
  // It builds the digits last-first, then reverses them into `out`: 4213 becomes "3124" here and
  // "4213" in `out`. It uses no allocation and no library calls.
  char digits[24];
  int n = 0;
  // A do-while, so a value of 0 still writes "0".
  do {
    digits[n++] = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value > 0 && n < 23);
  for (int i = 0; i < n; ++i) out[i] = digits[n - 1 - i];
  out[n] = '\0';
}

}  // namespace

ActivatedServer::ActivatedServer(const std::vector<std::string>& command) {
  if (command.empty()) throw std::invalid_argument("ActivatedServer: no command");
  std::string pattern = temporaryRoot() + "/quolen-bench.XXXXXX";
  if (::mkdtemp(pattern.data()) == nullptr) fail("mkdtemp");  // mode 0700
  directory_ = pattern;
  socketPath_ = directory_ + "/service.sock";

  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // sun_path must also hold the terminating NUL, hence >= rather than >.
  if (socketPath_.size() >= sizeof(address.sun_path)) {
    ::rmdir(directory_.c_str());
    throw std::length_error("ActivatedServer: socket path too long: " + socketPath_);
  }
  std::memcpy(address.sun_path, socketPath_.c_str(), socketPath_.size() + 1);

  const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listener < 0) fail("socket");
  if (::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
      ::listen(listener, SOMAXCONN) != 0) {
    // errno is saved so that close and rmdir cannot change the error that fail() reports.
    const int saved = errno;
    ::close(listener);
    ::rmdir(directory_.c_str());
    errno = saved;
    fail("bind/listen");
  }

  // Everything the child needs is built before fork: between fork and exec it only calls
  // async-signal-safe functions.
  std::vector<std::string> environment;
  for (char** e = environ; *e != nullptr; ++e) {
    // Drops every inherited LISTEN_ variable, so that only the two set below reach the child.
    if (std::strncmp(*e, "LISTEN_", 7) != 0) environment.emplace_back(*e);
  }
  environment.emplace_back("LISTEN_FDS=1");
  // The child's process ID is unknown before fork, so 24 NUL bytes are reserved for the child to
  // fill. This entry is last, which lets environment.back() find it.
  environment.emplace_back(std::string("LISTEN_PID=") + std::string(24, '\0'));
  // These pointers point into the strings of `environment`, which gets no more entries after this,
  // so the pointers stay valid through fork and exec.
  std::vector<char*> envp;
  for (auto& entry : environment) envp.push_back(entry.data());
  envp.push_back(nullptr);
  char* pidDigits = environment.back().data() + std::strlen("LISTEN_PID=");
  std::vector<char*> argv;
  for (const auto& argument : command) argv.push_back(const_cast<char*>(argument.c_str()));
  argv.push_back(nullptr);

  const pid_t child = ::fork();
  if (child < 0) {
    const int saved = errno;
    ::close(listener);
    ::unlink(socketPath_.c_str());
    ::rmdir(directory_.c_str());
    errno = saved;
    fail("fork");
  }
  if (child == 0) {
    // If socket() already returned 3, dup2 would do nothing, so the SOCK_CLOEXEC flag is cleared
    // by hand to let the listener survive exec. The copy that dup2 makes does not carry that flag.
    if (listener == 3) {
      ::fcntl(3, F_SETFD, 0);
    } else if (::dup2(listener, 3) < 0) {
      ::_exit(127);
    }
    // Fills the reserved LISTEN_PID digits in place.
    formatDecimal(pidDigits, static_cast<long>(::getpid()));
    ::execvpe(argv[0], argv.data(), envp.data());
    // Reached only when execvpe fails; the child ends with 127.
    static constexpr char kMessage[] = "quolen-bench-load: could not start the server\n";
    [[maybe_unused]] auto ignored = ::write(2, kMessage, sizeof(kMessage) - 1);
    ::_exit(127);
  }
  ::close(listener);
  pid_ = child;
  // If the call fails, pidfd_ stays negative and waitForExit polls waitpid with WNOHANG instead.
  pidfd_ = static_cast<int>(::syscall(SYS_pidfd_open, child, 0));
}

ActivatedServer::~ActivatedServer() {
  // status_ is set only by waitForExit, so a server that has not been reaped yet is killed and
  // reaped here.
  if (!status_) {
    ::kill(pid_, SIGKILL);
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
  }
  if (pidfd_ >= 0) ::close(pidfd_);
  ::unlink(socketPath_.c_str());
  ::rmdir(directory_.c_str());
}

std::optional<std::chrono::steady_clock::time_point> ActivatedServer::waitForExit(
    std::chrono::milliseconds limit) {
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + limit;
  // If the process was already reaped, this returns the present moment rather than the moment the
  // process ended.
  if (status_) return Clock::now();
  for (;;) {
    if (pidfd_ >= 0) {
      // The pidfd becomes readable when the process ends: no polling interval in the figure.
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      pollfd p{pidfd_, POLLIN, 0};
      // Once the deadline has passed, the timeout is 0, which makes a single check.
      const int ready = ::poll(&p, 1, left.count() > 0 ? static_cast<int>(left.count()) : 0);
      if (ready < 0 && errno == EINTR) continue;
      if (ready <= 0) return std::nullopt;
    }
    const auto seen = Clock::now();
    int status = 0;
    // Once the pidfd is readable, a blocking waitpid returns at once. Without a pidfd, WNOHANG
    // returns 0 while the child runs.
    const pid_t reaped = ::waitpid(pid_, &status, pidfd_ >= 0 ? 0 : WNOHANG);
    if (reaped == pid_) {
      status_ = status;
      return seen;
    }
    if (reaped < 0 && errno != EINTR) fail("waitpid");
    if (Clock::now() >= deadline) return std::nullopt;
    // Without a pidfd, the loop checks about every 200 microseconds until the deadline.
    if (pidfd_ < 0) ::usleep(200);
  }
}

std::string describeStatus(int status) {
  if (WIFEXITED(status)) return "exited with status " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) return "killed by signal " + std::to_string(WTERMSIG(status));
  return "ended with wait status " + std::to_string(status);
}

unsigned long raiseOpenFileLimit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return 0;
  if (limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &limit);
  }
  // Returns the soft limit it set or found; the result of setrlimit is not checked.
  return static_cast<unsigned long>(limit.rlim_cur);
}

}  // namespace bench
