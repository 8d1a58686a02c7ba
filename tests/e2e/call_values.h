#pragma once

// The values of raw calls to the service process and of its replies: arguments to send, an
// encoded call's bytes, the error a reply ends with.
//
// Thread safety: plain functions over values.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "platform/xpc/value.h"
#include "platform/xpc/wire.h"

namespace testing_support {

// One data argument holding `text`.
inline std::vector<platform::xpc::Value> dataArgument(std::string_view text) {
  std::vector<platform::xpc::Value> arguments;
  arguments.emplace_back(platform::Data::fromString(text));
  return arguments;
}

// One absent argument.
inline std::vector<platform::xpc::Value> absentArgument() {
  std::vector<platform::xpc::Value> arguments;
  arguments.emplace_back(std::monostate{});
  return arguments;
}

// The bytes of an encoded frame; only for one that encoded.
inline std::string frameBytes(
    platform::xpc::wire::Result<platform::xpc::wire::EncodedFrame> encoded) {
  const auto bytes = encoded.value().flatten();
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// The error of a reply's last value, or nothing when it holds none.
inline std::optional<platform::Error> lastError(const platform::xpc::wire::Reply& reply) {
  if (reply.values.empty()) return std::nullopt;
  if (const auto* error = std::get_if<platform::Error>(&reply.values.back())) return *error;
  return std::nullopt;
}

}  // namespace testing_support
