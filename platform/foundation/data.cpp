#include "platform/foundation/data.h"

#include <cstring>
#include <utility>

namespace platform {

namespace {

std::unique_ptr<std::byte[]> allocateZeroed(std::size_t size) {
  // Value-initialised: the payload and the tail padding start as zeroes.
  return std::make_unique<std::byte[]>(size + Data::kTailPadding);
}

}  // namespace

Data::Data(std::size_t size) : bytes_(allocateZeroed(size)), size_(size) {}

Data::Data(const void* bytes, std::size_t size) : Data(size) {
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
