// quolen-bench-baseline: the baseline server, started like the service by socket activation
// (the listening socket on descriptor 3, LISTEN_FDS=1, LISTEN_PID naming this process).
//
//   quolen-bench-baseline [--threads N]     (default 4 threads)

#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>

#include "bench/baseline/baseline_server.h"

namespace {

// Socket activation puts the first passed socket on this descriptor; ActivatedServer moves its
// listener here before exec.
constexpr int kListenFd = 3;

// Passes only when LISTEN_FDS is exactly "1", LISTEN_PID is wholly a decimal equal to this
// process's ID, and descriptor 3 is a listening AF_UNIX stream socket. A failing fstat or
// getsockopt also counts as not activated.
bool activated() {
  const char* pid = std::getenv("LISTEN_PID");
  const char* fds = std::getenv("LISTEN_FDS");
  if (pid == nullptr || fds == nullptr || std::strcmp(fds, "1") != 0) return false;
  char* end = nullptr;
  const long value = std::strtol(pid, &end, 10);
  // end == pid rejects an empty or non-numeric value; *end != '\0' rejects trailing text such as
  // "42x".
  if (end == pid || *end != '\0' || value != static_cast<long>(::getpid())) return false;
  struct stat status {};
  if (::fstat(kListenFd, &status) != 0 || !S_ISSOCK(status.st_mode)) return false;
  int option = 0;
  socklen_t size = sizeof(option);
  if (::getsockopt(kListenFd, SOL_SOCKET, SO_DOMAIN, &option, &size) != 0 || option != AF_UNIX) {
    return false;
  }
  // getsockopt overwrites size, so it is reset before each query.
  size = sizeof(option);
  if (::getsockopt(kListenFd, SOL_SOCKET, SO_TYPE, &option, &size) != 0 || option != SOCK_STREAM) {
    return false;
  }
  size = sizeof(option);
  return ::getsockopt(kListenFd, SOL_SOCKET, SO_ACCEPTCONN, &option, &size) == 0 && option == 1;
}

}  // namespace

int main(int argc, char** argv) {
  unsigned threads = 4;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--threads") == 0 && i + 1 < argc) {
      threads = static_cast<unsigned>(std::strtoul(argv[++i], nullptr, 10));
      // A count of 0 (which strtoul also returns for non-numeric text) or above 256 falls back to
      // 4.
      if (threads == 0 || threads > 256) threads = 4;
    } else {
      std::fprintf(stderr, "usage: quolen-bench-baseline [--threads N]\n");
      return 2;
    }
  }
  if (!activated()) {
    std::fprintf(stderr,
                 "quolen-bench-baseline: must be started by socket activation (a listening "
                 "AF_UNIX stream socket on fd 3, LISTEN_FDS=1, LISTEN_PID=its pid)\n");
    return 1;
  }
  ::unsetenv("LISTEN_PID");
  ::unsetenv("LISTEN_FDS");
  ::unsetenv("LISTEN_FDNAMES");
  // A peer that closes while its reply is still being written then produces an error from send
  // instead of ending the process.
  std::signal(SIGPIPE, SIG_IGN);
  try {
    bench::BaselineServer server(kListenFd, threads);
    // run() does not return: the process ends with status 0 when the last connection closes, so
    // main returns only through the catch.
    server.run();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "quolen-bench-baseline: %s\n", e.what());
    return 1;
  }
}
