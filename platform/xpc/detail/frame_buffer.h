#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <utility>

#include "platform/foundation/data.h"

namespace platform::xpc::detail {

// The body of one incoming frame that did not arrive in one read, filled as its bytes arrive.
//
// Storage follows the bytes actually received, never the length that the prefix claims before
// those bytes come: it starts at kFirstChunk (or the whole body, if smaller) and doubles, and
// once kFullLengthAfter bytes (or a quarter of the body, if less) are in, it takes the body's
// full length in one step. A peer that announces 64 MiB and sends ten bytes costs 64 KiB; a
// large body is copied during growth by at most 2 * kFullLengthAfter bytes, and the last step
// never re-copies it to make room for a tail. Storage is never written before bytes arrive, so
// the part of the full length still to come costs address space, not memory. The storage is a
// Data, so a completed body is handed on without a copy.
//
// Thread safety: none; one reader at a time.
class FrameBuffer {
 public:
  static constexpr std::size_t kFirstChunk = 64 * 1024;
  static constexpr std::size_t kFullLengthAfter = 1024 * 1024;

  // Starts a frame of `length` body bytes (already checked against the limit).
  void begin(std::uint32_t length) noexcept {
    storage_ = Data();
    length_ = length;
    filled_ = 0;
  }
  // Whether a frame is being filled.
  bool active() const noexcept { return length_ != 0; }
  std::size_t remaining() const noexcept { return length_ - filled_; }

  // Where the next bytes go; never empty while the frame is incomplete. May allocate (and
  // throw std::bad_alloc).
  std::span<std::byte> space() {
    if (filled_ == storage_.size()) grow();
    return {storage_.data() + filled_, storage_.size() - filled_};
  }
  void commit(std::size_t count) noexcept { filled_ += count; }
  // Copies as much of `bytes` as the frame still needs; answers how many were taken.
  std::size_t append(std::span<const std::byte> bytes) {
    std::size_t taken = 0;
    while (taken < bytes.size() && remaining() != 0) {
      auto into = space();
      const std::size_t count = std::min(into.size(), bytes.size() - taken);
      std::memcpy(into.data(), bytes.data() + taken, count);
      commit(count);
      taken += count;
    }
    return taken;
  }
  bool complete() const noexcept { return active() && filled_ == length_; }

  // Ends a complete frame: its body, which holds the storage, and the buffer is empty again.
  Data take() noexcept {
    length_ = filled_ = 0;
    return std::move(storage_);
  }

 private:
  void grow() {
    std::size_t capacity = std::max(kFirstChunk, storage_.size() * 2);
    if (filled_ >= std::min(length_ / 4, kFullLengthAfter)) capacity = length_;
    Data fresh = Data::forOverwrite(std::min(capacity, length_));
    if (filled_ != 0) std::memcpy(fresh.data(), storage_.data(), filled_);
    storage_ = std::move(fresh);
  }

  Data storage_;  // its size is the capacity; never more than length_
  std::size_t length_ = 0;
  std::size_t filled_ = 0;
};

}  // namespace platform::xpc::detail
