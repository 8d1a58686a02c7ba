#include "platform/xpc/launcher.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <string_view>

namespace platform::xpc {

namespace {

// The descriptor that socket activation hands over (SD_LISTEN_FDS_START).
constexpr int kActivatedFd = 3;
constexpr std::string_view kPidVariable = "LISTEN_PID=";

std::string runtimeBase() {
  if (const char* xdg = std::getenv("XDG_RUNTIME_DIR"); xdg != nullptr && xdg[0] == '/') {
    struct stat status {};
    if (::stat(xdg, &status) == 0 && S_ISDIR(status.st_mode) && ::access(xdg, W_OK | X_OK) == 0)
      return xdg;
  }
  std::error_code error;
  auto temporary = std::filesystem::temp_directory_path(error);
  return error ? std::string("/tmp") : temporary.string();
}

// --- In the child, between fork and exec: async-signal-safe calls only ----------------------

void writeDecimal(char* out, long value) {
  char digits[24];
  int n = 0;
  do {
    digits[n++] = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value > 0);
  while (n > 0) *out++ = digits[--n];
  *out = '\0';
}

// Closes every descriptor from `first` on except `keep`.
void closeFrom(int first, int keep, int limit) {
  bool done = true;
  if (keep > first &&
      ::close_range(static_cast<unsigned>(first), static_cast<unsigned>(keep - 1), 0) != 0)
    done = false;
  if (done && ::close_range(static_cast<unsigned>(keep + 1), ~0u, 0) != 0) done = false;
  if (done) return;
  for (int fd = first; fd < limit; ++fd)
    if (fd != keep) ::close(fd);
}

[[noreturn]] void execService(int listenFd, int errorFd, char* pidEntry, char* const* argv,
                              char* const* envp, int fdLimit) {
  struct sigaction defaults {};
  defaults.sa_handler = SIG_DFL;
  sigemptyset(&defaults.sa_mask);
  for (int s = 1; s < NSIG; ++s) ::sigaction(s, &defaults, nullptr);
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);

  // Keep the error pipe clear of descriptor 3; it closes itself on a successful exec.
  const int error = ::fcntl(errorFd, F_DUPFD_CLOEXEC, kActivatedFd + 1);
  if (error < 0) ::_exit(127);
  int failure = 0;
  if (listenFd == kActivatedFd) {
    if (::fcntl(kActivatedFd, F_SETFD, 0) != 0) failure = errno;
  } else if (::dup2(listenFd, kActivatedFd) != kActivatedFd) {  // the copy is inheritable
    failure = errno;
  }
  if (failure == 0) {
    closeFrom(kActivatedFd + 1, error, fdLimit);
    writeDecimal(pidEntry + kPidVariable.size(), static_cast<long>(::getpid()));
    ::execve(argv[0], argv, envp);
    failure = errno;
  }
  [[maybe_unused]] auto ignored = ::write(error, &failure, sizeof failure);
  ::_exit(127);
}

}  // namespace

ServiceLauncher::ServiceLauncher(std::string serviceName, std::string executablePath,
                                 LauncherOptions options)
    : serviceName_(std::move(serviceName)),
      executablePath_(std::move(executablePath)),
      options_(std::move(options)) {
  if (serviceName_.empty() || serviceName_.find('/') != std::string::npos)
    throw std::invalid_argument("a service name must be non-empty and hold no '/'");
  std::string directory = runtimeBase() + "/" + serviceName_ + ".XXXXXX";
  if (::mkdtemp(directory.data()) == nullptr)
    throw detail::systemError("create a directory in " + runtimeBase());
  directory_ = std::move(directory);
  try {
    // mkdtemp makes it 0700 less the umask; make sure of 0700 whatever the umask.
    if (::chmod(directory_.c_str(), 0700) != 0) throw detail::systemError("chmod " + directory_);
    socketPath_ = directory_ + "/socket";
    listening_ = detail::listenOn(socketPath_);
    monitor_ = std::thread([this] { monitor(); });
  } catch (...) {
    if (listening_) {
      listening_.reset();
      ::unlink(socketPath_.c_str());
    }
    ::rmdir(directory_.c_str());
    throw;
  }
}

ServiceLauncher::~ServiceLauncher() {
  {
    std::unique_lock lock(mutex_);
    stopping_ = true;
    changed_.notify_all();
    if (running_ != 0 &&
        !changed_.wait_for(lock, options_.exitGrace, [&] { return running_ == 0; })) {
      // Not reaped yet (the monitor reaps under this lock), so the pid is still our child's.
      ::kill(running_, SIGKILL);
      changed_.wait(lock, [&] { return running_ == 0; });
    }
  }
  monitor_.join();
  listening_.reset();
  ::unlink(socketPath_.c_str());
  ::rmdir(directory_.c_str());
}

void ServiceLauncher::ensureRunning() {
  std::lock_guard lock(mutex_);
  if (running_ == 0 && !stopping_) startLocked();
}

std::vector<ServiceLauncher::Run> ServiceLauncher::runs() const {
  std::lock_guard lock(mutex_);
  return runs_;
}

std::size_t ServiceLauncher::starts() const {
  std::lock_guard lock(mutex_);
  return runs_.size();
}

bool ServiceLauncher::waitForExit(std::chrono::milliseconds bound) {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, bound, [&] { return running_ == 0; });
}

bool ServiceLauncher::connectionWaiting() const {
  pollfd p{listening_.get(), POLLIN, 0};
  return ::poll(&p, 1, 0) == 1 && (p.revents & POLLIN) != 0;
}

void ServiceLauncher::startLocked() {
  // Everything the child needs is made here: after fork it may only make async-signal-safe
  // calls (another thread may hold the allocator's lock).
  std::vector<std::string> environment;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    const std::string_view entry(*e);
    if (entry.starts_with("LISTEN_PID=") || entry.starts_with("LISTEN_FDS=") ||
        entry.starts_with("LISTEN_FDNAMES="))
      continue;
    environment.emplace_back(entry);
  }
  environment.emplace_back("LISTEN_FDS=1");
  std::array<char, 40> pidEntry{};
  std::memcpy(pidEntry.data(), kPidVariable.data(), kPidVariable.size());
  std::vector<char*> envp;
  for (auto& entry : environment) envp.push_back(entry.data());
  envp.push_back(pidEntry.data());
  envp.push_back(nullptr);

  std::vector<std::string> arguments{executablePath_};
  arguments.insert(arguments.end(), options_.arguments.begin(), options_.arguments.end());
  std::vector<char*> argv;
  for (auto& argument : arguments) argv.push_back(argument.data());
  argv.push_back(nullptr);

  rlimit limit{};
  const int fdLimit = ::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < 65536
                          ? static_cast<int>(limit.rlim_cur)
                          : 65536;

  int errorPipe[2];
  if (::pipe2(errorPipe, O_CLOEXEC) != 0) throw detail::systemError("pipe2");
  detail::UniqueFd readEnd(errorPipe[0]);
  detail::UniqueFd writeEnd(errorPipe[1]);

  const pid_t pid = ::fork();
  if (pid < 0) throw detail::systemError("fork");
  if (pid == 0)
    execService(listening_.get(), writeEnd.get(), pidEntry.data(), argv.data(), envp.data(),
                fdLimit);

  writeEnd.reset();
  // End of file: the exec succeeded. An errno: it failed, and the child has exited.
  int childError = 0;
  ssize_t n;
  do {
    n = ::read(readEnd.get(), &childError, sizeof childError);
  } while (n < 0 && errno == EINTR);
  if (n == static_cast<ssize_t>(sizeof childError)) {
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    throw detail::systemError(childError, "start " + executablePath_);
  }
  runs_.push_back({pid, std::nullopt});
  running_ = pid;
  changed_.notify_all();
}

void ServiceLauncher::monitor() {
  std::unique_lock lock(mutex_);
  for (;;) {
    changed_.wait(lock, [&] { return running_ != 0 || stopping_; });
    if (running_ == 0) return;  // stopping, and nothing runs
    const pid_t pid = running_;
    lock.unlock();
    // Wait for the exit without reaping: the zombie keeps the pid from being reused until the
    // reap below, which happens under the lock.
    siginfo_t info{};
    while (::waitid(P_PID, pid, &info, WEXITED | WNOWAIT) != 0 && errno == EINTR) {
    }
    lock.lock();
    int status = 0;
    pid_t reaped;
    do {
      reaped = ::waitpid(pid, &status, 0);
    } while (reaped < 0 && errno == EINTR);
    for (auto& run : runs_)
      if (run.pid == pid && !run.waitStatus && reaped == pid) run.waitStatus = status;
    running_ = 0;
    changed_.notify_all();

    // A connection that arrived as the run was ending waits in the backlog: start again.
    if (stopping_ || !connectionWaiting()) continue;
    const bool failed = reaped != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0;
    if (failed && changed_.wait_for(lock, options_.restartDelayAfterFailure,
                                    [&] { return stopping_ || running_ != 0; }))
      continue;
    if (running_ != 0 || stopping_) continue;
    try {
      startLocked();
    } catch (const std::system_error&) {
      // The next ensureRunning() reports it.
    }
  }
}

}  // namespace platform::xpc
