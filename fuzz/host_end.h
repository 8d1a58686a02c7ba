#pragma once

// The host's end of an in-process socket pair whose other end is a service-side connection
// running on this thread's io_context: shared by the connection fuzz targets.

#include <sys/socket.h>

#include <asio/io_context.hpp>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace fuzz_support {

// Writes the host's bytes and collects what the service writes back, running the connection's
// io_context on the calling thread meanwhile. Not thread-safe: one fuzzing thread uses it.
class HostEnd {
 public:
  HostEnd(int fd, asio::io_context& io) : fd_(fd), io_(io) {}

  // Reads whatever the service has written; notes when it closed the connection.
  void drain() {
    std::byte buffer[16384];
    for (;;) {
      const ssize_t n = ::recv(fd_, buffer, sizeof buffer, MSG_DONTWAIT);
      if (n > 0) {
        received_.insert(received_.end(), buffer, buffer + n);
        continue;
      }
      if (n == 0 || (errno != EAGAIN && errno != EINTR)) closed_ = true;
      return;
    }
  }

  // Runs one handler of the connection (waiting up to 10 ms for one), then drains.
  void step() {
    if (io_.stopped()) io_.restart();
    io_.run_one_for(std::chrono::milliseconds(10));
    drain();
  }

  // Runs every handler that is ready.
  void poll() {
    io_.restart();
    io_.poll();
  }

  // Writes `input` as fast as the service takes it (a closed connection stops it), then shuts
  // the host's end for writing.
  void feed(std::span<const std::uint8_t> input) {
    std::size_t written = 0;
    while (written < input.size() && !closed_) {
      const ssize_t n =
          ::send(fd_, input.data() + written, input.size() - written, MSG_DONTWAIT | MSG_NOSIGNAL);
      if (n > 0) {
        written += static_cast<std::size_t>(n);
        poll();
        drain();
      } else if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
        step();
      } else {
        break;  // EPIPE: the service closed the connection
      }
    }
    ::shutdown(fd_, SHUT_WR);
  }

  bool closed() const noexcept { return closed_; }
  const std::vector<std::byte>& received() const noexcept { return received_; }

 private:
  int fd_;
  asio::io_context& io_;
  std::vector<std::byte> received_;
  bool closed_ = false;
};

}  // namespace fuzz_support
