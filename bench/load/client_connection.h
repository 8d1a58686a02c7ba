#pragma once

// One blocking connection to the server under test, with its own reader of frames.
//
// Every blocking step (connect, send, receive) gives up after the connection's timeout, set as
// SO_SNDTIMEO and SO_RCVTIMEO, so a server that stops answering fails the measurement with a
// LoadError instead of hanging it.
//
// Thread safety: none; one thread uses a connection at a time (it may be handed between
// threads with the usual happens-before, a join or a latch).

#include <chrono>
#include <cstddef>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

namespace bench {

// A measurement could not be taken: the server broke the contract, stopped answering or ended.
class LoadError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class ClientConnection {
 public:
  // Connects to `socketPath`; throws LoadError when that fails within `timeout`.
  ClientConnection(const std::string& socketPath, std::chrono::milliseconds timeout);
  ~ClientConnection();

  ClientConnection(const ClientConnection&) = delete;
  ClientConnection& operator=(const ClientConnection&) = delete;

  // Sends all of `bytes`; throws LoadError if the connection ends or stalls first.
  void send(std::span<const std::byte> bytes);
  // The body of the next frame, reading as needed. The span stays valid until the next call.
  // Throws LoadError when the connection ends, stalls or brings a length outside the contract.
  std::span<const std::byte> nextBody();
  // Whether a whole frame is already buffered, so that nextBody() would not block.
  bool frameBuffered() const noexcept;
  // Closes the connection now; the destructor then does nothing more.
  void close() noexcept;

 private:
  int fd_ = -1;
  std::vector<std::byte> buffer_;
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
};

}  // namespace bench
