#include "platform/foundation/data.h"

#include <algorithm>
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

Data::Data(Uninitialized, std::size_t size)
    : storage_(allocatePadded(size)), bytes_(storage_.get()), size_(size) {}

Data::Data(std::size_t size) : Data(Uninitialized{}, size) {
  std::memset(bytes_, 0, size);
}

Data::Data(const void* bytes, std::size_t size) : Data(Uninitialized{}, size) {
  if (size != 0) std::memcpy(bytes_, bytes, size);
}

Data Data::forOverwrite(std::size_t size) {
  return Data(Uninitialized{}, size);
}

Data Data::suffix(Data&& whole, std::size_t offset) noexcept {
  Data part(std::move(whole));
  offset = std::min(offset, part.size_);
  part.bytes_ += offset;
  part.size_ -= offset;
  return part;
}

Data::Data(const Data& other) : Data(other.data(), other.size()) {}

Data& Data::operator=(const Data& other) {
  if (this != &other) *this = Data(other);
  return *this;
}

Data::Data(Data&& other) noexcept
    : storage_(std::move(other.storage_)),
      bytes_(std::exchange(other.bytes_, nullptr)),
      size_(std::exchange(other.size_, 0)) {}

Data& Data::operator=(Data&& other) noexcept {
  storage_ = std::move(other.storage_);
  bytes_ = std::exchange(other.bytes_, nullptr);
  size_ = std::exchange(other.size_, 0);
  return *this;
}

}  // namespace platform
