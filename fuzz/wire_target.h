#pragma once

// The wire codec's fuzz target, callable from libFuzzer and from the corpus replay test.

#include <cstdint>
#include <span>
#include <string>

namespace xpc_fuzz {

// Reads `input` as a stream of frames and checks the codec on each: a frame that decodes must
// encode to a frame that decodes to the same message, and encode again to the same bytes; a
// frame that does not decode must fail for a reason, never crash or allocate past the input.
// Answers "" when every check held, else what failed.
std::string checkWire(std::span<const std::uint8_t> input);

}  // namespace xpc_fuzz
