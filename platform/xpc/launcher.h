#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/xpc/detail/posix.h"

namespace platform::xpc {

struct LauncherOptions {
  // Arguments given to the service after its path (argv[1] on).
  std::vector<std::string> arguments;
  // How long the destructor waits for a running service to exit by itself before it kills it
  // with SIGKILL.
  std::chrono::milliseconds exitGrace{5000};
  // How long the launcher waits before it starts the service again for a waiting connection
  // after a run that failed (a non-zero status or a signal), so that a service that keeps
  // failing is not started in a tight loop. A run that exited with status 0 is followed at once.
  std::chrono::milliseconds restartDelayAfterFailure{1000};
};

// Plays the platform's service manager for one service: owns the service's listening socket
// and starts the service on demand by socket activation.
//
// The constructor binds an AF_UNIX stream socket in a fresh directory of mode 0700 (under
// $XDG_RUNTIME_DIR if it names a usable directory, else under the temporary directory) and
// starts nothing. ensureRunning() starts the service unless a run is under way: a fork and exec
// of the executable with the listening socket as descriptor 3, LISTEN_FDS=1 and LISTEN_PID set
// to the child's own process ID (written in the child), every other descriptor but 0, 1 and 2
// closed, the signal mask and dispositions reset. The launcher keeps its own copy of the
// socket, so connections made while no service runs wait in its backlog.
//
// A monitor thread reaps each run. After reaping, if a connection is waiting in the backlog
// (one that arrived just as the run was ending), it starts the service again by itself.
//
// Destroying the launcher waits up to LauncherOptions::exitGrace for a running service to exit,
// kills it with SIGKILL if it has not, reaps it (no zombie is left), closes the socket and
// removes the socket and its directory.
//
// Thread safety: every member may be called from any thread.
class ServiceLauncher {
 public:
  // One finished or running start of the service.
  struct Run {
    pid_t pid = 0;
    // The status as waitpid(2) gives it, once the run has been reaped.
    std::optional<int> waitStatus;
  };

  // `serviceName` names the directory (no '/'); `executablePath` is the service's path (not
  // looked up in PATH). Throws std::system_error or std::invalid_argument.
  ServiceLauncher(std::string serviceName, std::string executablePath,
                  LauncherOptions options = {});
  ~ServiceLauncher();
  ServiceLauncher(const ServiceLauncher&) = delete;
  ServiceLauncher& operator=(const ServiceLauncher&) = delete;

  const std::string& socketPath() const noexcept { return socketPath_; }
  const std::string& directory() const noexcept { return directory_; }

  // Starts the service unless a run is under way (one not yet reaped counts as under way: the
  // monitor then starts the next run itself if a connection waits). Throws std::system_error if
  // the executable cannot be started.
  void ensureRunning();

  // Every start so far, in order.
  std::vector<Run> runs() const;
  std::size_t starts() const;
  // Waits up to `bound` until no run is under way; answers whether none is.
  bool waitForExit(std::chrono::milliseconds bound);

 private:
  void startLocked();
  void monitor();
  bool connectionWaiting() const;

  const std::string serviceName_;
  const std::string executablePath_;
  const LauncherOptions options_;
  std::string directory_;
  std::string socketPath_;
  detail::UniqueFd listening_;

  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Run> runs_;  // guarded by mutex_
  pid_t running_ = 0;      // guarded by mutex_: the run not yet reaped, or 0
  bool stopping_ = false;  // guarded by mutex_
  std::thread monitor_;
};

}  // namespace platform::xpc
