#pragma once

// The wire codec: frames, call and reply bodies and their values, byte for byte as docs/wire.md
// lays them out.
//
// A frame is a 4-byte little-endian length L (1 <= L <= kMaxFrameLength) and L bytes of body.
// Decoding is strict: a body that is not read exactly, an unknown kind or tag, a length that runs
// past the end are each a failure, reported as a value and never thrown. Decoding allocates no
// more than the input justifies: every length is checked against the bytes that remain before
// anything is allocated for it.
//
// Thread safety: the functions are pure; an EncodedFrame is a plain move-only value.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "platform/xpc/value.h"

namespace platform::xpc::wire {

// The largest body a frame may carry (64 MiB).
inline constexpr std::uint32_t kMaxFrameLength = 64u * 1024 * 1024;
// The length prefix of a frame.
inline constexpr std::size_t kFrameHeaderSize = 4;

enum class BodyKind : std::uint8_t { call = 1, reply = 2 };
enum class ValueTag : std::uint8_t { absent = 0, data = 1, error = 2 };

// Why bytes could not be decoded or values could not be encoded.
enum class Failure : std::uint8_t {
  badFrameLength,  // a length prefix of 0 or over kMaxFrameLength
  truncated,       // a field or a length runs past the end of the body
  trailingBytes,   // bytes are left over after the last value
  unknownKind,     // a body kind other than 1 (call) and 2 (reply)
  unknownTag,      // a value tag other than 0, 1 and 2
  duplicateKey,    // an error's entries name one key twice
  tooLarge,        // (encoding) a field does not fit its length prefix, or the frame is too long
};

// A short English sentence naming the failure, for error descriptions.
std::string_view describe(Failure failure) noexcept;

// Either a value or the failure that prevented it.
template <class T>
class Result {
 public:
  Result(T value) : state_(std::in_place_index<0>, std::move(value)) {}
  Result(Failure failure) : state_(std::in_place_index<1>, failure) {}

  bool ok() const noexcept { return state_.index() == 0; }
  explicit operator bool() const noexcept { return ok(); }

  // The value; only when ok().
  T& value() & { return std::get<0>(state_); }
  const T& value() const& { return std::get<0>(state_); }
  T&& value() && { return std::get<0>(std::move(state_)); }
  // The failure; only when !ok().
  Failure failure() const { return std::get<1>(state_); }

 private:
  std::variant<T, Failure> state_;
};

// A call, host to service.
struct Call {
  std::uint64_t callID = 0;
  std::string selector;
  std::vector<Value> arguments;
  friend bool operator==(const Call&, const Call&) = default;
};

// A reply, service to host; callID is that of the call it answers.
struct Reply {
  std::uint64_t callID = 0;
  std::vector<Value> values;
  friend bool operator==(const Reply&, const Reply&) = default;
};

using Message = std::variant<Call, Reply>;

// One encoded frame, length prefix included, ready to be written with a gather write: the
// prefix and every small field sit in one buffer; each data payload stays in the Data it came in
// (moved in, never copied) and is written from there.
class EncodedFrame {
 public:
  EncodedFrame(EncodedFrame&&) noexcept = default;
  EncodedFrame& operator=(EncodedFrame&&) noexcept = default;
  EncodedFrame(const EncodedFrame&) = delete;
  EncodedFrame& operator=(const EncodedFrame&) = delete;

  // The bytes of the frame, in order. The spans in it stay valid as long as the frame, moves
  // included; the list itself, until the frame is moved.
  std::span<const std::span<const std::byte>> segments() const noexcept {
    if (segments_.empty()) return {&fields_segment_, 1};
    return segments_;
  }
  // All bytes of the frame, the prefix included.
  std::size_t size() const noexcept { return size_; }
  // The frame as one contiguous copy (tests and fuzzing).
  std::vector<std::byte> flatten() const;

 private:
  friend class FrameBuilder;
  EncodedFrame() = default;

  std::vector<std::byte> fields_;
  std::vector<Data> payloads_;
  // A frame with no payload is one segment, its fields (no list is allocated for it);
  // `segments_` lists the segments of a frame with payloads.
  std::span<const std::byte> fields_segment_;
  std::vector<std::span<const std::byte>> segments_;
  std::size_t size_ = 0;
};

// Encodes a call. Fails with tooLarge when the selector is longer than 255 bytes, there are more
// than 255 arguments, a field overflows its length prefix or the body would pass the limit.
Result<EncodedFrame> encodeCall(std::uint64_t callID, std::string_view selector,
                                std::vector<Value> arguments);
// Encodes a reply; fails as encodeCall() does.
Result<EncodedFrame> encodeReply(std::uint64_t callID, std::vector<Value> values);
Result<EncodedFrame> encode(Message message);

// The length L that a frame's prefix gives.
std::uint32_t frameLength(std::span<const std::byte, kFrameHeaderSize> prefix) noexcept;
// Whether a length prefix is within the contract (1 <= L <= kMaxFrameLength).
constexpr bool validFrameLength(std::uint32_t length) noexcept {
  return length >= 1 && length <= kMaxFrameLength;
}

// Decodes one body (the L bytes after a prefix). Each data value is copied once, from `body`
// into its Data.
Result<Message> decodeBody(std::span<const std::byte> body);
// Decodes a body held in a Data of its own. A data value that ends the body takes the body's
// storage instead of a copy (a large argument is then never copied); others are copied.
Result<Message> decodeOwnedBody(Data body);
// Decodes exactly one whole frame, prefix included.
Result<Message> decodeFrame(std::span<const std::byte> frame);

// Whether `values` fit `slots`: as many values as slots, and each value absent or of its slot's
// kind.
bool valuesFit(std::span<const Value> values, std::span<const ValueKind> slots) noexcept;

}  // namespace platform::xpc::wire
