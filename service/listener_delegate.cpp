#include "service/listener_delegate.h"

#include <utility>

#include "platform/foundation/uuid.h"
#include "platform/tasks/task.h"
#include "platform/xpc/interface.h"
#include "protocol/xpc_protocol.h"
#include "service/xpc_service.h"

using platform::UUID;
using platform::tasks::Async;
using platform::tasks::Priority;
using platform::tasks::Task;

namespace {

// Runs once per invalidated connection, on the task runtime: drains the connection's service,
// then records the connection's end (which may end the process).
Async<void> endConnection(std::shared_ptr<QUOLENOstrelXPCService> service,
                          std::shared_ptr<QUOLENOstrelXPCProcessLifecycle> lifecycle,
                          UUID connectionID) {
  {
    // If a shutdown request came first, this joins its shutdown and its choice not to cancel.
    const Task shutdownTask = service->beginShutdown(/*cancelActive=*/true);
    co_await shutdownTask;
  }
  lifecycle->connectionEnded(connectionID);
}

}  // namespace

QUOLENOstrelXPCListenerDelegate::QUOLENOstrelXPCListenerDelegate()
    : processLifecycle(std::make_shared<QUOLENOstrelXPCProcessLifecycle>()) {}

bool QUOLENOstrelXPCListenerDelegate::shouldAcceptNewConnection(
    platform::xpc::Listener& /*listener*/,
    const std::shared_ptr<platform::xpc::Connection>& connection) {
  // The ID is in the set before anything else is built for the connection.
  const UUID connectionID = UUID::random();
  processLifecycle->registerConnection(connectionID);

  auto service = std::make_shared<QUOLENOstrelXPCService>();
  connection->setExportedInterface(
      platform::xpc::Interface::withProtocol(QUOLENOstrelXPCProtocol::description()));
  connection->setExportedObject(service);
  connection->setInvalidationHandler([service, lifecycle = processLifecycle, connectionID] {
    // Never waits: the drain happens in the task, whose handle is dropped at once.
    platform::tasks::startTask(Priority::utility, [service, lifecycle, connectionID] {
      return endConnection(service, lifecycle, connectionID);
    });
  });
  connection->resume();
  return true;
}
