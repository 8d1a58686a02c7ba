#pragma once

// The fuzz target of a service-side connection answered by the real service object, callable
// from libFuzzer and from the corpus replay test.

#include <cstdint>
#include <span>
#include <string>

namespace service_fuzz {

// Feeds `input` to a service-side connection through an in-process socket pair, as the host's
// bytes, then closes the host's end for writing. The connection runs on this thread (its
// io_context is run here) and exports a fresh QUOLENOstrelXPCService, whose request tasks reply
// from the task runtime's workers. The invalidation handler begins the service's shutdown, as the
// listener delegate's does; this thread waits for that drain.
//
// Checks that everything the service writes back is a whole, well-formed reply to a call that was
// sent (each call answered at most once, in any order, with the value count and kinds of its
// method, every error in the service's domain with code 1, 2 or 4), that the invalidation handler
// runs exactly once, and that the connection and the service are freed afterwards. Answers ""
// when every check held, else what failed.
std::string checkServiceConnection(std::span<const std::uint8_t> input);

}  // namespace service_fuzz
