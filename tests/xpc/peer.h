#pragma once

// The far end of a connection in tests: raw bytes out, frames in, with bounded waits.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/xpc/wire.h"
#include "tests/xpc/bytes.h"

namespace xpc_test {

// A connected AF_UNIX stream socket pair, both ends close-on-exec.
std::pair<int, int> socketPair();

// Thread safety: one thread at a time.
class Peer {
 public:
  explicit Peer(int fd) : fd_(fd) {}
  Peer(Peer&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Peer& operator=(Peer&&) = delete;
  ~Peer() { close(); }

  int fd() const { return fd_; }
  void close();
  // Closes the writing half only.
  void shutdownWrite();

  // Writes all of `bytes` (blocking, MSG_NOSIGNAL); false once the other end is gone.
  bool send(const Bytes& bytes);
  bool send(const std::vector<std::byte>& bytes);
  bool sendCall(std::uint64_t callID, std::string_view selector,
                std::vector<platform::xpc::Value> arguments);

  // The next whole frame; nothing when the other end closed first or the wait bound passed.
  std::optional<platform::xpc::wire::Message> readMessage();
  // The next frame as a reply; nothing if it is not one.
  std::optional<platform::xpc::wire::Reply> readReply();
  // Whether the other end closed within the wait bound; whatever arrives first is discarded.
  bool waitForClose();

 private:
  // Reads exactly `size` bytes; false at end of stream, on an error or past the bound.
  bool readExactly(std::byte* out, std::size_t size);
  // Waits until the socket can be read; false once `deadline` has passed or poll() failed.
  bool waitReadable(std::chrono::steady_clock::time_point deadline);
  int fd_;
};

}  // namespace xpc_test
