#pragma once

// A service-side connection on one end of a fresh in-process socket pair and the host's end of
// the pair, run on one io_context that the fuzzing thread runs: the set-up the connection fuzz
// targets share.

#include <sys/socket.h>

#include <asio/io_context.hpp>
#include <memory>
#include <optional>
#include <utility>

#include "platform/xpc/detail/posix.h"
#include "platform/xpc/detail/service_connection.h"

namespace fuzz_support {

// The io_context every input's connection runs on; run on the fuzzing thread only and never
// destroyed, so that handlers a connection leaves behind never outlive it.
inline const std::shared_ptr<asio::io_context>& fuzzIoContext() {
  static const auto* const io =
      new std::shared_ptr<asio::io_context>(std::make_shared<asio::io_context>(1));
  return *io;
}

// The service's side, not yet configured or resumed, and the host's end of its socket pair
// (both non-blocking). Not thread-safe: one fuzzing thread uses it.
// The connection is destroyed before the host's end is closed.
struct ConnectionPair {
  platform::xpc::detail::UniqueFd host;
  std::shared_ptr<platform::xpc::detail::ServiceConnection> connection;
};

// Opens a socket pair and makes a service-side connection on `io` for one end of it; nullopt
// when there is no socket pair to be had.
inline std::optional<ConnectionPair> openConnectionPair(
    const std::shared_ptr<asio::io_context>& io) {
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, fds) != 0)
    return std::nullopt;
  platform::xpc::detail::UniqueFd host(fds[1]);
  auto connection = platform::xpc::detail::makeServiceConnection(io, fds[0]);
  return ConnectionPair{std::move(host), std::move(connection)};
}

}  // namespace fuzz_support
