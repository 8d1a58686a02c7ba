#include <algorithm>
#include <thread>

#include "platform/tasks/runtime.h"
#include "platform/xpc/listener.h"
#include "service/listener_delegate.h"

namespace {

// The process-wide references: set once, never cleared, never released.
QUOLENOstrelXPCListenerDelegate* gListenerDelegate = nullptr;
platform::xpc::Listener* gServiceListener = nullptr;

}  // namespace

int main() {
  gListenerDelegate = new QUOLENOstrelXPCListenerDelegate();
  // A process not started by its host's launcher is told so here, and exits.
  // One I/O thread for each processor, each taking part in the task pool: a call's request task
  // runs on the thread that read the call, and the connections spread over all processors.
  gServiceListener = &platform::xpc::Listener::serviceListener(
      {.ioThreads = std::max(2u, std::thread::hardware_concurrency()),
       .runtime = &platform::tasks::Runtime::shared()});
  gServiceListener->setDelegate(gListenerDelegate);
  // Runs the service from here on; the process ends when its last connection has ended.
  gServiceListener->resume();
  return 0;
}
