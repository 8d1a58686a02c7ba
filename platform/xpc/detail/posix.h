#pragma once

// Small POSIX helpers of the connection layer.

#include <sys/types.h>

#include <optional>
#include <string>
#include <system_error>
#include <utility>

namespace platform::xpc::detail {

// An owned file descriptor, closed on destruction.
//
// Thread safety: a plain value.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) noexcept : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) reset(std::exchange(other.fd_, -1));
    return *this;
  }
  ~UniqueFd() { reset(); }

  int get() const noexcept { return fd_; }
  explicit operator bool() const noexcept { return fd_ >= 0; }
  // Gives up ownership without closing.
  int release() noexcept { return std::exchange(fd_, -1); }
  void reset(int fd = -1) noexcept;

 private:
  int fd_ = -1;
};

// A std::system_error for errno, naming what failed.
std::system_error systemError(const std::string& what);
std::system_error systemError(int error, const std::string& what);

// The user ID of the process at the other end of a connected AF_UNIX socket (SO_PEERCRED),
// fixed when the peer connected; nothing when it cannot be had.
std::optional<uid_t> peerUserID(int fd) noexcept;

// A new AF_UNIX stream socket, close-on-exec. Throws std::system_error.
UniqueFd unixStreamSocket();
// A socket bound to `path` and listening (backlog SOMAXCONN). Throws std::system_error, also
// when the path does not fit sun_path.
UniqueFd listenOn(const std::string& path);
// A socket connected to `path` (a blocking connect). Throws std::system_error.
UniqueFd connectTo(const std::string& path);

}  // namespace platform::xpc::detail
