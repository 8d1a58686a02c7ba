#include "platform/xpc/listener.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "platform/xpc/detail/posix.h"
#include "platform/xpc/detail/socket_listener.h"

namespace platform::xpc {

namespace {

// The descriptor that socket activation hands over (SD_LISTEN_FDS_START).
constexpr int kActivatedFd = 3;

[[noreturn]] void refuseToRun() {
  std::fprintf(stderr,
               "%s: this service is started by its host application and cannot be run by "
               "itself.\n",
               program_invocation_short_name);
  std::exit(EXIT_FAILURE);
}

bool isDecimal(std::string_view text) {
  if (text.empty() || text.size() > 10) return false;
  for (char c : text)
    if (c < '0' || c > '9') return false;
  return true;
}

int socketOption(int fd, int option) {
  int value = -1;
  socklen_t length = sizeof value;
  if (::getsockopt(fd, SOL_SOCKET, option, &value, &length) != 0 || length != sizeof value)
    return -1;
  return value;
}

// Whether this process was started by socket activation with one listening AF_UNIX stream
// socket on descriptor 3.
bool activatedWithOneSocket() {
  const char* pid = std::getenv("LISTEN_PID");
  const char* fds = std::getenv("LISTEN_FDS");
  if (pid == nullptr || fds == nullptr || std::strcmp(fds, "1") != 0) return false;
  if (!isDecimal(pid) || std::strtoll(pid, nullptr, 10) != static_cast<long long>(::getpid()))
    return false;
  struct stat status {};
  if (::fstat(kActivatedFd, &status) != 0 || !S_ISSOCK(status.st_mode)) return false;
  return socketOption(kActivatedFd, SO_DOMAIN) == AF_UNIX &&
         socketOption(kActivatedFd, SO_TYPE) == SOCK_STREAM &&
         socketOption(kActivatedFd, SO_ACCEPTCONN) == 1;
}

Listener* takeOverActivatedSocket(ListenerOptions options) {
  if (!activatedWithOneSocket()) refuseToRun();
  ::unsetenv("LISTEN_PID");
  ::unsetenv("LISTEN_FDS");
  ::unsetenv("LISTEN_FDNAMES");
  if (::fcntl(kActivatedFd, F_SETFD, FD_CLOEXEC) != 0) refuseToRun();
  // Never destroyed: std::exit() from any thread leaves the listener, its io_context and its
  // running I/O threads alone.
  return new detail::SocketListener(options, kActivatedFd,
                                    detail::SocketListener::Threads::callerRuns);
}

}  // namespace

Listener& Listener::serviceListener(ListenerOptions options) {
  // A pointer, trivially destructible: nothing of the listener is torn down at exit.
  static Listener* const listener = takeOverActivatedSocket(options);
  return *listener;
}

std::unique_ptr<Listener> Listener::onPath(const std::string& path, ListenerOptions options) {
  detail::UniqueFd fd = detail::listenOn(path);
  return std::make_unique<detail::SocketListener>(options, fd.release(),
                                                  detail::SocketListener::Threads::own, path);
}

}  // namespace platform::xpc
