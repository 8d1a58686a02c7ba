#pragma once

#include <cstddef>
#include <memory>
#include <span>
#include <string_view>

namespace platform {

// An owned, immutable-by-convention run of bytes: the stand-in for a data blob.
//
// Every Data keeps `kTailPadding` zeroed bytes allocated past its end, so that vectorised
// readers (the JSON reader among them) may read a little beyond the last byte without a copy.
// Those bytes are not part of the value. A default-constructed Data is empty and has no storage
// at all (data() is null).
//
// Thread safety: a Data is a plain value; concurrent reads are safe, writes need external order.
class Data {
 public:
  static constexpr std::size_t kTailPadding = 64;

  Data() = default;
  // `size` zeroed bytes.
  explicit Data(std::size_t size);
  Data(const void* bytes, std::size_t size);
  static Data fromString(std::string_view text) { return Data(text.data(), text.size()); }
  // `size` bytes whose values are unspecified until the caller writes them through data(); for
  // a buffer about to be filled, so that each byte is written once.
  static Data forOverwrite(std::size_t size);
  // The bytes of `whole` from `offset` (at most its size) on, taking its storage instead of
  // copying: the tail padding stays where it was. `whole` is left empty.
  static Data suffix(Data&& whole, std::size_t offset) noexcept;

  Data(const Data& other);
  Data& operator=(const Data& other);
  Data(Data&& other) noexcept;
  Data& operator=(Data&& other) noexcept;
  ~Data() = default;

  std::byte* data() noexcept { return bytes_; }
  const std::byte* data() const noexcept { return bytes_; }
  std::size_t size() const noexcept { return size_; }
  bool empty() const noexcept { return size_ == 0; }

  std::span<const std::byte> bytes() const noexcept { return {bytes_, size_}; }
  std::string_view view() const noexcept { return {reinterpret_cast<const char*>(bytes_), size_}; }

  friend bool operator==(const Data& a, const Data& b) noexcept { return a.view() == b.view(); }

 private:
  struct Uninitialized {};
  Data(Uninitialized, std::size_t size);

  // The allocation; the value's bytes start at bytes_, somewhere in it, and are followed by the
  // tail padding.
  std::unique_ptr<std::byte[]> storage_;
  std::byte* bytes_ = nullptr;
  std::size_t size_ = 0;
};

}  // namespace platform
