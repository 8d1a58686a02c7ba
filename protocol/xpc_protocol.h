#pragma once

#include <optional>
#include <vector>

#include "platform/foundation/data.h"
#include "platform/foundation/error.h"
#include "platform/xpc/interface.h"
#include "platform/xpc/reply_block.h"
#include "platform/xpc/value.h"

// The remote protocol of the service: the three methods a host may call.
//
// A connection calls them on its queue, one at a time; each answers through its reply block, at
// once or later from any thread, and every reply block may be called from any thread (only the
// first call counts). Thread safety: that of the implementation; description() may be called
// from any thread.
class QUOLENOstrelXPCProtocol : public platform::xpc::ExportedObject {
 public:
  using PrepareReply = platform::xpc::ReplyBlock<void(std::optional<platform::Error>)>;
  using EnhanceReply = platform::xpc::ReplyBlock<void(std::optional<platform::Data>,
                                                      std::optional<platform::Error>)>;
  using ShutdownReply = platform::xpc::ReplyBlock<void()>;

  // "prepare:withReply:": `request` holds a prepare request as JSON, or is absent.
  virtual void prepare(std::optional<platform::Data> request, PrepareReply reply) = 0;
  // "enhance:withReply:": `request` holds an enhance request as JSON, or is absent.
  virtual void enhance(std::optional<platform::Data> request, EnhanceReply reply) = 0;
  // "shutdownWithReply:": no argument; the reply carries nothing.
  virtual void shutdown(ShutdownReply reply) = 0;

  // The protocol as a connection exports it: "QUOLENOstrelXPCProtocol" with the methods
  // "prepare:withReply:" (arguments {data}, reply {error}), "enhance:withReply:" (arguments
  // {data}, reply {data, error}) and "shutdownWithReply:" (none, none), in that order.
  //
  // Each method's invoke moves the data argument into the typed call (absent stays absent) and
  // hands it a reply block that turns its values back into the raw reply (absent stays absent).
  // The object must be a QUOLENOstrelXPCProtocol: a debug build asserts it; otherwise a call on
  // any other object is dropped, its reply never sent.
  //
  // Made once, on first use from any thread, and never destroyed, so that it stays valid while
  // the process exits.
  static const platform::xpc::ProtocolDescription& description();
};

// For hosts: the typed values of a raw reply, whose values fit the method's reply slots (the
// host's connection checks them). A slot that holds something else reads as absent.

// The error of a "prepare:withReply:" reply.
std::optional<platform::Error> errorOfPrepareReply(const std::vector<platform::xpc::Value>& values);

// The data and the error of an "enhance:withReply:" reply; the values are moved out.
struct QUOLENOstrelEnhanceReplyValues {
  std::optional<platform::Data> data;
  std::optional<platform::Error> error;
};
QUOLENOstrelEnhanceReplyValues valuesOfEnhanceReply(std::vector<platform::xpc::Value>&& values);
