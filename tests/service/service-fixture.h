#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/foundation/data.h"
#include "platform/foundation/error.h"
#include "platform/foundation/uuid.h"
#include "service/xpc_service.h"

namespace testing_support {

// One reply as a reply block received it.
struct RecordedReply {
  std::string label;  // what the test named the call
  std::optional<platform::Error> error;
  bool hadData = false;
};

// Makes reply blocks that record what they receive, in the order they are called.
//
// Thread safety: every member may be called from any thread.
class ReplyRecorder {
 public:
  QUOLENOstrelXPCProtocol::PrepareReply prepareReply(std::string label) {
    return QUOLENOstrelXPCProtocol::PrepareReply(
        [this, label](std::optional<platform::Error> error) {
          add({label, std::move(error), false});
        });
  }
  QUOLENOstrelXPCProtocol::EnhanceReply enhanceReply(std::string label) {
    return QUOLENOstrelXPCProtocol::EnhanceReply(
        [this, label](std::optional<platform::Data> data, std::optional<platform::Error> error) {
          add({label, std::move(error), data.has_value()});
        });
  }
  QUOLENOstrelXPCProtocol::ShutdownReply shutdownReply(std::string label) {
    return QUOLENOstrelXPCProtocol::ShutdownReply([this, label] {
      add({label, std::nullopt, false});
    });
  }

  // Waits until at least `count` replies have arrived; false after a generous bound.
  bool waitForCount(std::size_t count) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(30),
                             [&] { return replies_.size() >= count; });
  }
  std::vector<RecordedReply> replies() {
    std::lock_guard lock(mutex_);
    return replies_;
  }
  std::size_t count() {
    std::lock_guard lock(mutex_);
    return replies_.size();
  }

 private:
  void add(RecordedReply reply) {
    // Notified under the lock: a waiter that returns may destroy the recorder.
    std::lock_guard lock(mutex_);
    replies_.push_back(std::move(reply));
    changed_.notify_all();
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<RecordedReply> replies_;
};

inline std::string prepareJSON(const platform::UUID& id, const std::string& path = "/models/m") {
  return R"({"requestID":")" + id.string() + R"(","modelDirectoryPath":")" + path +
         R"(","systemPrompt":"Be brief."})";
}

inline std::string enhanceJSON(const platform::UUID& id, const std::string& path = "/models/m") {
  return R"({"requestID":")" + id.string() + R"(","modelDirectoryPath":")" + path +
         R"(","systemPrompt":"Be brief.","transcript":"um so hello"})";
}

inline std::optional<platform::Data> blob(const std::string& text) {
  return platform::Data::fromString(text);
}

}  // namespace testing_support
