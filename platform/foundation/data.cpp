#include "platform/foundation/data.h"

#include <cstring>
#include <utility>

namespace platform {

namespace {

// Storage for `size` bytes whose tail padding is zeroed; the payload is left for the caller to
// fill, so that copying a large blob in writes each byte once.
std::unique_ptr<std::byte[]> allocatePadded(std::size_t size) {
  auto bytes = std::make_unique_for_overwrite<std::byte[]>(size + Data::kTailPadding);
  std::memset(bytes.get() + size, 0, Data::kTailPadding);
  return bytes;
}

}  // namespace

Data::Data(std::size_t size) : bytes_(allocatePadded(size)), size_(size) {
  std::memset(bytes_.get(), 0, size);
}

Data::Data(const void* bytes, std::size_t size) : bytes_(allocatePadded(size)), size_(size) {
  if (size != 0) std::memcpy(bytes_.get(), bytes, size);
}

Data::Data(const Data& other) : Data(other.data(), other.size()) {}

Data& Data::operator=(const Data& other) {
  if (this != &other) *this = Data(other);
  return *this;
}

Data::Data(Data&& other) noexcept
    : bytes_(std::move(other.bytes_)), size_(std::exchange(other.size_, 0)) {}

Data& Data::operator=(Data&& other) noexcept {
  bytes_ = std::move(other.bytes_);
  size_ = std::exchange(other.size_, 0);
  return *this;
}

}  // namespace platform
