#pragma once

// A small protocol of the connection layer's own, for its tests and fuzz targets:
//
//   "echo:withReply:"       [data]         -> [data]          replies with its argument
//   "echoError:withReply:"  [error]        -> [error]         replies with its argument
//   "pair:withReply:"       [data, error]  -> [data, error]   replies with its arguments
//   "hold:withReply:"       [data]         -> [data]          keeps the reply for the test
//   "block:withReply:"      []             -> []              waits for the gate, then replies
//   "probe:withReply:"      []             -> [data]          describes the process (below)
//   "ping"                  []             -> []              replies with nothing

#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "platform/xpc/interface.h"

namespace xpc_test {

using platform::xpc::RawReply;
using platform::xpc::Value;

// The protocol's description; it lives for the whole process.
const platform::xpc::ProtocolDescription& testProtocol();

// The exported object of the test protocol. Records every delivered call.
//
// Thread safety: calls arrive on a connection's queue; every other member may be called from
// any thread.
class TestService : public platform::xpc::ExportedObject {
 public:
  // The method bodies; called by the protocol's invoke functions.
  void call(std::string_view selector, std::vector<Value>&& arguments, RawReply reply);

  // Each delivered call as "selector" or "selector text" (the first argument's data as text).
  std::vector<std::string> delivered() const;
  std::size_t deliveredCount() const;
  // Whether `count` calls were delivered within the wait bound.
  bool waitForDelivered(std::size_t count) const;
  // The most calls that were ever running at once.
  int mostConcurrentCalls() const;
  // Whether a call is running now.
  bool inCall() const;

  // "hold:withReply:": the replies held so far, in delivery order. Waits (bounded) for `count`.
  bool waitForHeld(std::size_t count) const;
  std::size_t heldCount() const;
  RawReply held(std::size_t index) const;
  std::vector<Value> heldArguments(std::size_t index) const;
  // Drops every held reply.
  void dropHeld();

  // "block:withReply:": whether a call is blocked at the gate (bounded wait); opening the gate
  // lets every blocked and later call through.
  bool waitUntilBlocked() const;
  void openGate();

  // "probe:withReply:": "LISTEN_PID=<set|unset> LISTEN_FDS=<set|unset> inheritable=<fds>",
  // where <fds> lists every descriptor above 2 without close-on-exec ("none" if there is none).
  static std::string probe();

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::vector<std::string> delivered_;
  int running_ = 0;
  int mostRunning_ = 0;
  struct Held {
    std::vector<Value> arguments;
    RawReply reply;
  };
  std::vector<Held> held_;
  bool blocked_ = false;
  bool gateOpen_ = false;
};

// The text of a data value, or "" if it is not data.
std::string textOf(const Value& value);

}  // namespace xpc_test
