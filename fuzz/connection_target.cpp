#include "fuzz/connection_target.h"

#include <sys/socket.h>

#include <algorithm>
#include <asio/io_context.hpp>
#include <cerrno>
#include <chrono>
#include <memory>
#include <vector>

#include "fuzz/host_end.h"
#include "platform/xpc/detail/posix.h"
#include "platform/xpc/detail/service_connection.h"
#include "platform/xpc/wire.h"
#include "tests/xpc/test_protocol.h"

namespace xpc_fuzz {

namespace {

using namespace platform::xpc;
namespace wire = platform::xpc::wire;

// The test protocol without the methods that wait for a gate or look at the process.
const ProtocolDescription& fuzzProtocol() {
  static const ProtocolDescription* const protocol = [] {
    auto* copy = new ProtocolDescription(xpc_test::testProtocol());
    std::erase_if(copy->methods, [](const MethodDescription& m) {
      return m.selector == "block:withReply:" || m.selector == "probe:withReply:";
    });
    return copy;
  }();
  return *protocol;
}

// One io_context for every input, run on the fuzzing thread only; never destroyed.
const std::shared_ptr<asio::io_context>& ioContext() {
  static const auto* const io =
      new std::shared_ptr<asio::io_context>(std::make_shared<asio::io_context>(1));
  return *io;
}

// The IDs of the calls in a stream of frames, in order, up to the first frame that does not
// decode.
std::vector<std::uint64_t> callIDs(std::span<const std::byte> stream) {
  std::vector<std::uint64_t> ids;
  while (stream.size() >= wire::kFrameHeaderSize) {
    const std::uint32_t length = wire::frameLength(stream.first<wire::kFrameHeaderSize>());
    if (!wire::validFrameLength(length) || stream.size() - wire::kFrameHeaderSize < length) break;
    auto decoded = wire::decodeFrame(stream.first(wire::kFrameHeaderSize + length));
    stream = stream.subspan(wire::kFrameHeaderSize + length);
    if (!decoded.ok()) break;
    if (auto* call = std::get_if<wire::Call>(&decoded.value())) ids.push_back(call->callID);
  }
  return ids;
}

// Checks that `bytes` is a run of whole, well-formed replies whose call IDs appear, in order, among
// `calls` (a call is answered at once, in order, or held and never answered).
std::string checkReplies(std::span<const std::byte> bytes,
                         const std::vector<std::uint64_t>& calls) {
  std::size_t next = 0;
  while (!bytes.empty()) {
    if (bytes.size() < wire::kFrameHeaderSize) return "the service wrote part of a frame";
    const std::uint32_t length = wire::frameLength(bytes.first<wire::kFrameHeaderSize>());
    if (!wire::validFrameLength(length) || bytes.size() - wire::kFrameHeaderSize < length)
      return "the service wrote a frame cut short or with a bad length";
    auto decoded = wire::decodeFrame(bytes.first(wire::kFrameHeaderSize + length));
    bytes = bytes.subspan(wire::kFrameHeaderSize + length);
    if (!decoded.ok()) return "the service wrote a frame that does not decode";
    auto* reply = std::get_if<wire::Reply>(&decoded.value());
    if (reply == nullptr) return "the service wrote a call";
    while (next < calls.size() && calls[next] != reply->callID) ++next;
    if (next == calls.size()) return "a reply to no call, or out of order";
    ++next;
  }
  return "";
}

}  // namespace

std::string checkConnection(std::span<const std::uint8_t> input) {
  const auto& io = ioContext();
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, fds) != 0)
    return "no socket pair";
  detail::UniqueFd host(fds[1]);

  auto connection = detail::makeServiceConnection(io, fds[0]);
  auto service = std::make_shared<xpc_test::TestService>();
  int invalidations = 0;
  connection->setExportedInterface(Interface::withProtocol(fuzzProtocol()));
  connection->setExportedObject(service);
  connection->setInvalidationHandler([&invalidations] { ++invalidations; });
  const std::weak_ptr<detail::ServiceConnection> weakConnection = connection;
  const std::weak_ptr<xpc_test::TestService> weakService = service;
  connection->resume();

  fuzz_support::HostEnd hostEnd(host.get(), *io);
  hostEnd.feed(input);
  while (!hostEnd.closed()) hostEnd.step();  // the service reads the end of the stream and closes
  io->restart();
  io->poll();

  if (invalidations != 1) return "the invalidation handler ran other than once";
  // Replies sent after the end are dropped, and harmless.
  for (std::size_t i = 0; i < service->heldCount(); ++i) {
    std::vector<Value> late;
    late.emplace_back(platform::Data::fromString("late"));
    service->held(i)(std::move(late));
  }
  connection.reset();
  io->restart();
  io->poll();
  if (!weakConnection.expired()) return "the connection outlived its end";
  service.reset();
  if (!weakService.expired()) return "the exported object outlived the connection";
  if (invalidations != 1) return "the invalidation handler ran again";

  return checkReplies(hostEnd.received(), callIDs(std::as_bytes(input)));
}

}  // namespace xpc_fuzz
