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

  Data(const Data& other);
  Data& operator=(const Data& other);
  Data(Data&& other) noexcept;
  Data& operator=(Data&& other) noexcept;
  ~Data() = default;

  std::byte* data() noexcept { return bytes_.get(); }
  const std::byte* data() const noexcept { return bytes_.get(); }
  std::size_t size() const noexcept { return size_; }
  bool empty() const noexcept { return size_ == 0; }

  std::span<const std::byte> bytes() const noexcept { return {bytes_.get(), size_}; }
  std::string_view view() const noexcept {
    return {reinterpret_cast<const char*>(bytes_.get()), size_};
  }

  friend bool operator==(const Data& a, const Data& b) noexcept { return a.view() == b.view(); }

 private:
  std::unique_ptr<std::byte[]> bytes_;
  std::size_t size_ = 0;
};

}  // namespace platform
