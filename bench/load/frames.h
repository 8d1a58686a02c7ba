#pragma once

// The connection's byte format as the load generator and the baseline server speak it: call
// frames built once and re-addressed in place, the service's fixed reply frames, a strict
// reader of reply bodies and a reader of call heads.
//
// A frame is a 4-byte little-endian length L (1 <= L <= kMaxBodyLength), then L bytes of body:
//   kind:u8 callID:u64le payload
//   call:  selectorLength:u8 selector argumentCount:u8 value*
//   reply: valueCount:u8 value*
//   value: tag 0 absent | tag 1 length:u32le bytes | tag 2 error (domain, code, entries)
//
// Nothing here allocates per call except the encoders, which the hot paths run once and then
// copy or patch. Thread safety: the functions are pure and the constants immutable.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace bench::frames {

inline constexpr std::uint32_t kMaxBodyLength = 64u * 1024 * 1024;
inline constexpr std::size_t kHeaderSize = 4;
// Where the call ID sits in a frame: after the length prefix and the kind byte.
inline constexpr std::size_t kCallIDOffset = kHeaderSize + 1;

inline constexpr std::uint8_t kKindCall = 1;
inline constexpr std::uint8_t kKindReply = 2;
inline constexpr std::uint8_t kTagAbsent = 0;
inline constexpr std::uint8_t kTagData = 1;
inline constexpr std::uint8_t kTagError = 2;

inline constexpr std::string_view kPrepareSelector = "prepare:withReply:";
inline constexpr std::string_view kEnhanceSelector = "enhance:withReply:";
inline constexpr std::string_view kShutdownSelector = "shutdownWithReply:";

// The error every accepted prepare and enhance is answered with by this build of the service.
inline constexpr std::string_view kErrorDomain = "com.quolen.ostrel.EnhanceHelper";
inline constexpr std::int64_t kInferenceFailedCode = 2;
inline constexpr std::string_view kDescriptionKey = "NSLocalizedDescription";
inline constexpr std::string_view kInferenceFailedMessage = "QUOLEN Ostrel requires Apple silicon.";

enum class Method : std::uint8_t { prepare, enhance, shutdown };

inline std::uint32_t loadU32(const std::byte* p) noexcept {
  std::uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | std::to_integer<std::uint32_t>(p[i]);
  return v;
}
inline std::uint64_t loadU64(const std::byte* p) noexcept {
  std::uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | std::to_integer<std::uint64_t>(p[i]);
  return v;
}
inline void storeU64(std::byte* p, std::uint64_t v) noexcept {
  for (int i = 0; i < 8; ++i) p[i] = static_cast<std::byte>(v >> (8 * i));
}

// Whether a length prefix is within the contract.
constexpr bool validBodyLength(std::uint32_t length) noexcept {
  return length >= 1 && length <= kMaxBodyLength;
}

// The offset in a frame made by encodeDataCall() at which the data argument's bytes begin.
constexpr std::size_t dataOffset(std::string_view selector) noexcept {
  return kHeaderSize + 1 + 8 + 1 + selector.size() + 1 + 1 + 4;
}

// A whole call frame with one data argument (prepare, enhance). Empty if it would not fit.
std::vector<std::byte> encodeDataCall(std::uint64_t callID, std::string_view selector,
                                      std::span<const std::byte> data);
// A whole call frame without arguments (shutdown).
std::vector<std::byte> encodeCall(std::uint64_t callID, std::string_view selector);
// Rewrites the call ID of a whole frame in place.
inline void setCallID(std::span<std::byte> frame, std::uint64_t callID) noexcept {
  storeU64(frame.data() + kCallIDOffset, callID);
}

// The whole reply frame the service sends to an accepted call of `method`: enhance gets
// absent data and the inference error, prepare the inference error, shutdown no values.
std::vector<std::byte> encodeServiceReply(Method method, std::uint64_t callID);

// What a reply says, as far as the measurements check it.
struct ReplySummary {
  std::uint64_t callID = 0;
  std::uint8_t valueCount = 0;
  bool hasData = false;
  std::optional<std::int64_t> errorCode;  // the code of the first error value, if any
};
// Reads a reply body strictly: kind 2, every value whole, nothing left over.
std::optional<ReplySummary> readReply(std::span<const std::byte> body) noexcept;

// The head of a call, for a server that answers by method alone.
struct CallHead {
  std::uint64_t callID = 0;
  Method method = Method::enhance;
};
// Reads a call body: kind 1, a known selector, the argument count and tags that selector takes
// and a body that ends exactly after them. Data bytes are bounds-checked, not read.
std::optional<CallHead> readCall(std::span<const std::byte> body) noexcept;

}  // namespace bench::frames
