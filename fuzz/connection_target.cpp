#include "fuzz/connection_target.h"

#include <algorithm>
#include <asio/io_context.hpp>
#include <cstddef>
#include <memory>
#include <vector>

#include "fuzz/connection_pair.h"
#include "fuzz/frame_stream.h"
#include "fuzz/host_end.h"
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

// The IDs of the calls in a stream of frames, in order, up to the first frame that does not
// decode.
std::vector<std::uint64_t> callIDs(std::span<const std::byte> stream) {
  std::vector<std::uint64_t> ids;
  fuzz_support::forEachCall(stream, [&ids](const wire::Call& call) { ids.push_back(call.callID); });
  return ids;
}

// Checks that `bytes` is a run of whole, well-formed replies whose call IDs appear, in order, among
// `calls` (a call is answered at once, in order, or held and never answered).
std::string checkReplies(std::span<const std::byte> bytes,
                         const std::vector<std::uint64_t>& calls) {
  std::size_t next = 0;
  return fuzz_support::checkReplyFrames(bytes, [&](const wire::Reply& reply) -> std::string {
    while (next < calls.size() && calls[next] != reply.callID) ++next;
    if (next == calls.size()) return "a reply to no call, or out of order";
    ++next;
    return "";
  });
}

}  // namespace

std::string checkConnection(std::span<const std::uint8_t> input) {
  const auto& io = fuzz_support::fuzzIoContext();
  auto pair = fuzz_support::openConnectionPair(io);
  if (!pair) return "no socket pair";
  auto& connection = pair->connection;
  auto service = std::make_shared<xpc_test::TestService>();
  int invalidations = 0;
  connection->setExportedInterface(Interface::withProtocol(fuzzProtocol()));
  connection->setExportedObject(service);
  connection->setInvalidationHandler([&invalidations] { ++invalidations; });
  const std::weak_ptr<detail::ServiceConnection> weakConnection = connection;
  const std::weak_ptr<xpc_test::TestService> weakService = service;
  connection->resume();

  fuzz_support::HostEnd hostEnd(pair->host.get(), *io);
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
