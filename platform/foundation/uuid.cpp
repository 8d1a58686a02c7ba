#include "platform/foundation/uuid.h"

#include <uuid/uuid.h>

#include <algorithm>
#include <cstring>

namespace platform {

UUID UUID::random() {
  Bytes bytes;
  uuid_generate_random(bytes.data());
  return UUID(bytes);
}

std::optional<UUID> UUID::parse(std::string_view text) {
  constexpr std::size_t kLength = 36;
  if (text.size() != kLength) return std::nullopt;
  // libuuid reads a NUL-terminated string and checks the hyphens and the digits; the length has
  // been checked above, so an embedded NUL cannot shorten what it reads unnoticed.
  if (std::find(text.begin(), text.end(), '\0') != text.end()) return std::nullopt;
  char terminated[kLength + 1];
  std::memcpy(terminated, text.data(), kLength);
  terminated[kLength] = '\0';
  Bytes bytes;
  if (uuid_parse(terminated, bytes.data()) != 0) return std::nullopt;
  return UUID(bytes);
}

std::string UUID::string() const {
  char text[37];
  uuid_unparse_upper(bytes_.data(), text);
  return std::string(text, 36);
}

}  // namespace platform

std::size_t std::hash<platform::UUID>::operator()(const platform::UUID& id) const noexcept {
  // The bits of a UUID are already well mixed (random ones wholly); fold the two halves.
  std::uint64_t high;
  std::uint64_t low;
  std::memcpy(&high, id.bytes().data(), 8);
  std::memcpy(&low, id.bytes().data() + 8, 8);
  return static_cast<std::size_t>(high ^ (low * 0x9E3779B97F4A7C15ull));
}
