#pragma once

// The listener behind Listener::serviceListener() and Listener::onPath(), and a listener with
// no listening socket at all, for tests and fuzzing, to which connected sockets are handed in.

#include <memory>
#include <string>

#include "platform/xpc/detail/service_connection.h"
#include "platform/xpc/listener.h"

namespace platform::xpc::detail {

// Runs a fixed number of I/O threads (ListenerOptions::ioThreads, at least one), each with an
// io_context of its own, for all of its connections: no thread per connection. A new connection
// goes to the thread with the fewest open connections, and stays there. Accepted sockets, and
// sockets handed to adopt(), pass the peer check (SO_PEERCRED user ID equal to this process's
// effective user ID; others are closed at once) and are then offered to the delegate on the new
// connection's queue.
//
// The accept loop waits for the listening socket to become readable and accepts everything
// pending (close-on-exec, non-blocking). A per-connection failure (ECONNABORTED, EPROTO and the
// like) is skipped; running out of descriptors or memory (EMFILE, ENFILE, ENOBUFS, ENOMEM)
// retries after a short timer; a closed or broken listening socket ends the loop.
//
// Thread safety: setDelegate() and resume() from one thread, once each; adopt() and
// connectionOn() from any thread after resume(). The destructor must not run on one of the
// listener's own I/O threads.
class SocketListener final : public Listener {
 public:
  enum class Threads {
    // resume() starts ioThreads threads and returns; they run until the destructor.
    own,
    // resume() runs the io_context on the calling thread too (and ioThreads - 1 more) and
    // returns only once nothing is left to do: the service listener.
    callerRuns,
  };

  // `listeningFd` is a listening AF_UNIX stream socket whose ownership it takes, or -1 for none.
  // `unlinkPath`, if not empty, is removed when the listener is destroyed.
  SocketListener(ListenerOptions options, int listeningFd, Threads threads,
                 std::string unlinkPath = {});
  // Stops accepting, invalidates every connection still open (their invalidation handlers run),
  // waits for the I/O threads to run out of work and joins them.
  ~SocketListener() override;

  SocketListener(const SocketListener&) = delete;
  SocketListener& operator=(const SocketListener&) = delete;

  void setDelegate(ListenerDelegate* delegate) override;
  void resume() override;

  // Offers a connection over `fd` (a connected AF_UNIX stream socket; ownership taken) as if it
  // had been accepted: the peer check, then the delegate.
  void adopt(int fd);
  // A connection over `fd` (ownership taken) that no delegate sees, run on this listener's
  // I/O threads; the caller configures and resumes it. Closed by the destructor like the rest.
  std::shared_ptr<ServiceConnection> connectionOn(int fd);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace platform::xpc::detail
