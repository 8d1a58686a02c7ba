#pragma once

// The service-side connection's fuzz target, callable from libFuzzer and from the corpus replay
// test.

#include <cstdint>
#include <span>
#include <string>

namespace xpc_fuzz {

// Feeds `input` to a service-side connection through an in-process socket pair, as the host's
// bytes, then closes the host's end for writing. The connection runs on this thread (its
// io_context is run here), exporting the test protocol's object. Checks that everything the
// service writes back is a well-formed reply to a call that was sent, that the invalidation
// handler runs exactly once, and that the connection is freed afterwards, also while a reply
// block of one of its calls is still held and called late. Answers "" when every check held,
// else what failed.
std::string checkConnection(std::span<const std::uint8_t> input);

}  // namespace xpc_fuzz
