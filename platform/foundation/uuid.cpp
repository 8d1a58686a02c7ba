#include "platform/foundation/uuid.h"

#include <uuid/uuid.h>

#include <array>
#include <cstdint>
#include <cstring>

namespace platform {

UUID UUID::random() {
  Bytes bytes;
  uuid_generate_random(bytes.data());
  return UUID(bytes);
}

namespace {

// The value of a hexadecimal digit in either case, or -1.
constexpr std::array<std::int8_t, 256> kHexDigitValues = [] {
  std::array<std::int8_t, 256> table{};
  for (auto& value : table) value = -1;
  for (int c = '0'; c <= '9'; ++c) table[c] = static_cast<std::int8_t>(c - '0');
  for (int c = 'a'; c <= 'f'; ++c) table[c] = static_cast<std::int8_t>(c - 'a' + 10);
  for (int c = 'A'; c <= 'F'; ++c) table[c] = static_cast<std::int8_t>(c - 'A' + 10);
  return table;
}();

}  // namespace

std::optional<UUID> UUID::parse(std::string_view text) {
  // Read by hand rather than by libuuid: request IDs are parsed on every request, and a table
  // lookup per digit costs a fraction of a general parser.
  if (text.size() != 36) return std::nullopt;
  Bytes bytes;
  std::size_t at = 0;
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (at == 8 || at == 13 || at == 18 || at == 23) {
      if (text[at] != '-') return std::nullopt;
      ++at;
    }
    const int high = kHexDigitValues[static_cast<unsigned char>(text[at])];
    const int low = kHexDigitValues[static_cast<unsigned char>(text[at + 1])];
    if (high < 0 || low < 0) return std::nullopt;
    bytes[i] = static_cast<std::uint8_t>((high << 4) | low);
    at += 2;
  }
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
