#pragma once

#include <exception>
#include <optional>
#include <string>

namespace platform {

// Base of the error types that supply their own description for the user.
//
// localizedDescription() below returns errorDescription() for such an error whenever it is
// present, never a generic fallback.
class LocalizedError : public std::exception {
 public:
  // The sentence shown to the user, or nothing to let the generic description stand.
  virtual std::optional<std::string> errorDescription() const = 0;
};

// The localized description of any thrown value: a LocalizedError's own errorDescription(), an
// Error's localizedDescription(), a std::exception's what(), else a generic sentence.
// `error` must not be null.
std::string localizedDescription(const std::exception_ptr& error);

// The generic sentence used where an error supplies no description of its own.
inline constexpr const char* kGenericErrorDescription = "The operation couldn't be completed.";

}  // namespace platform
