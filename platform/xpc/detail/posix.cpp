/*
 * Wraps the POSIX calls of the connection layer: owned descriptors, errno as std::system_error,
 * peer credentials, and AF_UNIX stream sockets that listen on or connect to a path. Each socket
 * function builds the address first, so a bad path throws before any descriptor is opened.
 */
#include "platform/xpc/detail/posix.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace platform::xpc::detail {

void UniqueFd::reset(int fd) noexcept {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

std::system_error systemError(const std::string& what) {
  // Reads errno when called, so it must come straight after the failing call.
  return systemError(errno, what);
}
std::system_error systemError(int error, const std::string& what) {
  return std::system_error(error, std::generic_category(), what);
}

std::optional<uid_t> peerUserID(int fd) noexcept {
  ucred credentials{};
  socklen_t length = sizeof credentials;
  // A short answer counts as a failure too.
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0 ||
      length != sizeof credentials)
    return std::nullopt;
  return credentials.uid;
}

UniqueFd unixStreamSocket() {
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) throw systemError("socket(AF_UNIX, SOCK_STREAM)");
  return fd;
}

namespace {

sockaddr_un addressOf(const std::string& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // The path needs room for its terminating NUL, which the copy below includes: a 108-byte
  // sun_path takes at most 107 characters.
  if (path.empty() || path.size() >= sizeof address.sun_path)
    throw systemError(ENAMETOOLONG, "socket path '" + path + "'");
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  return address;
}

}  // namespace

UniqueFd listenOn(const std::string& path) {
  const sockaddr_un address = addressOf(path);
  UniqueFd fd = unixStreamSocket();
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0)
    throw systemError("bind to '" + path + "'");
  if (::listen(fd.get(), SOMAXCONN) != 0) throw systemError("listen on '" + path + "'");
  return fd;
}

UniqueFd connectTo(const std::string& path) {
  const sockaddr_un address = addressOf(path);
  UniqueFd fd = unixStreamSocket();
  int result;
  do {
    result = ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address);
  } while (result != 0 && errno == EINTR);
  if (result != 0) throw systemError("connect to '" + path + "'");
  return fd;
}

}  // namespace platform::xpc::detail
