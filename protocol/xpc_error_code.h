#pragma once

#include <cstdint>
#include <string_view>

#include "platform/foundation/error.h"

// The service's name to its hosts, and the domain of every error reply it sends.
inline constexpr std::string_view kQUOLENOstrelServiceBundleIdentifier =
    "com.quolen.ostrel.EnhanceHelper";
static_assert(kQUOLENOstrelServiceBundleIdentifier.size() == 31);

// The kinds of error reply. A kind's value is the code the host sees.
enum class QUOLENOstrelXPCErrorCode : std::int64_t {
  invalidRequest = 1,
  inferenceFailed = 2,
  // Held back so that code 3 keeps its meaning to hosts; nothing sends it.
  reserved = 3,
  shuttingDown = 4,
};

// The fixed messages of the replies that the service makes itself. An inference failure carries
// the engine error's own description instead.
inline constexpr std::string_view kQUOLENOstrelInvalidPrepareRequestMessage =
    "QUOLEN Ostrel received an invalid prepare request.";
inline constexpr std::string_view kQUOLENOstrelInvalidEnhanceRequestMessage =
    "QUOLEN Ostrel received an invalid enhancement request.";
inline constexpr std::string_view kQUOLENOstrelShuttingDownMessage =
    "QUOLEN Ostrel is shutting down.";

// The error reply of `kind`: the bundle identifier as domain, the kind's code, and a user info
// holding exactly one entry, the localized description `message`. Never fails; safe to call from
// any thread at once (it touches no shared state).
platform::Error makeReplyError(QUOLENOstrelXPCErrorCode kind, std::string_view message);
