#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <unordered_map>

#include "engine/inference_engine.h"
#include "platform/foundation/data.h"
#include "platform/foundation/lock.h"
#include "platform/foundation/uuid.h"
#include "platform/tasks/async.h"
#include "platform/tasks/priority.h"
#include "platform/tasks/task.h"
#include "protocol/xpc_protocol.h"

// The exported object of one host connection: its own inference engine and the table of the
// request tasks it runs.
//
// Every accepted prepare and enhance becomes a request task entered in the table under its
// request ID; the task removes its entry when its work is done. Once shutdown has begun the
// table is empty for good and every new request is refused.
//
// Held through std::shared_ptr by its connection, its invalidation handler and, while it runs,
// its invalidation task; request tasks hold it only weakly. Destroying it cancels nothing and
// waits for nothing: tasks still running find it gone and skip their last step.
//
// Thread safety: the remote methods, startTask and beginShutdown may be called from any thread,
// concurrently; `taskLock` guards the table and the shutdown state. No reply is sent, no task
// awaited and no engine call made while `taskLock` is held.
class QUOLENOstrelXPCService final : public QUOLENOstrelXPCProtocol,
                                     public std::enable_shared_from_this<QUOLENOstrelXPCService> {
 public:
  // An accepted request's work: runs once inside its request task, sends the request's one
  // reply itself, and never fails.
  using Operation = std::function<platform::tasks::Async<void>()>;

  QUOLENOstrelXPCService();
  QUOLENOstrelXPCService(const QUOLENOstrelXPCService&) = delete;
  QUOLENOstrelXPCService& operator=(const QUOLENOstrelXPCService&) = delete;

  // The remote methods. Each returns without waiting for request work: a reply that can be
  // made at once (code 1 or 4) is sent before it returns, any other from a task.
  void prepare(std::optional<platform::Data> request, PrepareReply reply) override;
  void enhance(std::optional<platform::Data> request, EnhanceReply reply) override;
  void shutdown(ShutdownReply reply) override;

  // Starts a request task at `priority` that runs `operation` and enters it in the table under
  // `requestID`, replacing (not cancelling) a task already entered under that ID; answers true.
  // The task takes a hold of its own on `operation`; the caller keeps its own across the call.
  // Once shutdown has begun it starts nothing, keeps nothing of `operation` and answers false.
  // Blocks only to take `taskLock`; the task is started and entered within one hold of it.
  bool startTask(const platform::UUID& requestID, platform::tasks::Priority priority,
                 const std::shared_ptr<const Operation>& operation);

  // Begins the service's one shutdown, or joins it: the first call marks the service as
  // shutting down, moves every task out of the table and starts the shutdown task, which (when
  // `cancelActive` is true) requests cancellation of every moved task and then awaits each in
  // turn. Every call returns that same shutdown task; the first call's `cancelActive` stands.
  platform::tasks::Task beginShutdown(bool cancelActive);

  // Read-only views, each taken under `taskLock`; for tests and diagnostics.
  const std::shared_ptr<QUOLENOstrelInferenceEngine>& inferenceEngine() const noexcept {
    return engine;
  }
  std::size_t activeTaskCount();
  std::optional<platform::tasks::Task> activeTask(const platform::UUID& requestID);
  bool shuttingDown();
  std::optional<platform::tasks::Task> currentShutdownTask();

 private:
  const std::shared_ptr<QUOLENOstrelInferenceEngine> engine;
  platform::Lock taskLock;
  std::unordered_map<platform::UUID, platform::tasks::Task> activeTasks;
  std::optional<platform::tasks::Task> shutdownTask;
  bool isShuttingDown = false;
};
