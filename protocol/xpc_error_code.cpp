/*
 * Builds an error reply whose domain is the bundle identifier, whose code is the kind's value and
 * whose description is the message.
 */
#include "protocol/xpc_error_code.h"

#include <string>

platform::Error makeReplyError(QUOLENOstrelXPCErrorCode kind, std::string_view message) {
  platform::Error error;
  error.domain = std::string(kQUOLENOstrelServiceBundleIdentifier);
  error.code = static_cast<std::int64_t>(kind);
  error.userInfo.emplace(std::string(platform::kLocalizedDescriptionKey), std::string(message));
  return error;
}
