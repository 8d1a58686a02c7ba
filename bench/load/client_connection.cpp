/*
 * Gives the load generator a blocking connection with its own frame reader. The constructor
 * connects and sets SO_SNDTIMEO and SO_RCVTIMEO, so a stalled send or recv fails with EAGAIN,
 * which send and nextBody turn into LoadError. Received bytes build up in buffer_ between begin_
 * and end_. nextBody returns a body span that points into that buffer and moves begin_ past it,
 * and it compacts or grows the buffer only when a frame is not fully held; that is why a span
 * lasts only until the next call. frameBuffered checks the same window without reading.
 */
#include "bench/load/client_connection.h"

#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "bench/load/frames.h"

namespace bench {
namespace {

constexpr std::size_t kReadChunk = 256 * 1024;

std::string lastError(const char* what) {
  return std::string(what) + ": " + std::strerror(errno);
}

}  // namespace

ClientConnection::ClientConnection(const std::string& socketPath,
                                   std::chrono::milliseconds timeout) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (socketPath.size() >= sizeof(address.sun_path)) throw LoadError("socket path too long");
  std::memcpy(address.sun_path, socketPath.c_str(), socketPath.size() + 1);

  fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) throw LoadError(lastError("socket"));
  timeval limit{};
  // The timeout is split into seconds and microseconds: 2500 ms becomes 2 s and 500000 µs.
  limit.tv_sec = static_cast<time_t>(timeout.count() / 1000);
  limit.tv_usec = static_cast<suseconds_t>((timeout.count() % 1000) * 1000);
  ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof(limit));
  ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof(limit));
  int rc;
  do {
    // A connect interrupted by a signal is retried.
    rc = ::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof(address));
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    const std::string message = lastError("connect");
    close();
    throw LoadError(message);
  }
}

ClientConnection::~ClientConnection() {
  close();
}

void ClientConnection::close() noexcept {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

void ClientConnection::send(std::span<const std::byte> bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      // With SO_SNDTIMEO set, a send blocked past the timeout fails with EAGAIN.
      if (errno == EAGAIN || errno == EWOULDBLOCK) throw LoadError("send: the server stalled");
      throw LoadError(lastError("send"));
    }
    bytes = bytes.subspan(static_cast<std::size_t>(n));
  }
}

bool ClientConnection::frameBuffered() const noexcept {
  const std::size_t held = end_ - begin_;
  if (held < frames::kHeaderSize) return false;
  // held is checked against the header size first, so this subtraction cannot wrap.
  return held - frames::kHeaderSize >= frames::loadU32(buffer_.data() + begin_);
}

std::span<const std::byte> ClientConnection::nextBody() {
  for (;;) {
    const std::size_t held = end_ - begin_;
    std::size_t needed = frames::kHeaderSize;
    if (held >= frames::kHeaderSize) {
      const std::uint32_t length = frames::loadU32(buffer_.data() + begin_);
      if (!frames::validBodyLength(length)) throw LoadError("a reply frame has a bad length");
      // A whole frame is present: its body is returned in place, with no copy, and begin_ moves
      // past it.
      if (held - frames::kHeaderSize >= length) {
        const std::byte* body = buffer_.data() + begin_ + frames::kHeaderSize;
        begin_ += frames::kHeaderSize + length;
        return {body, length};
      }
      needed = frames::kHeaderSize + length;
    }
    // Make room: move what is held to the front, then grow to hold the whole frame.
    if (begin_ > 0) {
      std::memmove(buffer_.data(), buffer_.data() + begin_, held);
      begin_ = 0;
      end_ = held;
    }
    // The buffer must hold at least the whole frame, and it always has a full 256 KiB chunk of
    // free room past the bytes held. With 10 bytes held and no complete header, the buffer grows
    // to 10 + 262144.
    const std::size_t wanted = std::max(needed, held + kReadChunk);
    // resize only grows the buffer here; it never shrinks.
    if (buffer_.size() < wanted) buffer_.resize(wanted);
    const ssize_t n = ::recv(fd_, buffer_.data() + end_, buffer_.size() - end_, 0);
    // recv returns 0 when the server has closed its end.
    if (n == 0) throw LoadError("the server closed the connection");
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) throw LoadError("no reply within the timeout");
      throw LoadError(lastError("recv"));
    }
    end_ += static_cast<std::size_t>(n);
  }
}

}  // namespace bench
