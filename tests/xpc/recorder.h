#pragma once

// A listener delegate for tests: accepts every connection (unless told not to), exports a fresh
// TestService on it and records what happens to it.

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/xpc/listener.h"
#include "tests/xpc/sync.h"
#include "tests/xpc/test_protocol.h"

namespace xpc_test {

// Thread safety: the delegate runs on the listener's I/O threads; every member may be called
// from any thread.
class Recorder final : public platform::xpc::ListenerDelegate {
 public:
  struct Entry {
    // Weak, so that tests can see when the connection and its service are freed.
    std::weak_ptr<platform::xpc::Connection> connection;
    std::weak_ptr<TestService> service;
    std::atomic<int> invalidations{0};
    // Whether a call of the service was running when the invalidation handler ran.
    std::atomic<bool> callRunningAtInvalidation{false};
    Event invalidated;
  };

  std::atomic<bool> accept{true};

  bool shouldAcceptNewConnection(platform::xpc::Listener&,
                                 const std::shared_ptr<platform::xpc::Connection>& c) override {
    auto entry = std::make_shared<Entry>();
    if (!accept) {
      publish(entry);
      return false;
    }
    auto service = std::make_shared<TestService>();
    entry->connection = c;
    entry->service = service;
    c->setExportedInterface(platform::xpc::Interface::withProtocol(testProtocol()));
    c->setExportedObject(service);
    // Holds the service only weakly: the connection alone keeps it.
    c->setInvalidationHandler([entry, weak = std::weak_ptr<TestService>(service)] {
      if (auto s = weak.lock()) entry->callRunningAtInvalidation = s->inCall();
      entry->invalidations.fetch_add(1);
      entry->invalidated.set();
    });
    publish(entry);  // complete before a test can see it
    c->resume();
    return true;
  }

  // The index-th offered connection, waiting (bounded) for it; null past the bound.
  std::shared_ptr<Entry> entry(std::size_t index) {
    std::unique_lock lock(mutex_);
    if (!changed_.wait_for(lock, kWaitBound, [&] { return entries_.size() > index; }))
      return nullptr;
    return entries_[index];
  }
  std::size_t offered() const {
    std::lock_guard lock(mutex_);
    return entries_.size();
  }

 private:
  void publish(std::shared_ptr<Entry> entry) {
    std::lock_guard lock(mutex_);
    entries_.push_back(std::move(entry));
    changed_.notify_all();
  }

  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::shared_ptr<Entry>> entries_;
};

}  // namespace xpc_test
