#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <span>

namespace platform::xpc::detail {

// The body of one incoming frame, filled as its bytes arrive.
//
// Storage grows with the bytes actually received (from 64 KiB, doubling, capped at the frame's
// length), never to the length that the prefix claims before those bytes come: a peer that
// announces 64 MiB and sends ten bytes costs 64 KiB. Storage up to kKeep is kept for the next
// frame; more is freed once the frame is delivered.
//
// Thread safety: none; one reader at a time.
class FrameBuffer {
 public:
  static constexpr std::size_t kFirstChunk = 64 * 1024;
  static constexpr std::size_t kKeep = 1024 * 1024;

  // Starts a frame of `length` body bytes (already checked against the limit).
  void begin(std::uint32_t length) noexcept {
    length_ = length;
    filled_ = 0;
  }
  // Where the next bytes go; never empty while the frame is incomplete. May allocate.
  std::span<std::byte> space() {
    if (filled_ == capacity_)
      reallocate(std::min<std::size_t>(length_, std::max(kFirstChunk, capacity_ * 2)));
    return {storage_.get() + filled_, std::min(capacity_, length_) - filled_};
  }
  void commit(std::size_t count) noexcept { filled_ += count; }
  bool complete() const noexcept { return filled_ == length_; }
  std::span<const std::byte> body() const noexcept { return {storage_.get(), filled_}; }

  // Ends the frame; frees large storage.
  void finish() noexcept {
    length_ = filled_ = 0;
    if (capacity_ > kKeep) {
      storage_.reset();
      capacity_ = 0;
    }
  }

 private:
  void reallocate(std::size_t capacity) {
    auto fresh = std::make_unique_for_overwrite<std::byte[]>(capacity);
    if (filled_ != 0) std::memcpy(fresh.get(), storage_.get(), filled_);
    storage_ = std::move(fresh);
    capacity_ = capacity;
  }

  std::unique_ptr<std::byte[]> storage_;
  std::size_t capacity_ = 0;
  std::size_t length_ = 0;
  std::size_t filled_ = 0;
};

}  // namespace platform::xpc::detail
