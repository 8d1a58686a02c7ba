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
  gServiceListener = &platform::xpc::Listener::serviceListener();
  gServiceListener->setDelegate(gListenerDelegate);
  // Runs the service from here on; the process ends when its last connection has ended.
  gServiceListener->resume();
  return 0;
}
