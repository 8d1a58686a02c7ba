#pragma once

#include <memory>

#include "platform/xpc/connection.h"
#include "platform/xpc/listener.h"
#include "service/process_lifecycle.h"

// Accepts every host connection, gives it a QUOLENOstrelXPCService of its own and, when the
// connection is invalidated, drains that service (cancelling its running work unless a shutdown
// request came first) and then reports the connection's end to the process lifecycle.
//
// There is one per process, never destroyed. It keeps no record of connections: the only trace
// of one outside the connection itself is its ID in the lifecycle.
//
// Thread safety: shouldAcceptNewConnection may run on several I/O threads at once; the delegate
// has no mutable state of its own.
class QUOLENOstrelXPCListenerDelegate final : public platform::xpc::ListenerDelegate {
 public:
  QUOLENOstrelXPCListenerDelegate();
  QUOLENOstrelXPCListenerDelegate(const QUOLENOstrelXPCListenerDelegate&) = delete;
  QUOLENOstrelXPCListenerDelegate& operator=(const QUOLENOstrelXPCListenerDelegate&) = delete;

  // Always accepts: registers a fresh connection ID, then exports a new service on the
  // connection with an invalidation handler, and resumes it.
  bool shouldAcceptNewConnection(
      platform::xpc::Listener& listener,
      const std::shared_ptr<platform::xpc::Connection>& connection) override;

  const std::shared_ptr<QUOLENOstrelXPCProcessLifecycle> processLifecycle;
};
