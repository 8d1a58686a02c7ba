#include "service/process_lifecycle.h"

#include <cstdlib>
#include <mutex>

void QUOLENOstrelXPCProcessLifecycle::registerConnection(const platform::UUID& connectionID) {
  std::lock_guard hold(lock);
  activeConnectionIDs.insert(connectionID);
}

void QUOLENOstrelXPCProcessLifecycle::connectionEnded(const platform::UUID& connectionID) {
  lock.lock();
  activeConnectionIDs.erase(connectionID);
  if (activeConnectionIDs.empty()) {
    // The normal end of the process, with `lock` still held so that no connection can be
    // registered between the test and the end; exit handlers run. Every process-wide object
    // that other threads may be using is never destroyed, so this is safe from any thread.
    std::exit(EXIT_SUCCESS);
  }
  lock.unlock();
}

std::size_t QUOLENOstrelXPCProcessLifecycle::activeConnectionCount() {
  std::lock_guard hold(lock);
  return activeConnectionIDs.size();
}

bool QUOLENOstrelXPCProcessLifecycle::isActive(const platform::UUID& connectionID) {
  std::lock_guard hold(lock);
  return activeConnectionIDs.contains(connectionID);
}
