#pragma once

#include <cstddef>
#include <unordered_set>

#include "platform/foundation/lock.h"
#include "platform/foundation/uuid.h"

// Decides when the service process ends: it records the ID of every accepted connection, forgets
// an ID once that connection's end has been handled in full, and ends the process with status 0
// at the moment that leaves no ID.
//
// The set is tested only when a connection ends, so the process never ends before its first
// connection has ended, however long it waits.
//
// Thread safety: every member may be called from any thread; `lock` guards
// `activeConnectionIDs` and is held for one set operation at a time (plus the emptiness test).
class QUOLENOstrelXPCProcessLifecycle {
 public:
  QUOLENOstrelXPCProcessLifecycle() = default;
  QUOLENOstrelXPCProcessLifecycle(const QUOLENOstrelXPCProcessLifecycle&) = delete;
  QUOLENOstrelXPCProcessLifecycle& operator=(const QUOLENOstrelXPCProcessLifecycle&) = delete;

  // Records a newly accepted connection. An ID already present leaves the set as it was.
  void registerConnection(const platform::UUID& connectionID);

  // Forgets an ended connection (an unknown ID changes nothing) and, if no connection is left,
  // ends the process with exit status 0 without releasing `lock`: a connection registered at
  // that moment waits on the lock and ends with the process. Does not return in that case.
  void connectionEnded(const platform::UUID& connectionID);

  // Views taken under `lock`; for tests.
  std::size_t activeConnectionCount();
  bool isActive(const platform::UUID& connectionID);

 private:
  platform::Lock lock;
  std::unordered_set<platform::UUID> activeConnectionIDs;
};
