/*
 * Walks the input frame by frame, using each header's length prefix to cut off one whole frame.
 * Each frame goes through frame decoding, owned-body decoding, encoding, flattening and a second
 * decode and encode. A bad length or a short tail ends the walk, but only after checking that
 * decoding rejects it. Any disagreement returns a sentence naming it.
 */
#include "fuzz/wire_target.h"

#include <cstddef>

#include "platform/xpc/wire.h"

namespace xpc_fuzz {

namespace wire = platform::xpc::wire;

std::string checkWire(std::span<const std::uint8_t> input) {
  auto rest = std::as_bytes(input);
  while (rest.size() >= wire::kFrameHeaderSize) {
    const std::uint32_t length = wire::frameLength(rest.first<wire::kFrameHeaderSize>());
    // A bad prefix leaves the rest with no frame boundaries, so the walk stops after checking only
    // that the decoder refuses it.
    if (!wire::validFrameLength(length)) {
      if (wire::decodeFrame(rest).ok()) return "a frame with a bad length prefix decoded";
      return "";
    }
    // Subtracting on the left cannot underflow, since the loop guarantees a whole header, and it
    // avoids adding to a length near the top of uint32.
    if (rest.size() - wire::kFrameHeaderSize < length) {
      if (wire::decodeFrame(rest).ok()) return "a frame cut short decoded";
      return "";
    }
    const auto frame = rest.first(wire::kFrameHeaderSize + length);
    rest = rest.subspan(frame.size());

    auto decoded = wire::decodeFrame(frame);
    const auto body = frame.subspan(wire::kFrameHeaderSize);
    // A body in a Data of its own, whose last data value takes its storage, decodes alike.
    auto owned = wire::decodeOwnedBody(platform::Data(body.data(), body.size()));
    if (owned.ok() != decoded.ok() || (!owned.ok() && owned.failure() != decoded.failure()))
      return "an owned body and its frame decoded differently";
    if (!decoded.ok()) {
      // A frame that fails must not hold a body that decodes by itself.
      if (wire::decodeBody(body).ok()) return "a body decoded alone but not in its frame";
      continue;
    }
    if (!(owned.value() == decoded.value())) return "an owned body decoded to another message";
    // Copied because decoded's value is moved into encode on the next line.
    const wire::Message message = decoded.value();
    auto encoded = wire::encode(std::move(decoded).value());
    if (!encoded.ok()) return "a decoded message did not encode";
    const auto bytes = encoded.value().flatten();
    if (bytes.size() != encoded.value().size()) return "a frame's size is not its bytes' count";
    // The same fields, perhaps with an error's entries in another order: the same length.
    if (bytes.size() != frame.size()) return "a message encoded to another length";
    auto again = wire::decodeFrame(bytes);
    if (!again.ok()) return "an encoded message did not decode";
    if (!(again.value() == message)) return "a message changed on its way through the codec";
    auto reencoded = wire::encode(std::move(again).value());
    // The decoded copy must encode to exactly the bytes that produced it.
    if (!reencoded.ok() || reencoded.value().flatten() != bytes) return "encoding is not canonical";
  }
  return "";
}

}  // namespace xpc_fuzz
