#include "fuzz/service_connection_target.h"

#include <asio/io_context.hpp>
#include <chrono>
#include <cstddef>
#include <map>
#include <memory>
#include <optional>
#include <string_view>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include "fuzz/connection_pair.h"
#include "fuzz/frame_stream.h"
#include "fuzz/host_end.h"
#include "platform/tasks/task.h"
#include "platform/xpc/detail/service_connection.h"
#include "platform/xpc/interface.h"
#include "platform/xpc/wire.h"
#include "protocol/xpc_error_code.h"
#include "protocol/xpc_protocol.h"
#include "service/xpc_service.h"

namespace service_fuzz {

namespace {

using namespace platform::xpc;
namespace wire = platform::xpc::wire;

// How long any one wait of an input may take before the input counts as a hang.
constexpr auto kWaitBound = std::chrono::seconds(60);

// The shape of a reply, which names its method: shutdownWithReply: has no values, prepare one,
// enhance two.
enum class Method { shutdown, prepare, enhance };

std::optional<Method> methodOf(std::string_view selector) {
  if (selector == "shutdownWithReply:") return Method::shutdown;
  if (selector == "prepare:withReply:") return Method::prepare;
  if (selector == "enhance:withReply:") return Method::enhance;
  return std::nullopt;
}

// How many calls of each method were sent under each call ID.
using SentCalls = std::map<std::pair<std::uint64_t, Method>, std::size_t>;

// The calls in a stream of frames, up to the first frame that does not decode. Calls the service
// does not know are left out: they end the connection and are never answered.
SentCalls sentCalls(std::span<const std::byte> stream) {
  SentCalls calls;
  fuzz_support::forEachCall(stream, [&calls](const wire::Call& call) {
    if (auto method = methodOf(call.selector)) ++calls[{call.callID, *method}];
  });
  return calls;
}

// Whether `value` is an error reply of this service.
bool isServiceError(const Value& value) {
  const auto* error = std::get_if<platform::Error>(&value);
  if (error == nullptr) return false;
  const auto code = error->code;
  return error->domain == kQUOLENOstrelServiceBundleIdentifier &&
         (code == static_cast<std::int64_t>(QUOLENOstrelXPCErrorCode::invalidRequest) ||
          code == static_cast<std::int64_t>(QUOLENOstrelXPCErrorCode::inferenceFailed) ||
          code == static_cast<std::int64_t>(QUOLENOstrelXPCErrorCode::shuttingDown));
}

// Checks one reply's values against its method; "" when they fit.
std::string checkValues(Method method, const std::vector<Value>& values) {
  switch (method) {
    case Method::shutdown:
      return "";  // no values; the count told the method
    case Method::prepare:
      if (!std::holds_alternative<std::monostate>(values[0]) && !isServiceError(values[0]))
        return "a prepare reply holds neither absent nor an error of the service";
      return "";
    case Method::enhance:
      // This build's engine fails every enhance, so no reply carries data.
      if (!std::holds_alternative<std::monostate>(values[0]))
        return "an enhance reply carries data";
      if (!isServiceError(values[1])) return "an enhance reply holds no error of the service";
      return "";
  }
  return "an unknown method";
}

// Checks that `bytes` is a run of whole, well-formed replies, each to a call in `calls` not
// answered before (the calls are used up as they are answered).
std::string checkReplies(std::span<const std::byte> bytes, SentCalls calls) {
  return fuzz_support::checkReplyFrames(bytes, [&calls](const wire::Reply& reply) -> std::string {
    if (reply.values.size() > 2) return "a reply with more values than any method's";
    const auto method = static_cast<Method>(reply.values.size());
    auto sent = calls.find({reply.callID, method});
    if (sent == calls.end() || sent->second == 0)
      return "a reply to no call of its method, or one more than the calls sent under its ID";
    --sent->second;
    return checkValues(method, reply.values);
  });
}

}  // namespace

std::string checkServiceConnection(std::span<const std::uint8_t> input) {
  const auto& io = fuzz_support::fuzzIoContext();
  auto pair = fuzz_support::openConnectionPair(io);
  if (!pair) return "no socket pair";
  auto& connection = pair->connection;
  auto service = std::make_shared<QUOLENOstrelXPCService>();
  // Written by the invalidation handler on the connection's queue, which only this thread runs.
  int invalidations = 0;
  std::optional<platform::tasks::Task> drainTask;
  connection->setExportedInterface(Interface::withProtocol(QUOLENOstrelXPCProtocol::description()));
  connection->setExportedObject(service);
  // The listener delegate's handler without the process lifecycle: begins the shutdown that
  // cancels running work (or joins one a shutdown call began) and keeps its task for this thread
  // to wait on. The handler holds the service as the real one does.
  connection->setInvalidationHandler([service, &invalidations, &drainTask] {
    ++invalidations;
    drainTask = service->beginShutdown(/*cancelActive=*/true);
  });
  const std::weak_ptr<detail::ServiceConnection> weakConnection = connection;
  const std::weak_ptr<QUOLENOstrelXPCService> weakService = service;
  service.reset();  // the connection and its handler hold it from here on
  connection->resume();

  fuzz_support::HostEnd hostEnd(pair->host.get(), *io);
  hostEnd.feed(input);

  // The service reads the end of the stream (or has met a broken contract) and closes; replies
  // from request tasks come in while this thread runs the connection's queue.
  const auto deadline = std::chrono::steady_clock::now() + kWaitBound;
  while (!hostEnd.closed()) {
    if (std::chrono::steady_clock::now() > deadline) return "the connection never closed";
    hostEnd.step();
  }
  hostEnd.poll();
  if (invalidations != 1 || !drainTask) return "the invalidation handler ran other than once";

  // Every tracked request task replies and ends, so the drain ends. Replies they posted to the
  // closed connection are then dropped on its queue.
  drainTask->wait();
  drainTask.reset();
  hostEnd.poll();
  hostEnd.drain();

  // Untracked tasks (a request whose ID a later one reused, a shutdown call's reply) may still
  // be running; each lets go of the service and the connection promptly.
  connection.reset();
  while (!weakConnection.expired() || !weakService.expired()) {
    if (std::chrono::steady_clock::now() > deadline)
      return weakConnection.expired() ? "the service outlived its connection"
                                      : "the connection outlived its end";
    hostEnd.poll();
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  hostEnd.poll();
  hostEnd.drain();
  if (invalidations != 1) return "the invalidation handler ran again";

  return checkReplies(hostEnd.received(), sentCalls(std::as_bytes(input)));
}

}  // namespace service_fuzz
