#pragma once

#include <cstdint>
#include <variant>

#include "platform/foundation/data.h"
#include "platform/foundation/error.h"

namespace platform::xpc {

// One argument of a call or one value of a reply: absent, a data blob or an error.
using Value = std::variant<std::monostate, Data, Error>;

// What a slot of a method's arguments or reply may hold besides absent.
enum class ValueKind : std::uint8_t { data, error };

}  // namespace platform::xpc
