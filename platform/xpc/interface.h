#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/xpc/reply_block.h"
#include "platform/xpc/value.h"

namespace platform::xpc {

// Base of every object that a connection can export. A protocol's abstract class derives from it.
class ExportedObject {
 public:
  virtual ~ExportedObject() = default;
};

// The raw reply of a call: the reply values, in the order the method's description gives them.
using RawReply = ReplyBlock<void(std::vector<Value>)>;

// One remote method of a protocol.
struct MethodDescription {
  // The selector, e.g. "doThing:withReply:".
  std::string selector;
  // One slot per argument: each holds a value of that kind or is absent.
  std::vector<ValueKind> arguments;
  // One slot per reply value: each holds a value of that kind or is absent.
  std::vector<ValueKind> replyValues;
  // Calls the method on `object`, which is of the protocol's type, with arguments that fit
  // `arguments` (the connection checks them first). Runs on the delivering connection's queue;
  // the method answers through `reply`, at once or later from any thread, at most once.
  std::function<void(ExportedObject& object, std::vector<Value>&& arguments, RawReply reply)>
      invoke;
};

// A protocol: its name and its methods. A description lives for the whole process.
struct ProtocolDescription {
  std::string name;
  std::vector<MethodDescription> methods;

  // The method with that selector, or null.
  const MethodDescription* method(std::string_view selector) const {
    for (const auto& m : methods)
      if (m.selector == selector) return &m;
    return nullptr;
  }
};

// The interface that a connection exports: made from a protocol alone, nothing else registered.
//
// Thread safety: immutable once made.
class Interface {
 public:
  static std::shared_ptr<const Interface> withProtocol(const ProtocolDescription& protocol) {
    return std::shared_ptr<const Interface>(new Interface(protocol));
  }

  const ProtocolDescription& protocol() const noexcept { return *protocol_; }
  const MethodDescription* method(std::string_view selector) const {
    return protocol_->method(selector);
  }

 private:
  explicit Interface(const ProtocolDescription& protocol) : protocol_(&protocol) {}
  const ProtocolDescription* protocol_;
};

}  // namespace platform::xpc
