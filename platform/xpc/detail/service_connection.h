#pragma once

// The service side of one connection over a connected AF_UNIX stream socket, and the hooks that
// tests and fuzz targets use to look inside it.

#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>

#include "platform/xpc/connection.h"

namespace asio {
class io_context;
}

namespace platform::xpc::detail {

// Once this many bytes of replies wait unsent on a connection, the connection stops reading the
// peer's calls until the count drops below it again. Other connections are not affected.
inline constexpr std::size_t kMaxUnsentReplyBytes = 64u * 1024 * 1024;

// A Connection (see connection.h for its guarantees) with a few more members for the listener
// and for tests.
//
// The connection's queue is an Asio strand over the io_context it was made on: every read,
// every delivered call and the invalidation handler run there, one at a time, on the thread that
// runs that io_context. A reply is written by the thread that sends it when nothing else is
// being written (a non-blocking send), else queued behind the write in progress; when the socket
// takes no more, the queue writes the rest as it drains. A reply sent while other calls of the
// connection still await theirs is held a short while (a millisecond at most) so that it goes out
// in one write with theirs.
//
// A resumed connection keeps itself alive while it can read or write; the reply blocks it hands
// out hold it only weakly. Destroying the last reference closes the socket; the invalidation
// handler runs only if the connection was invalidated first.
//
// Thread safety: as Connection; post(), readingPaused() and unsentReplyBytes() from any thread.
class ServiceConnection : public Connection {
 public:
  // Runs `job` on the connection's queue. The job holds the connection until it has run.
  virtual void post(std::function<void()> job) = 0;

  // Whether reading is paused because too many reply bytes wait unsent (for tests).
  virtual bool readingPaused() const noexcept = 0;
  // Reply bytes sent by the exported object and not yet written to the socket (for tests).
  virtual std::size_t unsentReplyBytes() const noexcept = 0;
  // Delivered calls whose reply has been neither sent nor dropped (for tests).
  virtual std::size_t awaitedReplies() const noexcept = 0;
};

// A connection over `fd`, a connected AF_UNIX stream socket whose ownership it takes (made
// non-blocking and close-on-exec here). `io` is the io_context that runs it; the connection
// keeps it alive. If `openCount` is given, it is counted up now and down when the connection is
// destroyed. Nothing is read until resume(). Throws std::system_error if the socket cannot be
// registered, after closing it.
std::shared_ptr<ServiceConnection> makeServiceConnection(
    std::shared_ptr<asio::io_context> io, int fd,
    std::shared_ptr<std::atomic<std::size_t>> openCount = nullptr);

}  // namespace platform::xpc::detail
