#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/foundation/error.h"
#include "platform/xpc/interface.h"
#include "platform/xpc/value.h"

namespace platform::xpc {

class ServiceLauncher;

// The domain of the errors that a RemoteConnection reports itself.
inline constexpr std::string_view kConnectionErrorDomain = "platform.xpc";

enum class ConnectionErrorCode : std::int64_t {
  // The connection ended before the reply came: closed by either side, refused, never made,
  // or ended because the service broke the wire contract. The description says which.
  connectionInvalid = 1,
  // The call does not fit the protocol (an unknown selector, arguments that do not fit the
  // method, or too large to encode). The connection itself is unaffected.
  invalidCall = 2,
};

// The host side of one connection to the service.
//
// Calls are checked against the protocol, encoded on the calling thread (data arguments are
// moved into the frame, not copied) and written in the order in which call() was called. Every
// call has exactly one outcome: its reply (the values, checked against the method's reply
// slots), or an error in kConnectionErrorDomain. A reply that does not fit its method, a reply
// to no pending call, a call from the service or any frame that breaks the wire contract ends
// the connection.
//
// When the connection ends (the service closes it, it breaks the contract, invalidate() or the
// destructor), every pending call gets its error, then the invalidation handler runs, once.
//
// Callbacks (reply, error and invalidation handlers) run on the connection's own I/O thread,
// one at a time, never inside call(); they must not throw.
//
// Thread safety: call(), invalidate() and setInvalidationHandler() may be called from any
// thread, also from the callbacks. Destroying the connection invalidates it; pending calls get
// their errors before the destructor returns (unless it runs on the connection's own thread, in
// which case they get them right after the current callback).
class RemoteConnection {
 public:
  using ReplyHandler = std::function<void(std::vector<Value> values)>;
  using ErrorHandler = std::function<void(const Error& error)>;

  // Connects to the service that `launcher` starts: makes sure it runs, connects to its socket
  // (the connection waits in the socket's backlog until the service accepts it) and makes sure
  // again, since a run may end between the first check and the connect. If the service cannot
  // be started or the socket not reached, the connection is returned already ended, and every
  // call gets an error saying why. `protocol` must outlive the connection.
  static std::unique_ptr<RemoteConnection> toService(ServiceLauncher& launcher,
                                                     const ProtocolDescription& protocol);
  // Connects to a listening socket at `socketPath` (such as one that systemd-socket-activate
  // holds), as toService() does but without a launcher.
  static std::unique_ptr<RemoteConnection> toPath(const std::string& socketPath,
                                                  const ProtocolDescription& protocol);

  ~RemoteConnection();
  RemoteConnection(const RemoteConnection&) = delete;
  RemoteConnection& operator=(const RemoteConnection&) = delete;

  // Runs once, on the connection's thread, when the connection has ended and the pending calls
  // have had their errors; if it has already ended, runs at once (posted to that thread).
  // Replaces an earlier handler that has not run.
  void setInvalidationHandler(std::function<void()> handler);

  // Calls `selector` with `arguments`. Exactly one of `onReply` and `onError` runs, on the
  // connection's thread.
  void call(std::string_view selector, std::vector<Value> arguments, ReplyHandler onReply,
            ErrorHandler onError);

  // Ends the connection: closes the socket; pending calls get their errors.
  void invalidate();

 private:
  struct State;
  explicit RemoteConnection(std::shared_ptr<State> state);

  std::shared_ptr<State> state_;
  std::thread thread_;
};

}  // namespace platform::xpc
