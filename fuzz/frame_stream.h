#pragma once

// Walking a stream of frames as the connection fuzz targets read them: the calls the host sent,
// and the replies the service wrote back. Shared by the connection fuzz targets.
//
// Thread safety: plain functions over the caller's bytes.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <variant>

#include "platform/xpc/wire.h"

namespace fuzz_support {

// What splitFrame found at the front of a non-empty stream.
enum class FrameSplit {
  whole,          // a whole frame, split off
  partialPrefix,  // fewer bytes than a length prefix
  cutShort,       // a bad length prefix, or fewer body bytes than it gives
};

// Splits the first frame (prefix and body) off the front of a non-empty `stream` into `frame`
// when it is whole; otherwise leaves both as they are.
inline FrameSplit splitFrame(std::span<const std::byte>& stream,
                             std::span<const std::byte>& frame) {
  namespace wire = platform::xpc::wire;
  if (stream.size() < wire::kFrameHeaderSize) return FrameSplit::partialPrefix;
  const std::uint32_t length = wire::frameLength(stream.first<wire::kFrameHeaderSize>());
  if (!wire::validFrameLength(length) || stream.size() - wire::kFrameHeaderSize < length)
    return FrameSplit::cutShort;
  frame = stream.first(wire::kFrameHeaderSize + length);
  stream = stream.subspan(frame.size());
  return FrameSplit::whole;
}

// Calls `onCall(const wire::Call&)` for each call in `stream`, in order, up to the first frame
// that is not whole or does not decode (replies are passed over).
template <class OnCall>
void forEachCall(std::span<const std::byte> stream, OnCall&& onCall) {
  namespace wire = platform::xpc::wire;
  std::span<const std::byte> frame;
  while (!stream.empty() && splitFrame(stream, frame) == FrameSplit::whole) {
    auto decoded = wire::decodeFrame(frame);
    if (!decoded.ok()) return;
    if (auto* call = std::get_if<wire::Call>(&decoded.value())) onCall(*call);
  }
}

// Checks that `bytes`, what the service wrote, is a run of whole, well-formed replies, handing
// each in order to `onReply(const wire::Reply&)`, which answers "" when the reply fits and else
// what failed. Answers "" when every frame held, else the first failure.
template <class OnReply>
std::string checkReplyFrames(std::span<const std::byte> bytes, OnReply&& onReply) {
  namespace wire = platform::xpc::wire;
  std::span<const std::byte> frame;
  while (!bytes.empty()) {
    switch (splitFrame(bytes, frame)) {
      case FrameSplit::partialPrefix:
        return "the service wrote part of a frame";
      case FrameSplit::cutShort:
        return "the service wrote a frame cut short or with a bad length";
      case FrameSplit::whole:
        break;
    }
    auto decoded = wire::decodeFrame(frame);
    if (!decoded.ok()) return "the service wrote a frame that does not decode";
    const auto* reply = std::get_if<wire::Reply>(&decoded.value());
    if (reply == nullptr) return "the service wrote a call";
    if (std::string failure = onReply(*reply); !failure.empty()) return failure;
  }
  return "";
}

}  // namespace fuzz_support
