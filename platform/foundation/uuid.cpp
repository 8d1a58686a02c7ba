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

// A digit's value as the high or the low half of a byte, by character; kNoDigit for a character
// that is no hexadecimal digit in either case. kNoDigit lies above every byte value, so that the
// OR of any pair of entries exceeds 0xFF exactly when one of the two is no digit.
constexpr std::uint16_t kNoDigit = 0x100;

constexpr std::array<std::uint16_t, 256> digitValues(unsigned shift) {
  std::array<std::uint16_t, 256> table{};
  for (auto& value : table) value = kNoDigit;
  for (unsigned c = '0'; c <= '9'; ++c) table[c] = static_cast<std::uint16_t>((c - '0') << shift);
  for (unsigned c = 'a'; c <= 'f'; ++c)
    table[c] = static_cast<std::uint16_t>((c - 'a' + 10) << shift);
  for (unsigned c = 'A'; c <= 'F'; ++c)
    table[c] = static_cast<std::uint16_t>((c - 'A' + 10) << shift);
  return table;
}
constexpr auto kHighDigits = digitValues(4);
constexpr auto kLowDigits = digitValues(0);

// Where each byte's two digits start in the 36-character form: 8-4-4-4-12 digits joined by
// hyphens at 8, 13, 18 and 23.
constexpr std::array<std::uint8_t, 16> kByteTextOffsets = {0,  2,  4,  6,  9,  11, 14, 16,
                                                           19, 21, 24, 26, 28, 30, 32, 34};

// The byte of the `index`th digit pair, or a value above 0xFF if either is no digit.
unsigned digitPair(std::string_view text, std::size_t index) {
  const std::size_t at = kByteTextOffsets[index];
  return kHighDigits[static_cast<unsigned char>(text[at])] |
         kLowDigits[static_cast<unsigned char>(text[at + 1])];
}

}  // namespace

std::optional<UUID> UUID::parse(std::string_view text) {
  // Read by hand rather than by libuuid: request IDs are parsed on every request, and a table
  // lookup per digit costs a fraction of a general parser. The loops do not branch on the
  // digits; they are judged once, from the OR of all pairs. The bytes are gathered in two 64-bit
  // words and stored only at the end: storing them one by one into the array that is then
  // copied out as a whole doubles the cost of the parse.
  if (text.size() != 36) return std::nullopt;
  if (text[8] != '-' || text[13] != '-' || text[18] != '-' || text[23] != '-') return std::nullopt;
  unsigned pairsOred = 0;
  std::uint64_t high = 0;
  std::uint64_t low = 0;
  for (std::size_t i = 0; i < 8; ++i) {
    const unsigned pair = digitPair(text, i);
    pairsOred |= pair;
    high = high << 8 | (pair & 0xFF);
  }
  for (std::size_t i = 8; i < 16; ++i) {
    const unsigned pair = digitPair(text, i);
    pairsOred |= pair;
    low = low << 8 | (pair & 0xFF);
  }
  if (pairsOred > 0xFF) return std::nullopt;
  Bytes bytes;
  for (std::size_t i = 0; i < 8; ++i) {
    bytes[i] = static_cast<std::uint8_t>(high >> (56 - 8 * i));
    bytes[8 + i] = static_cast<std::uint8_t>(low >> (56 - 8 * i));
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
