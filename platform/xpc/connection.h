#pragma once

#include <functional>
#include <memory>

#include "platform/xpc/interface.h"

namespace platform::xpc {

// The service side of one host connection.
//
// Lifecycle: offered to the listener's delegate, configured (exported interface and object,
// invalidation handler), then resumed; only from resume() on are calls read and delivered.
// Incoming calls are delivered one at a time, in their order, on the connection's queue (one of
// the listener's I/O threads, never a worker of the task runtime). Replies may be sent from any
// thread and are written in the order in which they are sent; a reply sent after the connection
// ended is dropped.
//
// When the peer closes the connection or breaks the wire contract, or invalidate() is called,
// the connection is invalidated: nothing more is delivered, and the invalidation handler runs
// exactly once, on the connection's queue, after the last delivered call has returned. Then the
// connection lets go of its exported object and its invalidation handler.
//
// Thread safety: the setters are called before resume(), from the delegate; invalidate() may be
// called from any thread.
class Connection {
 public:
  virtual ~Connection() = default;

  virtual void setExportedInterface(std::shared_ptr<const Interface> interface) = 0;
  virtual void setExportedObject(std::shared_ptr<ExportedObject> object) = 0;
  virtual void setInvalidationHandler(std::function<void()> handler) = 0;
  virtual void resume() = 0;
  virtual void invalidate() = 0;
};

}  // namespace platform::xpc
