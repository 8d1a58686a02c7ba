#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

namespace platform {

// The user-info key whose value is an error's localized description.
inline constexpr std::string_view kLocalizedDescriptionKey = "NSLocalizedDescription";

// An error value that crosses a connection: a domain, a numeric code and text entries.
//
// Thread safety: a plain value.
struct Error {
  std::string domain;
  std::int64_t code = 0;
  std::map<std::string, std::string, std::less<>> userInfo;

  // The entry under kLocalizedDescriptionKey; without one, a generic sentence naming the domain
  // and the code.
  std::string localizedDescription() const;

  friend bool operator==(const Error&, const Error&) = default;
};

}  // namespace platform
