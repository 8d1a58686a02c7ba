/*
 * Binds the service protocol to raw XPC calls. description() pairs each selector and its value
 * kinds with an invoke function. Each invoke moves the argument out of the raw values and wraps
 * the raw reply in a typed block that packs values back by slot. The two reader functions unpack
 * such replies for hosts.
 */
#include "protocol/xpc_protocol.h"

#include <cassert>
#include <utility>

namespace {

using platform::Data;
using platform::Error;
using platform::xpc::ExportedObject;
using platform::xpc::MethodDescription;
using platform::xpc::ProtocolDescription;
using platform::xpc::RawReply;
using platform::xpc::Value;
using platform::xpc::ValueKind;

// The value in slot `index` if it holds a T, moved out; else absent.
template <class T>
std::optional<T> take(std::vector<Value>& values, std::size_t index) {
  // A vector too short for the index reads as absent instead of being read past its end.
  if (index >= values.size()) return std::nullopt;
  if (auto* held = std::get_if<T>(&values[index])) return std::move(*held);
  return std::nullopt;
}

template <class T>
Value toValue(std::optional<T>&& value) {
  // An absent value becomes std::monostate, the empty slot that take and errorOfPrepareReply read
  // back as absent.
  if (!value) return std::monostate{};
  return Value(std::in_place_type<T>, std::move(*value));
}

QUOLENOstrelXPCProtocol* target(ExportedObject& object) {
  // dynamic_cast gives null for an object of any other dynamic type. Without NDEBUG the assert
  // stops the process; with it, the callers return and the reply is dropped.
  auto* protocol = dynamic_cast<QUOLENOstrelXPCProtocol*>(&object);
  assert(protocol != nullptr && "the exported object does not implement QUOLENOstrelXPCProtocol");
  return protocol;
}

void invokePrepare(ExportedObject& object, std::vector<Value>&& arguments, RawReply reply) {
  auto* protocol = target(object);
  if (!protocol) return;
  // Dropping a typed block unused drops the raw one, whose own drop handler then runs.
  QUOLENOstrelXPCProtocol::PrepareReply typed([reply](std::optional<Error> error) {
    // The error is always pushed, even when absent, so the reply always has slot 0.
    std::vector<Value> values;
    values.push_back(toValue(std::move(error)));
    reply(std::move(values));
  });
  protocol->prepare(take<Data>(arguments, 0), std::move(typed));
}

void invokeEnhance(ExportedObject& object, std::vector<Value>&& arguments, RawReply reply) {
  auto* protocol = target(object);
  if (!protocol) return;
  QUOLENOstrelXPCProtocol::EnhanceReply typed(
      [reply](std::optional<Data> data, std::optional<Error> error) {
        std::vector<Value> values;
        values.reserve(2);
        // Data goes to slot 0 and the error to slot 1, matching description()'s reply kinds and
        // the indices valuesOfEnhanceReply reads.
        values.push_back(toValue(std::move(data)));
        values.push_back(toValue(std::move(error)));
        reply(std::move(values));
      });
  protocol->enhance(take<Data>(arguments, 0), std::move(typed));
}

void invokeShutdown(ExportedObject& object, std::vector<Value>&&, RawReply reply) {
  auto* protocol = target(object);
  if (!protocol) return;
  protocol->shutdown(QUOLENOstrelXPCProtocol::ShutdownReply([reply] { reply({}); }));
}

}  // namespace

const ProtocolDescription& QUOLENOstrelXPCProtocol::description() {
  // Leaked on purpose: the connections of a process that calls std::exit from any thread may
  // still read it while static destructors run.
  static const ProtocolDescription* const description = new ProtocolDescription{
      "QUOLENOstrelXPCProtocol",
      {
          MethodDescription{
              "prepare:withReply:", {ValueKind::data}, {ValueKind::error}, &invokePrepare},
          MethodDescription{"enhance:withReply:",
                            {ValueKind::data},
                            {ValueKind::data, ValueKind::error},
                            &invokeEnhance},
          MethodDescription{"shutdownWithReply:", {}, {}, &invokeShutdown},
      }};
  return *description;
}

std::optional<Error> errorOfPrepareReply(const std::vector<Value>& values) {
  if (values.empty()) return std::nullopt;
  if (const auto* error = std::get_if<Error>(&values[0])) return *error;
  return std::nullopt;
}

QUOLENOstrelEnhanceReplyValues valuesOfEnhanceReply(std::vector<Value>&& values) {
  // Slots are taken by index, so a missing or mistyped slot reads as absent on its own.
  return {take<Data>(values, 0), take<Error>(values, 1)};
}
