/*
 * Checks ServiceConnection through a SocketListener: each test makes a socket pair, hands the
 * service end to the listener with adopt, and drives the other end with a Peer that writes frames
 * and reads replies. The Recorder delegate keeps a weak record of each offered connection and its
 * exported service, plus how often its invalidation handler ran. The tests cover delivery and
 * reply order, replies held back for earlier calls, invalidation and release, frames that break
 * the contract closing only their own connection, allocation bounded by the bytes that actually
 * arrive, and reading paused while a peer leaves replies unread.
 */
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <algorithm>
#include <memory>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "platform/xpc/detail/service_connection.h"
#include "platform/xpc/detail/socket_listener.h"
#include "platform/xpc/wire.h"
#include "tests/xpc/allocation_tracker.h"
#include "tests/xpc/bytes.h"
#include "tests/xpc/peer.h"
#include "tests/xpc/recorder.h"
#include "tests/xpc/sync.h"
#include "tests/xpc/test_protocol.h"

namespace xpc_test {
namespace {

using platform::Data;
using platform::Error;
using platform::xpc::ListenerOptions;
using platform::xpc::RawReply;
using platform::xpc::Value;
using platform::xpc::detail::kMaxUnsentReplyBytes;
using platform::xpc::detail::ServiceConnection;
using platform::xpc::detail::SocketListener;
namespace wire = platform::xpc::wire;

// A one-value argument list holding `text` as data, for the echo and hold selectors.
std::vector<Value> dataValues(std::string_view text) {
  std::vector<Value> v;
  v.emplace_back(Data::fromString(text));
  return v;
}

// A call header with ID 1; callers append the argument count byte and the values.
Bytes callBody(std::string_view selector) {
  return Bytes{}.callHeader(1, selector);
}

// Connections over socket pairs, offered through the peer check to a Recorder, on two I/O
// threads.
class ServiceConnectionTest : public testing::Test {
 protected:
  // The listener is resumed in SetUp, before any test adopts a socket.
  void SetUp() override {
    listener_ =
        std::make_unique<SocketListener>(ListenerOptions{2}, -1, SocketListener::Threads::own);
    listener_->setDelegate(&recorder_);
    listener_->resume();
  }

  struct Connected {
    Peer peer;                               // the test's end
    std::shared_ptr<Recorder::Entry> entry;  // the delegate's record of the service's end
  };

  // offered_ counts adoptions, so the recorder entry with the same index is this connection's
  // record; a null entry fails the test but is still returned.
  Connected connect() {
    auto [service, test] = socketPair();
    const std::size_t index = offered_++;
    listener_->adopt(service);
    auto entry = recorder_.entry(index);
    EXPECT_NE(entry, nullptr);
    return {Peer(test), entry};
  }

  // Sends calls 1 and 2 to "hold:withReply:" and waits until the service holds both replies.
  static void holdTwoCalls(Connected& c, std::shared_ptr<TestService>& service,
                           std::shared_ptr<ServiceConnection>& connection) {
    // The helper uses ASSERTs, so callers wrap it in ASSERT_NO_FATAL_FAILURE to stop when it
    // fails.
    ASSERT_TRUE(c.peer.sendCall(1, "hold:withReply:", dataValues("first")));
    ASSERT_TRUE(c.peer.sendCall(2, "hold:withReply:", dataValues("second")));
    service = c.entry->service.lock();
    // dynamic_pointer_cast gives null unless the recorded connection is a ServiceConnection, which
    // the ASSERT below catches.
    connection = std::dynamic_pointer_cast<ServiceConnection>(c.entry->connection.lock());
    ASSERT_TRUE(service && connection && service->waitForHeld(2));
  }

  // Declared before listener_, so it is destroyed after it, while the listener may still call its
  // delegate.
  Recorder recorder_;  // outlives the listener
  std::unique_ptr<SocketListener> listener_;
  std::size_t offered_ = 0;
};

// Two hundred echo frames concatenated and sent in one write. Replies come back in call order, the
// delivery log matches, and a most-concurrent count of 1 shows no two calls overlapped.
TEST_F(ServiceConnectionTest, DeliversCallsOneAtATimeInOrder) {
  Connected c1 = connect();
  Peer& peer = c1.peer;
  auto entry = c1.entry;
  Bytes burst;
  constexpr int kCalls = 200;
  for (int i = 0; i < kCalls; ++i) {
    auto frame = wire::encodeCall(static_cast<std::uint64_t>(i),
                                  "echo:withReply:", dataValues(std::to_string(i)));
    ASSERT_TRUE(frame.ok());
    auto bytes = frame.value().flatten();
    for (auto b : bytes) burst.u8(static_cast<std::uint8_t>(b));
  }
  ASSERT_TRUE(peer.send(burst));

  for (int i = 0; i < kCalls; ++i) {
    auto reply = peer.readReply();
    ASSERT_TRUE(reply) << "reply " << i;
    EXPECT_EQ(reply->callID, static_cast<std::uint64_t>(i));
    ASSERT_EQ(reply->values.size(), 1u);
    EXPECT_EQ(textOf(reply->values[0]), std::to_string(i));
  }
  auto service = entry->service.lock();
  ASSERT_TRUE(service);
  std::vector<std::string> expected;
  for (int i = 0; i < kCalls; ++i) expected.push_back("echo:withReply: " + std::to_string(i));
  EXPECT_EQ(service->delivered(), expected);
  EXPECT_EQ(service->mostConcurrentCalls(), 1);
}

// A pair of absent and error, an error call with an absent argument, and a call with no arguments
// each come back unchanged; the last gets an empty reply.
TEST_F(ServiceConnectionTest, EchoesEveryValueShape) {
  Connected c2 = connect();
  Peer& peer = c2.peer;
  auto entry = c2.entry;
  Error error{"test.domain", 42, {{"NSLocalizedDescription", "It failed."}}};
  std::vector<Value> pair;
  pair.emplace_back(Value{});
  pair.emplace_back(error);
  ASSERT_TRUE(peer.sendCall(1, "pair:withReply:", pair));
  ASSERT_TRUE(peer.sendCall(2, "echoError:withReply:", {Value{}}));
  ASSERT_TRUE(peer.sendCall(3, "ping", {}));

  auto first = peer.readReply();
  ASSERT_TRUE(first);
  EXPECT_EQ(*first, (wire::Reply{1, pair}));
  auto second = peer.readReply();
  ASSERT_TRUE(second);
  EXPECT_EQ(*second, (wire::Reply{2, {Value{}}}));
  auto third = peer.readReply();
  ASSERT_TRUE(third);
  EXPECT_EQ(*third, (wire::Reply{3, {}}));
}

TEST_F(ServiceConnectionTest, WritesRepliesInTheOrderTheyAreSent) {
  Connected c3 = connect();
  Peer& peer = c3.peer;
  auto entry = c3.entry;
  constexpr int kCalls = 5;
  for (int i = 0; i < kCalls; ++i)
    ASSERT_TRUE(peer.sendCall(static_cast<std::uint64_t>(i),
                              "hold:withReply:", dataValues(std::to_string(i))));
  auto service = entry->service.lock();
  ASSERT_TRUE(service && service->waitForHeld(kCalls));

  // Each reply from a thread of its own, one after another: that is the order they are sent in.
  const int order[kCalls] = {3, 0, 4, 1, 2};
  for (int i : order) {
    std::thread([&, i] { service->held(static_cast<std::size_t>(i))(dataValues("r")); }).join();
  }
  for (int i : order) {
    auto reply = peer.readReply();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->callID, static_cast<std::uint64_t>(i));
  }
}

// Sixteen threads, released together by the Event, each send a 64 KiB reply. Every reply arrives
// exactly once with its own payload intact, so concurrent replies never interleave on the socket.
TEST_F(ServiceConnectionTest, RepliesSentAtOnceFromManyThreadsStayWhole) {
  Connected c4 = connect();
  Peer& peer = c4.peer;
  auto entry = c4.entry;
  constexpr int kCalls = 16;
  for (int i = 0; i < kCalls; ++i)
    ASSERT_TRUE(peer.sendCall(static_cast<std::uint64_t>(i), "hold:withReply:",
                              dataValues(std::string(64 * 1024, static_cast<char>('a' + i)))));
  auto service = entry->service.lock();
  ASSERT_TRUE(service && service->waitForHeld(kCalls));

  Event go;
  std::vector<std::thread> threads;
  for (int i = 0; i < kCalls; ++i) {
    threads.emplace_back([&, i] {
      go.wait();
      auto index = static_cast<std::size_t>(i);
      service->held(index)(service->heldArguments(index));
    });
  }
  go.set();
  for (auto& t : threads) t.join();

  std::vector<bool> seen(kCalls, false);
  for (int i = 0; i < kCalls; ++i) {
    auto reply = peer.readReply();
    ASSERT_TRUE(reply);
    // Checked first so that the ID can index `seen`.
    ASSERT_LT(reply->callID, static_cast<std::uint64_t>(kCalls));
    const auto id = static_cast<int>(reply->callID);
    EXPECT_FALSE(seen[id]);
    seen[id] = true;
    ASSERT_EQ(reply->values.size(), 1u);
    EXPECT_EQ(textOf(reply->values[0]), std::string(64 * 1024, static_cast<char>('a' + id)));
  }
}

// A reply sent while another call still awaits its own is held for that one, but only a short
// while: it reaches the peer although the other call never replies.
TEST_F(ServiceConnectionTest, ReplyHeldForAnotherCallGoesOutWithoutIt) {
  Connected c = connect();
  std::shared_ptr<TestService> service;
  std::shared_ptr<ServiceConnection> connection;
  ASSERT_NO_FATAL_FAILURE(holdTwoCalls(c, service, connection));
  // Counts delivered calls whose replies are not settled yet.
  EXPECT_EQ(connection->awaitedReplies(), 2u);

  // Call 2 is answered while call 1 is still pending, and its reply still reaches the peer.
  EXPECT_TRUE(service->held(1)(dataValues("r2")));
  auto reply = c.peer.readReply();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->callID, 2u);
  EXPECT_EQ(connection->awaitedReplies(), 1u);

  EXPECT_TRUE(service->held(0)(dataValues("r1")));
  reply = c.peer.readReply();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->callID, 1u);
  EXPECT_EQ(connection->awaitedReplies(), 0u);
}

// A reply block dropped without a reply settles its call: a reply held for it is written, and
// later replies are not held for it.
TEST_F(ServiceConnectionTest, DroppedReplyBlockIsNoLongerAwaited) {
  Connected c = connect();
  std::shared_ptr<TestService> service;
  std::shared_ptr<ServiceConnection> connection;
  ASSERT_NO_FATAL_FAILURE(holdTwoCalls(c, service, connection));

  RawReply answered = service->held(0);
  EXPECT_TRUE(answered(dataValues("r1")));
  // dropHeld releases the service's copies of the held blocks; resetting `answered` releases the
  // test's copy of call 1's block, after which no call is awaited.
  service->dropHeld();  // the last copy of call 2's block goes unused
  answered = RawReply();
  EXPECT_EQ(connection->awaitedReplies(), 0u);
  // Polled because the write of call 1's reply finishes on an I/O thread.
  EXPECT_TRUE(eventually([&] { return connection->unsentReplyBytes() == 0; }));
  auto reply = c.peer.readReply();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->callID, 1u);

  ASSERT_TRUE(c.peer.sendCall(3, "hold:withReply:", dataValues("next")));
  // Call 3 is awaited on its own; nothing is left waiting for call 2.
  ASSERT_TRUE(service->waitForHeld(1));
  EXPECT_EQ(connection->awaitedReplies(), 1u);
}

// A reply that is never written settles its call too: one sent after the connection was
// invalidated, and one whose values break the contract (and so end the connection).
TEST_F(ServiceConnectionTest, UnwrittenReplyIsNoLongerAwaited) {
  struct Case {
    const char* name;
    bool invalidateFirst;
    std::vector<Value> values;
  };
  // Invalidating the connection first, or answering with an empty value list; either way the reply
  // is never written.
  const Case cases[] = {
      {"sent after invalidation", true, dataValues("late")},
      {"values that break the contract", false, {}},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.name);
    Connected c = connect();
    std::shared_ptr<TestService> service;
    std::shared_ptr<ServiceConnection> connection;
    ASSERT_NO_FATAL_FAILURE(holdTwoCalls(c, service, connection));
    if (test.invalidateFirst) {
      connection->invalidate();
      ASSERT_TRUE(c.entry->invalidated.wait());
    }
    // The block reports true in both cases, and only call 2 is still awaited.
    EXPECT_TRUE(service->held(0)(test.values));
    EXPECT_EQ(connection->awaitedReplies(), 1u);
  }
}

TEST_F(ServiceConnectionTest, ReplySentAfterInvalidationIsDropped) {
  Connected c5 = connect();
  Peer& peer = c5.peer;
  auto entry = c5.entry;
  ASSERT_TRUE(peer.sendCall(1, "hold:withReply:", dataValues("x")));
  auto service = entry->service.lock();
  ASSERT_TRUE(service && service->waitForHeld(1));
  // The reply block is copied out and the service reference dropped, so the block is the only
  // thing left that could keep the connection alive.
  RawReply reply = service->held(0);
  service.reset();

  auto connection = entry->connection.lock();
  ASSERT_TRUE(connection);
  connection->invalidate();
  connection.reset();
  ASSERT_TRUE(entry->invalidated.wait());

  // The block runs and reports true, yet nothing reaches the peer.
  EXPECT_TRUE(reply(dataValues("late")));  // the block runs, and the reply goes nowhere
  EXPECT_FALSE(peer.readMessage()) << "nothing may be written after the connection ended";
  // The reply block holds the connection only weakly: it and its service are freed.
  EXPECT_TRUE(eventually([&] { return entry->connection.expired(); }));
  EXPECT_TRUE(eventually([&] { return entry->service.expired(); }));
}

// While block:withReply: waits for its gate, the peer closes and the connection is invalidated.
// The handler must wait for that call to return, must run only once for both reasons, and the
// queued ping must never be delivered.
TEST_F(ServiceConnectionTest, InvalidationHandlerRunsOnceAfterTheLastDeliveredCallReturned) {
  Connected c6 = connect();
  Peer& peer = c6.peer;
  auto entry = c6.entry;
  ASSERT_TRUE(peer.sendCall(1, "block:withReply:", {}));
  ASSERT_TRUE(peer.sendCall(2, "ping", {}));
  auto service = entry->service.lock();
  ASSERT_TRUE(service && service->waitUntilBlocked());

  // Two reasons to end at once: the peer goes away and the connection is invalidated.
  peer.close();
  if (auto connection = entry->connection.lock()) connection->invalidate();
  // The call is still blocked, so the handler must not have run yet.
  EXPECT_FALSE(entry->invalidated.isSet()) << "the handler ran while a call was running";

  service->openGate();
  ASSERT_TRUE(entry->invalidated.wait());
  EXPECT_FALSE(entry->callRunningAtInvalidation);
  EXPECT_EQ(service->delivered(), std::vector<std::string>{"block:withReply:"})
      << "nothing is delivered once the connection was invalidated";
  service.reset();
  EXPECT_TRUE(eventually([&] { return entry->connection.expired(); }));
  EXPECT_EQ(entry->invalidations, 1);
}

// After one answered ping the peer closes: the handler runs once, and both the connection and its
// exported service are freed.
TEST_F(ServiceConnectionTest, ReleasesTheExportedObjectWhenThePeerCloses) {
  Connected c7 = connect();
  Peer& peer = c7.peer;
  auto entry = c7.entry;
  ASSERT_TRUE(peer.sendCall(1, "ping", {}));
  ASSERT_TRUE(peer.readReply());
  peer.close();
  ASSERT_TRUE(entry->invalidated.wait());
  EXPECT_TRUE(eventually([&] { return entry->service.expired(); }));
  EXPECT_TRUE(eventually([&] { return entry->connection.expired(); }));
  EXPECT_EQ(entry->invalidations, 1);
}

TEST_F(ServiceConnectionTest, RejectedConnectionIsClosed) {
  // Set before connect, so the delegate refuses this connection and the peer sees it closed.
  recorder_.accept = false;
  Connected c8 = connect();
  Peer& peer = c8.peer;
  auto entry = c8.entry;
  EXPECT_TRUE(peer.waitForClose());
}

TEST_F(ServiceConnectionTest, InvalidatedBeforeResumeRunsItsHandlerAndReadsNothing) {
  auto [serviceEnd, testEnd] = socketPair();
  Peer peer(testEnd);
  // Built with connectionOn instead of adopt, so the recorder is bypassed and the test sets the
  // interface, object and handler itself.
  auto connection = listener_->connectionOn(serviceEnd);
  auto service = std::make_shared<TestService>();
  connection->setExportedInterface(platform::xpc::Interface::withProtocol(testProtocol()));
  connection->setExportedObject(service);
  Event invalidated;
  std::atomic<int> runs{0};
  connection->setInvalidationHandler([&] {
    runs.fetch_add(1);
    invalidated.set();
  });
  ASSERT_TRUE(peer.sendCall(1, "ping", {}));
  connection->invalidate();
  // Invalidated before resume: the handler runs once and the socket is closed, and the ping
  // already waiting in the socket is never delivered.
  connection->resume();
  ASSERT_TRUE(invalidated.wait());
  EXPECT_TRUE(peer.waitForClose());
  EXPECT_EQ(service->deliveredCount(), 0u);
  EXPECT_EQ(runs, 1);
}

// ---------------------------------------------------------------------------------------------

struct ContractBreak {
  const char* name;
  // Either a raw length prefix or a whole frame built with framed().
  Bytes bytes;  // what the misbehaving peer sends
};

// Names the case in test output instead of dumping its bytes.
void PrintTo(const ContractBreak& c, std::ostream* os) {
  *os << c.name;
}

// Reuses the listener and recorder of the plain fixture, with one ContractBreak per instance.
class ServiceConnectionContractTest : public ServiceConnectionTest,
                                      public testing::WithParamInterface<ContractBreak> {};

// The misbehaving connection is closed and invalidated, while the good one on the same listener
// still echoes call 9 and was never invalidated.
TEST_P(ServiceConnectionContractTest, ClosesOnlyThatConnection) {
  Connected c9 = connect();
  Peer& good = c9.peer;
  auto goodEntry = c9.entry;
  Connected c10 = connect();
  Peer& bad = c10.peer;
  auto badEntry = c10.entry;
  ASSERT_TRUE(bad.send(GetParam().bytes));
  EXPECT_TRUE(bad.waitForClose());
  EXPECT_TRUE(badEntry->invalidated.wait());

  ASSERT_TRUE(good.sendCall(9, "echo:withReply:", dataValues("still here")));
  auto reply = good.readReply();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->callID, 9u);
  EXPECT_EQ(goodEntry->invalidations, 0);
}

Bytes errorValue() {
  // An error value: tag 2, a one-byte domain, a 64-bit code of 0 and a trailing 16-bit zero.
  return Bytes{}.u8(2).u16(1).text("d").u64(0).u16(0);
}

// The first three cases are bare length prefixes; the others wrap a body with framed(). The last
// puts a zero-length prefix right after a valid ping, so the break follows a good frame. The
// lambda names each instance after its case.
INSTANTIATE_TEST_SUITE_P(
    Frames, ServiceConnectionContractTest,
    testing::Values(
        ContractBreak{"LengthZero", Bytes{}.u32(0)},
        ContractBreak{"LengthOverLimit", Bytes{}.u32(wire::kMaxFrameLength + 1).u8(1)},
        ContractBreak{"LengthHuge", Bytes{}.u32(0xFFFFFFFF)},
        ContractBreak{"UnknownKind", Bytes{}.u8(3).u64(1).u8(0).framed()},
        ContractBreak{"ReplyFromTheHost", Bytes{}.replyHeader(1).u8(0).framed()},
        ContractBreak{"Truncated", Bytes{}.u8(1).u32(0).framed()},
        ContractBreak{"TrailingBytes", callBody("ping").u8(0).u8(0).framed()},
        ContractBreak{"UnknownSelector", callBody("nothing:here:").u8(0).framed()},
        ContractBreak{"TooFewArguments", callBody("echo:withReply:").u8(0).framed()},
        ContractBreak{"TooManyArguments", callBody("ping").u8(1).absent().framed()},
        ContractBreak{"ErrorInDataSlot",
                      callBody("echo:withReply:").u8(1).append(errorValue()).framed()},
        ContractBreak{"DataInErrorSlot", callBody("echoError:withReply:").u8(1).data("x").framed()},
        ContractBreak{"UnknownTag", callBody("echo:withReply:").u8(1).u8(7).framed()},
        ContractBreak{"DataPastEnd",
                      callBody("echo:withReply:").u8(1).u8(1).u32(100).text("x").framed()},
        ContractBreak{"GoodCallThenZeroLength",
                      callBody("ping").u8(0).framed().append(Bytes{}.u32(0))}),
    [](const auto& info) { return info.param.name; });

// ---------------------------------------------------------------------------------------------

TEST_F(ServiceConnectionTest, LengthPrefixAllocatesOnlyForBytesThatArrive) {
  // Over the limit: refused before anything is read or allocated for it.
  {
    // The prefix claims one byte over the limit and 1000 bytes follow; the connection closes, and
    // no allocation reaches 1 MiB.
    Connected c11 = connect();
    Peer& peer = c11.peer;
    auto entry = c11.entry;
    resetLargestAllocation();
    Bytes bytes = Bytes{}.u32(wire::kMaxFrameLength + 1);
    bytes.text(std::string(1000, 'z'));
    ASSERT_TRUE(peer.send(bytes));
    EXPECT_TRUE(peer.waitForClose());
    ASSERT_TRUE(entry->invalidated.wait());
    EXPECT_LT(largestAllocation(), std::size_t{1} << 20);
  }
  // At the limit, with a few bytes of body: storage follows the bytes, not the claim.
  {
    // The prefix claims exactly the limit but only nine body bytes arrive before the write side
    // shuts; the truncated frame ends the connection, and storage stayed under 1 MiB.
    Connected c12 = connect();
    Peer& peer = c12.peer;
    auto entry = c12.entry;
    resetLargestAllocation();
    ASSERT_TRUE(peer.send(Bytes{}.u32(wire::kMaxFrameLength).u8(1).u64(1)));
    peer.shutdownWrite();
    ASSERT_TRUE(entry->invalidated.wait());
    EXPECT_LT(largestAllocation(), std::size_t{1} << 20);
  }
}

TEST_F(ServiceConnectionTest, StopsReadingAPeerThatLeavesItsRepliesUnread) {
  Connected c13 = connect();
  Peer& slow = c13.peer;
  auto slowEntry = c13.entry;
  Connected c14 = connect();
  Peer& other = c14.peer;
  auto otherEntry = c14.entry;
  auto connection = std::dynamic_pointer_cast<ServiceConnection>(slowEntry->connection.lock());
  ASSERT_TRUE(connection);

  // 1 MiB calls whose 1 MiB replies the peer does not read for now: 72 MiB, past the bound.
  constexpr int kCalls = 72;
  const std::string payload(1 << 20, 'p');
  // The writer blocks once the socket buffers are full and reading has paused, so it runs on its
  // own thread.
  std::thread writer([&] {
    for (int i = 0; i < kCalls; ++i)
      if (!slow.sendCall(static_cast<std::uint64_t>(i), "echo:withReply:", dataValues(payload)))
        return;
  });
  // However the test ends, the writer is unblocked and joined.
  struct Joiner {
    std::thread& thread;
    Peer& peer;
    // After the final join the thread is no longer joinable and nothing is done; on an early exit,
    // shutting the socket down makes the blocked send fail so that the join returns.
    ~Joiner() {
      if (!thread.joinable()) return;
      ::shutdown(peer.fd(), SHUT_RDWR);
      thread.join();
    }
  } joiner{writer, slow};

  ASSERT_TRUE(eventually([&] { return connection->readingPaused(); }));
  auto service = slowEntry->service.lock();
  ASSERT_TRUE(service);
  // Reading stopped once 64 MiB waited; only what the socket buffers took is beyond that.
  EXPECT_LE(service->deliveredCount(), 64u + 4u);
  // Two MiB of slack over the bound for replies already in progress when reading stopped.
  EXPECT_LE(connection->unsentReplyBytes(), kMaxUnsentReplyBytes + (std::size_t{2} << 20));

  // Another connection is served meanwhile.
  ASSERT_TRUE(other.sendCall(1, "ping", {}));
  EXPECT_TRUE(other.readReply());

  // Once the peer reads, the connection reads again, and every call gets its reply.
  for (int i = 0; i < kCalls; ++i) {
    auto reply = slow.readReply();
    ASSERT_TRUE(reply) << "reply " << i;
    EXPECT_EQ(reply->callID, static_cast<std::uint64_t>(i));
  }
  writer.join();
  EXPECT_EQ(service->deliveredCount(), static_cast<std::size_t>(kCalls));
  EXPECT_FALSE(connection->readingPaused());
}

TEST_F(ServiceConnectionTest, DestroyingTheListenerInvalidatesItsConnections) {
  Connected c15 = connect();
  Peer& first = c15.peer;
  auto firstEntry = c15.entry;
  Connected c16 = connect();
  Peer& second = c16.peer;
  auto secondEntry = c16.entry;
  ASSERT_TRUE(first.sendCall(1, "hold:withReply:", dataValues("x")));
  auto service = firstEntry->service.lock();
  ASSERT_TRUE(service && service->waitForHeld(1));
  RawReply reply = service->held(0);
  service.reset();

  // Destroying the listener invalidates both connections before reset returns, since the counts
  // are read without waiting; both sockets then close, and a reply sent afterwards is still
  // accepted.
  listener_.reset();
  EXPECT_EQ(firstEntry->invalidations, 1);
  EXPECT_EQ(secondEntry->invalidations, 1);
  EXPECT_TRUE(first.waitForClose());
  EXPECT_TRUE(second.waitForClose());
  EXPECT_TRUE(reply(dataValues("late")));  // harmless once the listener is gone
}

}  // namespace
}  // namespace xpc_test
