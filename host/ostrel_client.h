#pragma once

#include <functional>
#include <memory>
#include <optional>

#include "platform/foundation/data.h"
#include "platform/foundation/error.h"
#include "platform/xpc/remote_connection.h"

// A typed client of the enhancement service's protocol over one connection.
//
// Each call has exactly one outcome: its reply handler runs with the reply's values, or, when
// the connection ends first, its connection-error handler runs with the connection's error.
// Handlers run on the connection's own thread, one at a time.
//
// Thread safety: the calls may be made from any thread.
class QUOLENOstrelClient {
 public:
  using PrepareHandler = std::function<void(std::optional<platform::Error> error)>;
  using EnhanceHandler =
      std::function<void(std::optional<platform::Data> data, std::optional<platform::Error> error)>;
  using ShutdownHandler = std::function<void()>;
  using ConnectionErrorHandler = std::function<void(const platform::Error& error)>;

  explicit QUOLENOstrelClient(std::unique_ptr<platform::xpc::RemoteConnection> connection)
      : connection_(std::move(connection)) {}

  // prepare:withReply: with `request` as the data argument (absent when empty optional).
  void prepare(std::optional<platform::Data> request, PrepareHandler onReply,
               ConnectionErrorHandler onConnectionError);
  // enhance:withReply:
  void enhance(std::optional<platform::Data> request, EnhanceHandler onReply,
               ConnectionErrorHandler onConnectionError);
  // shutdownWithReply:
  void shutdown(ShutdownHandler onReply, ConnectionErrorHandler onConnectionError);

  platform::xpc::RemoteConnection& connection() noexcept { return *connection_; }

 private:
  std::unique_ptr<platform::xpc::RemoteConnection> connection_;
};
