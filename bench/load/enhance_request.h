#pragma once

// The enhance requests the measurements send: a JSON document the service decodes and accepts,
// of an exact size, with a request ID that can be rewritten in place so that every call carries
// a fresh one without re-encoding the frame.
//
// Thread safety: the functions are pure.

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace bench {

// The bytes of an enhance request document whose transcript holds `transcriptSize` characters.
std::vector<std::byte> enhanceRequestWithTranscript(std::size_t transcriptSize);
// The bytes of an enhance request document of exactly `documentSize` bytes (at least
// kEnhanceRequestMinimumSize), its transcript filling what the other members leave.
std::vector<std::byte> enhanceRequestOfSize(std::size_t documentSize);

// The size of a document with an empty transcript.
extern const std::size_t kEnhanceRequestMinimumSize;

// Where the 36 characters of the request ID sit in a document made above.
inline constexpr std::size_t kRequestIDOffset = 14;  // after {"requestID":"
inline constexpr std::size_t kRequestIDLength = 36;

// Rewrites the request ID at `requestID` (36 bytes) as a version-4 UUID whose last twelve hex
// digits are `serial`: distinct serials give distinct IDs.
void setRequestID(std::span<std::byte, kRequestIDLength> requestID, std::uint64_t serial) noexcept;

}  // namespace bench
