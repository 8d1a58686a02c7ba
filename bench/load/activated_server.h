#pragma once

// A server under test, started the way the host's launcher starts the service: a listening
// AF_UNIX stream socket bound in a fresh directory of mode 0700, handed to the child as file
// descriptor 3 with LISTEN_FDS=1 and LISTEN_PID set to the child's own process ID.
//
// The launcher keeps no copy of the listening socket: once the server has exited, connecting
// fails instead of waiting in the backlog. Destruction kills a server that is still running,
// reaps it and removes the directory.
//
// Thread safety: none; an ActivatedServer belongs to the thread that launched it, though
// socketPath() and pid() may be read from any thread while it lives.

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace bench {

class ActivatedServer {
 public:
  // Starts `command[0]` with the arguments `command[1..]` (a wrapper such as valgrind may come
  // first: it runs in the same process, so LISTEN_PID still names it). Throws
  // std::system_error when the socket, the directory or the process cannot be made.
  explicit ActivatedServer(const std::vector<std::string>& command);
  ~ActivatedServer();

  ActivatedServer(const ActivatedServer&) = delete;
  ActivatedServer& operator=(const ActivatedServer&) = delete;

  const std::string& socketPath() const noexcept { return socketPath_; }
  pid_t pid() const noexcept { return pid_; }

  // Waits at most `limit` for the process to end; returns the moment it was seen to end, or
  // nothing on timeout. Reaps it, so that exitStatus() holds its waitpid status.
  std::optional<std::chrono::steady_clock::time_point> waitForExit(std::chrono::milliseconds limit);
  // The waitpid status once the process has been reaped.
  std::optional<int> exitStatus() const noexcept { return status_; }

 private:
  std::string directory_;
  std::string socketPath_;
  pid_t pid_ = -1;
  int pidfd_ = -1;
  std::optional<int> status_;
};

// A one-line description of a waitpid status ("exited with status 0", "killed by signal 9").
std::string describeStatus(int status);

// Raises this process's soft limit on open files to its hard limit; returns the new soft limit.
// Children inherit it.
unsigned long raiseOpenFileLimit();

}  // namespace bench
