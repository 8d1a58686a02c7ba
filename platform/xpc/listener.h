#pragma once

#include <memory>
#include <string>

#include "platform/xpc/connection.h"

namespace platform::tasks {
class Runtime;
}

namespace platform::xpc {

class Listener;

// Decides on each new connection. Called on one of the listener's I/O threads, possibly on
// several at once.
class ListenerDelegate {
 public:
  virtual ~ListenerDelegate() = default;
  // Configure and resume `connection` and answer true to accept it; false closes it.
  virtual bool shouldAcceptNewConnection(Listener& listener,
                                         const std::shared_ptr<Connection>& connection) = 0;
};

struct ListenerOptions {
  // I/O threads that read, deliver and write for every connection of the listener.
  unsigned ioThreads = 2;
  // When set, every I/O thread takes part in this runtime's pool (Runtime::Participation): the
  // jobs that a delivered call schedules run on the thread that delivered it, once the handler
  // that read the call has returned. While such a job runs, the thread's other connections wait
  // for it, so this suits work made of short jobs; jobs queued behind a long one go to the
  // workers. Not owned; it must outlive the listener.
  tasks::Runtime* runtime = nullptr;
};

// Accepts host connections and offers each to its delegate.
//
// Only a peer with this process's own user ID is offered; any other is closed before the
// delegate sees it.
//
// Thread safety: setDelegate() and resume() are called once each, in that order, from one thread.
class Listener {
 public:
  // The listener of this service, taken over from the launcher by socket activation (LISTEN_PID,
  // LISTEN_FDS, file descriptor 3; the variables are checked, then removed from the environment).
  // A process not started that way prints one line on standard error saying that its host starts
  // it, and exits with a non-zero status. The listener lives for the whole process.
  static Listener& serviceListener(ListenerOptions options = {});

  // A listener on a socket of its own at `path` (for tests). Destroying it stops its I/O threads
  // and closes its connections.
  static std::unique_ptr<Listener> onPath(const std::string& path, ListenerOptions options = {});

  virtual ~Listener() = default;

  // The delegate is not owned; it must outlive the listener.
  virtual void setDelegate(ListenerDelegate* delegate) = 0;

  // Starts accepting. For the service listener this runs the I/O threads on the calling thread
  // too and does not return while the listener can accept; for a listener on a path it returns
  // at once.
  virtual void resume() = 0;
};

}  // namespace platform::xpc
