/*
 * Turns each protocol call into one connection call, made with its selector and argument list. A
 * lambda wraps the typed reply handler and unpacks the reply values with the protocol's helpers
 * before calling it. The connection-error handler is passed through as given.
 */
#include "host/ostrel_client.h"

#include <utility>
#include <vector>

#include "protocol/xpc_protocol.h"

using platform::xpc::Value;

namespace {

// Always exactly one argument: the data, or a monostate when there is none, so both cases send the
// same argument count.
std::vector<Value> argumentsOf(std::optional<platform::Data> request) {
  std::vector<Value> arguments;
  if (request) {
    arguments.emplace_back(std::move(*request));
  } else {
    arguments.emplace_back(std::monostate{});
  }
  return arguments;
}

}  // namespace

void QUOLENOstrelClient::prepare(std::optional<platform::Data> request, PrepareHandler onReply,
                                 ConnectionErrorHandler onConnectionError) {
  connection_->call(
      "prepare:withReply:", argumentsOf(std::move(request)),
      [onReply = std::move(onReply)](std::vector<Value> values) {
        onReply(errorOfPrepareReply(values));
      },
      std::move(onConnectionError));
}

void QUOLENOstrelClient::enhance(std::optional<platform::Data> request, EnhanceHandler onReply,
                                 ConnectionErrorHandler onConnectionError) {
  connection_->call(
      "enhance:withReply:", argumentsOf(std::move(request)),
      [onReply = std::move(onReply)](std::vector<Value> values) {
        auto reply = valuesOfEnhanceReply(std::move(values));
        onReply(std::move(reply.data), std::move(reply.error));
      },
      std::move(onConnectionError));
}

void QUOLENOstrelClient::shutdown(ShutdownHandler onReply,
                                  ConnectionErrorHandler onConnectionError) {
  connection_->call(
      "shutdownWithReply:", {}, [onReply = std::move(onReply)](std::vector<Value>) { onReply(); },
      std::move(onConnectionError));
}
