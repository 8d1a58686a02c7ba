/*
 * Implements the test Peer, one raw end of a stream socket that writes whole buffers and reads
 * length-prefixed frames. Reads run readMessage, then readExactly, then waitReadable, which polls
 * until a deadline; each readExactly call starts its own deadline of kWaitBound, so a frame's
 * header and its body are bounded separately. sendCall encodes a call frame with the wire
 * functions and sends the flattened bytes. waitForClose drains and discards input until end of
 * stream or a reset.
 */
#include "tests/xpc/peer.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <stdexcept>

#include "tests/xpc/sync.h"

namespace xpc_test {

using namespace platform::xpc;

// Throws std::runtime_error when socketpair() fails; otherwise the caller owns both returned
// descriptors.
std::pair<int, int> socketPair() {
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0)
    throw std::runtime_error("socketpair failed");
  return {fds[0], fds[1]};
}

// Setting fd_ to -1 makes a second close, or the destructor after an explicit close, do nothing.
void Peer::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

void Peer::shutdownWrite() {
  ::shutdown(fd_, SHUT_WR);
}

// send() may write only part of the buffer, so it loops until every byte is out. EINTR is retried,
// and a return of zero or any other error ends with false.
bool Peer::send(const std::vector<std::byte>& bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

bool Peer::send(const Bytes& bytes) {
  return send(bytes.vector());
}

// Returns false both when encoding fails and when sending fails, so a caller cannot tell the two
// apart.
bool Peer::sendCall(std::uint64_t callID, std::string_view selector, std::vector<Value> arguments) {
  auto frame = wire::encodeCall(callID, selector, std::move(arguments));
  return frame.ok() && send(frame.value().flatten());
}

bool Peer::waitReadable(std::chrono::steady_clock::time_point deadline) {
  for (;;) {
    // The time left is recomputed on each pass, so EINTR retries never stretch the deadline.
    // Truncating to milliseconds makes under 1 ms left count as expired.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd_, POLLIN, 0};
    const int ready = ::poll(&p, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    return ready > 0;
  }
}

bool Peer::readExactly(std::byte* out, std::size_t size) {
  // The deadline is fixed once for the whole read, so a peer that trickles bytes still ends within
  // one bound.
  const auto deadline = std::chrono::steady_clock::now() + kWaitBound;
  std::size_t done = 0;
  while (done < size) {
    if (!waitReadable(deadline)) return false;
    const ssize_t n = ::recv(fd_, out + done, size - done, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

std::optional<wire::Message> Peer::readMessage() {
  std::byte prefix[wire::kFrameHeaderSize];
  if (!readExactly(prefix, sizeof prefix)) return std::nullopt;
  const std::uint32_t length = wire::frameLength(std::span<const std::byte, 4>(prefix, 4));
  // The length is checked before the body is allocated, so a rejected prefix never causes an
  // allocation of that size.
  if (!wire::validFrameLength(length)) return std::nullopt;
  std::vector<std::byte> body(length);
  if (!readExactly(body.data(), body.size())) return std::nullopt;
  auto decoded = wire::decodeBody(body);
  if (!decoded.ok()) return std::nullopt;
  return std::move(decoded).value();
}

std::optional<wire::Reply> Peer::readReply() {
  auto message = readMessage();
  // A frame that decodes but is not a Reply is consumed and lost, not kept for a later read.
  if (!message || !std::holds_alternative<wire::Reply>(*message)) return std::nullopt;
  return std::get<wire::Reply>(std::move(*message));
}

bool Peer::waitForClose() {
  const auto deadline = std::chrono::steady_clock::now() + kWaitBound;
  std::byte sink[4096];
  for (;;) {
    if (!waitReadable(deadline)) return false;
    const ssize_t n = ::recv(fd_, sink, sizeof sink, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n == 0) return true;
    // A reset counts as the other end closing, just like end of stream.
    if (n < 0) return errno == ECONNRESET;
  }
}

}  // namespace xpc_test
