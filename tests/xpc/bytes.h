#pragma once

// Helpers for writing frames byte by byte in tests.

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string_view>
#include <vector>

namespace xpc_test {

// A byte string built field by field, little-endian as the wire wants.
class Bytes {
 public:
  Bytes() = default;
  Bytes(std::initializer_list<std::uint8_t> bytes) {
    for (auto b : bytes) u8(b);
  }

  Bytes& u8(std::uint8_t v) {
    bytes_.push_back(std::byte{v});
    return *this;
  }
  Bytes& u16(std::uint16_t v) { return little(v, 2); }
  Bytes& u32(std::uint32_t v) { return little(v, 4); }
  Bytes& u64(std::uint64_t v) { return little(v, 8); }
  Bytes& text(std::string_view s) {
    for (char c : s) u8(static_cast<std::uint8_t>(c));
    return *this;
  }
  Bytes& append(const Bytes& other) {
    for (auto b : other.bytes_) bytes_.push_back(b);
    return *this;
  }

  // Common shapes.
  Bytes& absent() { return u8(0); }
  Bytes& data(std::string_view s) {
    return u8(1).u32(static_cast<std::uint32_t>(s.size())).text(s);
  }
  Bytes& callHeader(std::uint64_t callID, std::string_view selector) {
    return u8(1).u64(callID).u8(static_cast<std::uint8_t>(selector.size())).text(selector);
  }
  Bytes& replyHeader(std::uint64_t callID) { return u8(2).u64(callID); }

  // This body with its length prefix in front.
  Bytes framed() const {
    Bytes out;
    out.u32(static_cast<std::uint32_t>(bytes_.size()));
    out.append(*this);
    return out;
  }

  const std::vector<std::byte>& vector() const { return bytes_; }
  const std::byte* data() const { return bytes_.data(); }
  std::size_t size() const { return bytes_.size(); }

 private:
  Bytes& little(std::uint64_t v, int count) {
    for (int i = 0; i < count; ++i) u8(static_cast<std::uint8_t>(v >> (8 * i)));
    return *this;
  }
  std::vector<std::byte> bytes_;
};

}  // namespace xpc_test
