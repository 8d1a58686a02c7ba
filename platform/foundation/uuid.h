#pragma once

#include <array>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace platform {

// A 128-bit universally unique identifier.
//
// Thread safety: a plain value; random() may be called from any thread.
class UUID {
 public:
  using Bytes = std::array<std::uint8_t, 16>;

  // The nil UUID (all zero bits).
  constexpr UUID() = default;
  constexpr explicit UUID(const Bytes& bytes) : bytes_(bytes) {}

  // A fresh random (version 4) UUID.
  static UUID random();

  // Reads the standard 36-character form (8-4-4-4-12 hexadecimal digits joined by hyphens),
  // digits in either letter case. Anything else, braces and surrounding blanks included, is
  // nothing.
  static std::optional<UUID> parse(std::string_view text);

  // The standard 36-character form, upper-case digits.
  std::string string() const;

  const Bytes& bytes() const noexcept { return bytes_; }

  friend constexpr auto operator<=>(const UUID&, const UUID&) = default;

 private:
  Bytes bytes_{};
};

}  // namespace platform

template <>
struct std::hash<platform::UUID> {
  std::size_t operator()(const platform::UUID& id) const noexcept;
};
