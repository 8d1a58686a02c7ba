/*
 * Defines the test protocol and its service. A single process-wide ProtocolDescription lists seven
 * methods, and each method's invoke casts the exported object to TestService and passes its own
 * selector to TestService::call. call records every delivery, and the inspection and wait methods
 * read that record. All of them share one mutex and one condition variable, which every state
 * change notifies. Depending on the selector, call keeps the reply for the test to answer later,
 * waits for openGate, reports the process's environment and descriptors, or echoes the arguments
 * back.
 */
#include "tests/xpc/test_protocol.h"

#include <dirent.h>
#include <fcntl.h>

#include <chrono>
#include <cstdlib>
#include <utility>

namespace xpc_test {

using platform::Data;
using platform::Error;
using platform::xpc::ExportedObject;
using platform::xpc::MethodDescription;
using platform::xpc::ProtocolDescription;
using platform::xpc::ValueKind;

namespace {

// Waits inside the service give up after this, so a test that never opens the gate still finishes.
constexpr std::chrono::seconds kBound{60};

MethodDescription method(std::string selector, std::vector<ValueKind> arguments,
                         std::vector<ValueKind> replyValues) {
  MethodDescription m;
  m.selector = selector;
  m.arguments = std::move(arguments);
  m.replyValues = std::move(replyValues);
  // The selector is captured by value, so each invoke knows its method. The cast requires the
  // exported object to be a TestService.
  m.invoke = [selector](ExportedObject& object, std::vector<Value>&& args, RawReply reply) {
    static_cast<TestService&>(object).call(selector, std::move(args), std::move(reply));
  };
  return m;
}

ProtocolDescription* makeProtocol() {
  auto* p = new ProtocolDescription;
  p->name = "XPCTestProtocol";
  p->methods.push_back(method("echo:withReply:", {ValueKind::data}, {ValueKind::data}));
  p->methods.push_back(method("echoError:withReply:", {ValueKind::error}, {ValueKind::error}));
  p->methods.push_back(method("pair:withReply:", {ValueKind::data, ValueKind::error},
                              {ValueKind::data, ValueKind::error}));
  p->methods.push_back(method("hold:withReply:", {ValueKind::data}, {ValueKind::data}));
  p->methods.push_back(method("block:withReply:", {}, {}));
  p->methods.push_back(method("probe:withReply:", {}, {ValueKind::data}));
  p->methods.push_back(method("ping", {}, {}));
  return p;
}

}  // namespace

const ProtocolDescription& testProtocol() {
  // Built once on first use by thread-safe static initialization; the returned reference stays
  // valid until the process exits.
  static const ProtocolDescription* const protocol = makeProtocol();  // never destroyed
  return *protocol;
}

// Any non-Data value yields an empty string, which looks the same as empty Data.
std::string textOf(const Value& value) {
  if (const auto* data = std::get_if<Data>(&value)) return std::string(data->view());
  return {};
}

// A call of echo with Data "a" records "echo:withReply: a". running_ and mostRunning_ track
// overlap, so two calls running at once set mostRunning_ to 2.
void TestService::call(std::string_view selector, std::vector<Value>&& arguments, RawReply reply) {
  {
    std::lock_guard lock(mutex_);
    ++running_;
    mostRunning_ = std::max(mostRunning_, running_);
    std::string entry(selector);
    if (!arguments.empty() && std::holds_alternative<Data>(arguments[0]))
      entry.append(" ").append(textOf(arguments[0]));
    delivered_.push_back(std::move(entry));
    changed_.notify_all();
  }
  // The reply is stored without being called. running_ still drops at the end, so a held call does
  // not count as running.
  if (selector == "hold:withReply:") {
    std::lock_guard lock(mutex_);
    held_.push_back({std::move(arguments), std::move(reply)});
    changed_.notify_all();
  } else if (selector == "block:withReply:") {
    std::unique_lock lock(mutex_);
    blocked_ = true;
    changed_.notify_all();
    // wait_for releases the mutex while waiting. If the gate stays shut past kBound, the call
    // replies anyway.
    changed_.wait_for(lock, kBound, [&] { return gateOpen_; });
    blocked_ = false;
    // The mutex is released before reply() runs, so code run by the reply does not execute under
    // the service's lock.
    lock.unlock();
    reply({});
  } else if (selector == "probe:withReply:") {
    std::vector<Value> values;
    values.emplace_back(Data::fromString(probe()));
    reply(std::move(values));
  } else {
    // These methods declare the same reply kinds as argument kinds (none for ping), so the
    // arguments serve as the reply values.
    reply(std::move(arguments));  // echo, echoError, pair, ping
  }
  std::lock_guard lock(mutex_);
  --running_;
  changed_.notify_all();
}

std::vector<std::string> TestService::delivered() const {
  std::lock_guard lock(mutex_);
  return delivered_;
}

std::size_t TestService::deliveredCount() const {
  std::lock_guard lock(mutex_);
  return delivered_.size();
}

bool TestService::waitForDelivered(std::size_t count) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, kBound, [&] { return delivered_.size() >= count; });
}

int TestService::mostConcurrentCalls() const {
  std::lock_guard lock(mutex_);
  return mostRunning_;
}

bool TestService::inCall() const {
  std::lock_guard lock(mutex_);
  return running_ > 0;
}

bool TestService::waitForHeld(std::size_t count) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, kBound, [&] { return held_.size() >= count; });
}

std::size_t TestService::heldCount() const {
  std::lock_guard lock(mutex_);
  return held_.size();
}

RawReply TestService::held(std::size_t index) const {
  std::lock_guard lock(mutex_);
  return held_.at(index).reply;
}

std::vector<Value> TestService::heldArguments(std::size_t index) const {
  std::lock_guard lock(mutex_);
  return held_.at(index).arguments;
}

void TestService::dropHeld() {
  // dropped is declared before the lock, so it is destroyed after the lock is released, and the
  // held replies are freed without the mutex held.
  std::vector<Held> dropped;
  std::lock_guard lock(mutex_);
  dropped.swap(held_);
}

bool TestService::waitUntilBlocked() const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, kBound, [&] { return blocked_; });
}

void TestService::openGate() {
  std::lock_guard lock(mutex_);
  gateOpen_ = true;
  changed_.notify_all();
}

// Lists descriptors above 2 that lack FD_CLOEXEC, skipping the one opendir() uses. A result could
// read "LISTEN_PID=unset LISTEN_FDS=unset inheritable=3,7".
std::string TestService::probe() {
  std::string out = "LISTEN_PID=";
  out += std::getenv("LISTEN_PID") ? "set" : "unset";
  out += " LISTEN_FDS=";
  out += std::getenv("LISTEN_FDS") ? "set" : "unset";
  out += " inheritable=";
  std::string fds;
  if (DIR* dir = ::opendir("/proc/self/fd")) {
    const int own = ::dirfd(dir);
    while (const dirent* entry = ::readdir(dir)) {
      const int fd = std::atoi(entry->d_name);
      // The '.' test skips "." and "..", whose atoi() would be 0.
      if (entry->d_name[0] == '.' || fd <= 2 || fd == own) continue;
      const int flags = ::fcntl(fd, F_GETFD);
      if (flags < 0 || (flags & FD_CLOEXEC) != 0) continue;
      if (!fds.empty()) fds += ',';
      fds += std::to_string(fd);
    }
    ::closedir(dir);
  }
  return out + (fds.empty() ? "none" : fds);
}

}  // namespace xpc_test
