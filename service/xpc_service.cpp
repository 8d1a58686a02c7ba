#include "service/xpc_service.h"

#include <exception>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/inference_engine.h"
#include "platform/foundation/localized_error.h"
#include "platform/foundation/url.h"
#include "protocol/json_decoder.h"
#include "protocol/requests.h"
#include "protocol/xpc_error_code.h"

using platform::Data;
using platform::Error;
using platform::UUID;
using platform::tasks::Async;
using platform::tasks::Priority;
using platform::tasks::Task;

namespace {

// What differs between the prepare and the enhance road.
template <class Request>
struct RequestRoad;

template <>
struct RequestRoad<QUOLENOstrelPrepareRequest> {
  using Reply = QUOLENOstrelXPCProtocol::PrepareReply;
  static constexpr std::string_view kInvalidMessage = kQUOLENOstrelInvalidPrepareRequestMessage;
  static constexpr Priority kPriority = Priority::utility;

  static Async<platform::Result<void>> callEngine(QUOLENOstrelInferenceEngine& engine,
                                                  platform::URL url) {
    return engine.prepare(std::move(url));
  }
  static void sendSuccess(const Reply& reply, platform::Result<void>) { reply(std::nullopt); }
  static void sendError(const Reply& reply, Error error) { reply(std::move(error)); }
};

template <>
struct RequestRoad<QUOLENOstrelEnhanceRequest> {
  using Reply = QUOLENOstrelXPCProtocol::EnhanceReply;
  static constexpr std::string_view kInvalidMessage = kQUOLENOstrelInvalidEnhanceRequestMessage;
  static constexpr Priority kPriority = Priority::userInitiated;

  static Async<platform::Result<std::string>> callEngine(QUOLENOstrelInferenceEngine& engine,
                                                         platform::URL url) {
    return engine.enhance(std::move(url));
  }
  static void sendSuccess(const Reply& reply, platform::Result<std::string> text) {
    reply(Data::fromString(text.value()), std::nullopt);
  }
  static void sendError(const Reply& reply, Error error) { reply(std::nullopt, std::move(error)); }
};

// The operation of an accepted request: builds the model directory's file URL, calls the
// engine, and replies. Holds the engine, its own copy of the request and the reply; nothing of
// the service.
template <class Request>
Async<void> runOperation(std::shared_ptr<QUOLENOstrelInferenceEngine> engine,
                         const Request& request,
                         const typename RequestRoad<Request>::Reply& reply) {
  using Road = RequestRoad<Request>;
  std::string description;
  try {
    auto result =
        co_await Road::callEngine(*engine, platform::URL::fileURL(request.modelDirectoryPath));
    if (result.ok()) {
      Road::sendSuccess(reply, std::move(result));
      co_return;
    }
    description = result.error().localizedDescription();
  } catch (...) {
    // Whatever the engine threw, its description is what the host sees.
    description = platform::localizedDescription(std::current_exception());
  }
  // Replied to after the engine call has left the engine's executor, with no lock held.
  Road::sendError(reply, makeReplyError(QUOLENOstrelXPCErrorCode::inferenceFailed, description));
}

// One prepare or enhance call, on the queue that delivered it.
template <class Request>
void handleRequest(QUOLENOstrelXPCService& service, std::optional<Data> argument,
                   const typename RequestRoad<Request>::Reply& deliveredReply) {
  using Road = RequestRoad<Request>;
  const typename Road::Reply reply = deliveredReply;  // the call's own hold on the reply

  std::optional<Request> request;
  {
    // A fresh decoder for every call; neither it nor the bytes outlive the decoding (the bytes
    // go as soon as they are read). An absent argument is empty bytes, which do not decode.
    QUOLENOstrelJSONDecoder decoder;
    request = decoder.decode<Request>(argument ? std::move(*argument) : Data());
  }
  if (!request) {
    // The decoding failure's details are dropped unread.
    Road::sendError(
        reply, makeReplyError(QUOLENOstrelXPCErrorCode::invalidRequest, Road::kInvalidMessage));
    return;
  }

  const UUID requestID = request->requestID;
  auto operation = std::make_shared<const QUOLENOstrelXPCService::Operation>(
      [engine = service.inferenceEngine(), request = std::move(*request), reply]() {
        return runOperation<Request>(engine, request, reply);
      });
  const bool accepted = service.startTask(requestID, Road::kPriority, operation);
  // The call's own hold goes now: refused, it was the only one, and the operation goes unrun
  // with its holds on the engine, the request and the reply before the refusal is sent.
  operation.reset();
  if (!accepted) {
    Road::sendError(reply, makeReplyError(QUOLENOstrelXPCErrorCode::shuttingDown,
                                          kQUOLENOstrelShuttingDownMessage));
  }
}

// The entry step shared by the two request methods: the reply block and the service are held
// for the whole call, then the handler runs on the delivering queue.
template <class Request, class Reply>
void enterRequest(QUOLENOstrelXPCService& service, std::optional<Data> argument,
                  const Reply& reply) {
  const Reply copied = reply;
  const std::shared_ptr<QUOLENOstrelXPCService> self = service.shared_from_this();
  handleRequest<Request>(*self, std::move(argument), copied);
}

}  // namespace

QUOLENOstrelXPCService::QUOLENOstrelXPCService()
    : engine(std::make_shared<QUOLENOstrelInferenceEngine>()) {}

void QUOLENOstrelXPCService::prepare(std::optional<Data> request, PrepareReply reply) {
  enterRequest<QUOLENOstrelPrepareRequest>(*this, std::move(request), reply);
}

void QUOLENOstrelXPCService::enhance(std::optional<Data> request, EnhanceReply reply) {
  enterRequest<QUOLENOstrelEnhanceRequest>(*this, std::move(request), reply);
}

bool QUOLENOstrelXPCService::startTask(const UUID& requestID, Priority priority,
                                       const std::shared_ptr<const Operation>& operation) {
  std::optional<Task> started;
  {
    std::lock_guard lock(taskLock);
    // Shutting down: nothing is made, and nothing of the operation is held.
    if (isShuttingDown) return false;
    std::weak_ptr<QUOLENOstrelXPCService> weakService = weak_from_this();
    // Starting only enqueues: the body cannot reach its last step, which takes `taskLock`,
    // before the handle is entered below and the lock let go.
    started = platform::tasks::startTask(
        priority, [operation, requestID, weakService = std::move(weakService)]() -> Async<void> {
          // Nothing is tested first and cancellation is never looked at: the operation always
          // runs to its end and replies.
          co_await (*operation)();
          if (auto service = weakService.lock()) {
            // By key alone: the entry may be a later task's with the same request ID. The
            // entry is destroyed after the lock is let go.
            std::unordered_map<UUID, Task>::node_type removed;
            std::lock_guard removal(service->taskLock);
            removed = service->activeTasks.extract(requestID);
          }
        });
    activeTasks.insert_or_assign(requestID, *started);
  }
  // `started`, this call's own reference to the handle, goes after the lock: the table's entry
  // holds the only one left.
  return true;
}

Task QUOLENOstrelXPCService::beginShutdown(bool cancelActive) {
  std::lock_guard lock(taskLock);
  if (shutdownTask) return *shutdownTask;
  isShuttingDown = true;
  std::vector<Task> moved;
  moved.reserve(activeTasks.size());
  for (auto& entry : activeTasks) moved.push_back(std::move(entry.second));
  activeTasks = {};
  shutdownTask = platform::tasks::startTask(
      Priority::utility,
      [cancelActive, moved = std::move(moved), engine = engine]() -> Async<void> {
        // `engine` only keeps the engine alive until the drain is over.
        if (cancelActive)
          for (const Task& task : moved) task.cancel();
        for (const Task& task : moved) co_await task;
      });
  return *shutdownTask;
}

void QUOLENOstrelXPCService::shutdown(ShutdownReply reply) {
  const ShutdownReply copied = reply;
  Task drain = beginShutdown(/*cancelActive=*/false);
  platform::tasks::startTask(Priority::utility, [drain, copied]() -> Async<void> {
    co_await drain;
    copied();
  });
}

std::size_t QUOLENOstrelXPCService::activeTaskCount() {
  std::lock_guard lock(taskLock);
  return activeTasks.size();
}

std::optional<Task> QUOLENOstrelXPCService::activeTask(const UUID& requestID) {
  std::lock_guard lock(taskLock);
  if (auto it = activeTasks.find(requestID); it != activeTasks.end()) return it->second;
  return std::nullopt;
}

bool QUOLENOstrelXPCService::shuttingDown() {
  std::lock_guard lock(taskLock);
  return isShuttingDown;
}

std::optional<Task> QUOLENOstrelXPCService::currentShutdownTask() {
  std::lock_guard lock(taskLock);
  return shutdownTask;
}
