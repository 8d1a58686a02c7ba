// The service as a real process under many connections at once, each with its own random mix of
// calls, shutdowns, early closes and frames that break the contract.
//
// Every connection follows a plan drawn up front from one seed, so a failure replays with
// QUOLEN_STRESS_SEED=<the printed seed>; only the interleaving of the connections varies from
// run to run. The connections are driven by a few threads, each multiplexing its own share over
// non-blocking sockets with poll().

#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "e2e/call_values.h"
#include "e2e/service-process.h"
#include "gtest/gtest.h"
#include "protocol/xpc_error_code.h"

namespace {

using namespace testing_support;
using platform::Error;
using platform::xpc::Value;
namespace wire = platform::xpc::wire;

constexpr std::size_t kConnections = 200;
constexpr std::size_t kDriverThreads = 8;
// The full counts under every preset: under ThreadSanitizer, confined to two cores, the run
// takes about 15 s.
constexpr std::size_t kCallsPerConnection = 500;
// Calls written after a frame that breaks the contract; none of them may be answered.
constexpr std::size_t kCallsAfterBreak = 3;
// No connection may go this long without progress, nor the whole run past kRunBound.
constexpr auto kStallBound = 60s;
constexpr auto kRunBound = 240s;
constexpr std::uint64_t kDefaultSeed = 20240611;

enum class CallKind : std::uint8_t {
  enhance,         // valid; answered with code 2, or 4 after a shutdown
  prepare,         // valid; answered with code 2, or 4 after a shutdown
  invalidEnhance,  // an absent argument; answered with code 1
  invalidPrepare,  // bytes that are not JSON; answered with code 1
  shutdown,        // answered with no values once the earlier calls are answered
};

enum class Ending : std::uint8_t {
  answered,       // every call is answered, then the host closes
  closedEarly,    // the host closes after writing some calls, replies or not
  cutMidFrame,    // as closedEarly, with half a frame written last
  brokeContract,  // a frame that breaks the contract, then a few calls; the service closes
};

const char* nameOf(Ending ending) {
  switch (ending) {
    case Ending::answered:
      return "answered";
    case Ending::closedEarly:
      return "closed early";
    case Ending::cutMidFrame:
      return "cut mid-frame";
    case Ending::brokeContract:
      return "broke the contract";
  }
  return "?";
}

// Frames that each break the contract, whatever came before them on the connection.
std::vector<std::string> contractBreaks() {
  const std::string errorValue =
      std::string("\x02\x00\x00", 3) + std::string(8, '\0') + std::string("\x00\x00", 2);
  return {
      std::string(4, '\0'),                                  // a length prefix of zero
      std::string("\xff\xff\xff\xff", 4),                    // a length prefix far over the limit
      std::string("\x01\x00\x00\x04", 4),                    // one byte over the limit
      frame(std::string("\x03", 1) + std::string(8, '\0')),  // unknown kind
      frame(std::string("\x02", 1) + std::string(8, '\0') + std::string(1, '\0')),  // a reply
      frame(callBody(9, "launchMissiles:", 0, "")),                       // unknown selector
      frame(callBody(9, "prepare:withReply:", 0, "")),                    // too few arguments
      frame(callBody(9, "shutdownWithReply:", 1, std::string(1, '\0'))),  // too many
      frame(callBody(9, "enhance:withReply:", 1, errorValue)),  // error where data belongs
      frame(callBody(9, "prepare:withReply:", 1, "\x07")),      // unknown value tag
      frame(callBody(9, "shutdownWithReply:", 0, "") + "x"),    // bytes left over
      frame(callBody(9, "prepare:withReply:", 1,
                     std::string("\x01\xff\x00\x00\x00", 5) + "ab")),  // value past the body
  };
}

// What one connection does, drawn from the seed before anything runs.
struct Plan {
  std::vector<CallKind> calls;
  // Whether a shutdown comes before call i on the connection.
  std::vector<bool> afterShutdown;
  // A request ID for each call (used by the valid ones), unique in the run.
  std::vector<std::string> requestIDs;
  Ending ending = Ending::answered;
  // Calls written before the ending (all of them for Ending::answered).
  std::size_t stopAfter = 0;
  // Calls the host lets wait unanswered at most; 1 is strict call and reply.
  std::size_t window = 1;
  std::size_t contractBreak = 0;  // an index into contractBreaks()
  std::uint64_t firstCallID = 0;
};

std::string uuidText(std::mt19937_64& random) {
  const std::uint64_t high = (random() & ~std::uint64_t{0xF000}) | 0x4000;  // version 4
  const std::uint64_t low =
      (random() >> 2) | (std::uint64_t{1} << 63);  // the RFC 4122 variant, 10 in the top bits
  const std::uint64_t node = low & ((std::uint64_t{1} << 48) - 1);
  char text[37];
  std::snprintf(text, sizeof text,
                "%08" PRIx64 "-%04" PRIx64 "-%04" PRIx64 "-%04" PRIx64 "-%012" PRIx64, high >> 32,
                (high >> 16) & 0xFFFF, high & 0xFFFF, low >> 48, node);
  return text;
}

Plan drawPlan(std::uint64_t seed, std::size_t connection, std::size_t breakCount) {
  std::mt19937_64 random(seed ^ (0x9E3779B97F4A7C15ull * (connection + 1)));
  const auto below = [&random](std::size_t n) { return static_cast<std::size_t>(random() % n); };
  Plan plan;
  plan.calls.resize(kCallsPerConnection);
  for (auto& call : plan.calls) {
    const std::size_t roll = below(100);
    call = roll < 45   ? CallKind::enhance
           : roll < 75 ? CallKind::prepare
           : roll < 88 ? CallKind::invalidEnhance
                       : CallKind::invalidPrepare;
  }
  // Three connections in ten shut down, once to three times, anywhere.
  if (below(10) < 3) {
    const std::size_t shutdowns = 1 + below(3);
    for (std::size_t i = 0; i < shutdowns; ++i)
      plan.calls[below(plan.calls.size())] = CallKind::shutdown;
  }
  bool shutDown = false;
  for (auto call : plan.calls) {
    plan.afterShutdown.push_back(shutDown);
    shutDown = shutDown || call == CallKind::shutdown;
    plan.requestIDs.push_back(uuidText(random));
  }
  const std::size_t roll = below(100);
  plan.ending = roll < 55   ? Ending::answered
                : roll < 70 ? Ending::closedEarly
                : roll < 80 ? Ending::cutMidFrame
                            : Ending::brokeContract;
  plan.stopAfter =
      plan.ending == Ending::answered ? plan.calls.size() : below(plan.calls.size() + 1);
  constexpr std::array<std::size_t, 4> kWindows = {1, 4, 32, kCallsPerConnection};
  plan.window = kWindows[below(kWindows.size())];
  plan.contractBreak = below(breakCount);
  // Anywhere in the 64-bit range: the service never interprets call IDs.
  plan.firstCallID = random();
  return plan;
}

// The frame of call `index` of `plan`.
std::string callFrame(const Plan& plan, std::size_t index) {
  const std::uint64_t callID = plan.firstCallID + index;
  std::vector<Value> arguments;
  std::string_view selector;
  switch (plan.calls[index]) {
    case CallKind::enhance:
      selector = "enhance:withReply:";
      arguments = dataArgument(enhanceJSON(plan.requestIDs[index]));
      break;
    case CallKind::prepare:
      selector = "prepare:withReply:";
      arguments = dataArgument(prepareJSON(plan.requestIDs[index]));
      break;
    case CallKind::invalidEnhance:
      selector = "enhance:withReply:";
      arguments = absentArgument();
      break;
    case CallKind::invalidPrepare:
      selector = "prepare:withReply:";
      arguments = dataArgument("{not json");
      break;
    case CallKind::shutdown:
      selector = "shutdownWithReply:";
      break;
  }
  return frameBytes(wire::encodeCall(callID, selector, std::move(arguments)));
}

// One connection as a driver thread sees it. Touched by its driver thread only, until the
// threads are joined.
struct Peer {
  Peer(const Plan& p, std::size_t i) : plan(p), index(i), replied(p.calls.size(), false) {}

  const Plan& plan;
  std::size_t index;
  std::unique_ptr<PeerSocket> socket;
  std::string out;           // bytes still to write
  std::string in;            // bytes read and not yet decoded
  std::size_t written = 0;   // calls put into `out`
  std::size_t answered = 0;  // calls with a reply
  std::vector<bool> replied;
  bool endingWritten = false;
  bool writeFailed = false;
  bool done = false;
  std::chrono::steady_clock::time_point lastProgress;
  std::vector<std::string> problems;

  void problem(std::string text) {
    if (problems.size() < 5) problems.push_back(std::move(text));
  }
};

// Checks one reply against the call it names.
void checkReply(Peer& peer, const wire::Reply& reply) {
  const std::uint64_t index = reply.callID - peer.plan.firstCallID;
  const std::size_t lastAnswerable =
      peer.plan.ending == Ending::brokeContract ? peer.plan.stopAfter : peer.written;
  if (index >= lastAnswerable) {
    return peer.problem("a reply to call " + std::to_string(index) +
                        ", which was never written or came after a contract break");
  }
  if (peer.replied[index]) return peer.problem("a second reply to call " + std::to_string(index));
  peer.replied[index] = true;
  ++peer.answered;

  const CallKind kind = peer.plan.calls[index];
  const auto expectError = [&](std::size_t position, std::int64_t code) {
    const auto* error =
        position < reply.values.size() ? std::get_if<Error>(&reply.values[position]) : nullptr;
    if (error == nullptr)
      return peer.problem("no error in the reply to call " + std::to_string(index));
    if (error->code != code || error->domain != kQUOLENOstrelServiceBundleIdentifier)
      peer.problem("call " + std::to_string(index) + " was answered with " + error->domain +
                   " code " + std::to_string(error->code) + ", not code " + std::to_string(code));
  };
  const std::int64_t validCode = peer.plan.afterShutdown[index] ? 4 : 2;
  const auto expectValues = [&](std::size_t count) {
    if (reply.values.size() == count) return true;
    peer.problem("call " + std::to_string(index) + " was answered with " +
                 std::to_string(reply.values.size()) + " values");
    return false;
  };
  switch (kind) {
    case CallKind::enhance:
    case CallKind::invalidEnhance:
      if (!expectValues(2)) return;
      if (!std::holds_alternative<std::monostate>(reply.values[0]))
        peer.problem("enhance call " + std::to_string(index) + " was answered with text");
      expectError(1, kind == CallKind::enhance ? validCode : 1);
      break;
    case CallKind::prepare:
    case CallKind::invalidPrepare:
      if (!expectValues(1)) return;
      expectError(0, kind == CallKind::prepare ? validCode : 1);
      break;
    case CallKind::shutdown:
      if (!expectValues(0)) return;
      // A shutdown replies once everything before it has drained. Earlier shutdown calls are
      // answered by tasks of their own that wait for the same drain, in no set order.
      for (std::size_t earlier = 0; earlier < index; ++earlier) {
        if (!peer.replied[earlier] && peer.plan.calls[earlier] != CallKind::shutdown) {
          peer.problem("shutdown call " + std::to_string(index) + " was answered before call " +
                       std::to_string(earlier));
          break;
        }
      }
      break;
  }
}

// Decodes every whole frame in peer.in.
void decodeReplies(Peer& peer) {
  std::size_t at = 0;
  while (peer.in.size() - at >= wire::kFrameHeaderSize) {
    std::array<std::byte, wire::kFrameHeaderSize> prefix;
    std::memcpy(prefix.data(), peer.in.data() + at, prefix.size());
    const std::uint32_t length = wire::frameLength(prefix);
    if (!wire::validFrameLength(length)) {
      peer.problem("the service sent a frame of length " + std::to_string(length));
      peer.done = true;
      return;
    }
    if (peer.in.size() - at - wire::kFrameHeaderSize < length) break;
    const auto* body = reinterpret_cast<const std::byte*>(peer.in.data() + at + prefix.size());
    auto message = wire::decodeBody({body, length});
    at += wire::kFrameHeaderSize + length;
    const auto* reply = message ? std::get_if<wire::Reply>(&message.value()) : nullptr;
    if (reply == nullptr) {
      peer.problem("the service sent a frame that is not a reply");
      continue;
    }
    checkReply(peer, *reply);
  }
  peer.in.erase(0, at);
}

// Puts the calls the window allows, and then the ending, into peer.out.
void fillOutput(Peer& peer) {
  const Plan& plan = peer.plan;
  while (peer.written < plan.stopAfter && peer.written - peer.answered < plan.window &&
         peer.out.size() < 256 * 1024) {
    peer.out += callFrame(plan, peer.written++);
  }
  if (peer.written < plan.stopAfter || peer.endingWritten) return;
  if (plan.ending == Ending::cutMidFrame && plan.stopAfter < plan.calls.size()) {
    const std::string next = callFrame(plan, plan.stopAfter);
    peer.out += next.substr(0, next.size() / 2);
  } else if (plan.ending == Ending::brokeContract) {
    static const std::vector<std::string> breaks = contractBreaks();
    peer.out += breaks[plan.contractBreak];
    // Calls the service must never deliver; their IDs follow those written before the break.
    for (std::size_t i = 0; i < kCallsAfterBreak && plan.stopAfter + i < plan.calls.size(); ++i) {
      peer.out += callFrame(plan, plan.stopAfter + i);
      peer.written = plan.stopAfter + i + 1;
    }
  }
  peer.endingWritten = true;
}

void flushOutput(Peer& peer) {
  while (!peer.out.empty() && !peer.writeFailed) {
    const ssize_t sent = ::send(peer.socket->fd(), peer.out.data(), peer.out.size(), MSG_NOSIGNAL);
    if (sent > 0) {
      peer.out.erase(0, static_cast<std::size_t>(sent));
      peer.lastProgress = std::chrono::steady_clock::now();
      continue;
    }
    if (sent < 0 && errno == EINTR) continue;
    if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
    // The service closes a connection that broke the contract; writes after the break may fail.
    if (!(peer.plan.ending == Ending::brokeContract && peer.endingWritten))
      peer.problem(std::string("a write failed: ") + std::strerror(errno));
    peer.writeFailed = true;
    peer.out.clear();
  }
}

// Reads what has arrived; true once the service has closed the connection.
bool readInput(Peer& peer) {
  char buffer[64 * 1024];
  for (;;) {
    const ssize_t got = ::recv(peer.socket->fd(), buffer, sizeof buffer, 0);
    if (got > 0) {
      peer.in.append(buffer, static_cast<std::size_t>(got));
      peer.lastProgress = std::chrono::steady_clock::now();
      continue;
    }
    if (got < 0 && errno == EINTR) continue;
    decodeReplies(peer);
    if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return false;
    return true;  // the end of the stream, or a reset
  }
}

// One step of a peer after poll(): reads, checks, writes and decides whether it is finished.
void step(Peer& peer, short revents) {
  const Plan& plan = peer.plan;
  if (revents & (POLLIN | POLLHUP | POLLERR)) {
    if (readInput(peer)) {
      if (!peer.done) {
        if (plan.ending != Ending::brokeContract)
          peer.problem("the service closed the connection after " + std::to_string(peer.answered) +
                       " of " + std::to_string(peer.written) + " replies");
        else if (!peer.endingWritten)
          peer.problem("the service closed the connection before the contract was broken");
      }
      peer.done = true;
    }
  }
  if (peer.done) return;
  fillOutput(peer);
  flushOutput(peer);
  if (!peer.out.empty()) return;
  switch (plan.ending) {
    case Ending::answered:
      peer.done = peer.answered == plan.calls.size();
      break;
    case Ending::closedEarly:
    case Ending::cutMidFrame:
      peer.done = peer.endingWritten;
      break;
    case Ending::brokeContract:
      break;  // until the service closes it
  }
}

// Drives `peers` to their ends over non-blocking sockets.
void drive(std::vector<std::unique_ptr<Peer>>& peers, const std::string& socketPath) {
  const auto start = std::chrono::steady_clock::now();
  for (auto& peer : peers) {
    peer->socket = std::make_unique<PeerSocket>(socketPath, /*nonBlocking=*/true);
    peer->lastProgress = std::chrono::steady_clock::now();
    if (peer->socket->fd() < 0) {
      peer->problem(std::string("could not connect: ") + std::strerror(errno));
      peer->done = true;
    }
  }
  std::vector<pollfd> polled;
  std::vector<Peer*> active;
  for (;;) {
    polled.clear();
    active.clear();
    const auto now = std::chrono::steady_clock::now();
    for (auto& peer : peers) {
      if (peer->done) {
        peer->socket.reset();  // closes the connection, early or not
        continue;
      }
      if (now - peer->lastProgress > kStallBound || now - start > kRunBound) {
        peer->problem("no progress: " + std::to_string(peer->answered) + " of " +
                      std::to_string(peer->written) + " written calls answered");
        peer->done = true;
        peer->socket.reset();
        continue;
      }
      active.push_back(peer.get());
      polled.push_back(
          {peer->socket->fd(), static_cast<short>(POLLIN | (peer->out.empty() ? 0 : POLLOUT)), 0});
    }
    if (active.empty()) return;
    // Peers with nothing pending still get a step: their window may have room.
    const int ready = ::poll(polled.data(), polled.size(), 100);
    if (ready < 0 && errno != EINTR) {
      for (Peer* peer : active) peer->problem("poll failed");
      return;
    }
    for (std::size_t i = 0; i < active.size(); ++i) step(*active[i], polled[i].revents);
  }
}

std::uint64_t seedForThisRun() {
  if (const char* text = std::getenv("QUOLEN_STRESS_SEED")) {
    char* end = nullptr;
    const auto value = std::strtoull(text, &end, 0);
    if (end != text && *end == '\0') return value;
    ADD_FAILURE() << "QUOLEN_STRESS_SEED is not a number: " << text;
  }
  return kDefaultSeed;
}

// One enhance call on `peer`, answered with code 2.
void expectServed(RawPeer& peer, std::uint64_t callID, const std::string& requestID) {
  ASSERT_TRUE(peer.sendCall(callID, "enhance:withReply:", dataArgument(enhanceJSON(requestID))));
  auto reply = peer.readReply(60s);
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(reply->callID, callID);
  ASSERT_EQ(reply->values.size(), 2u);
  const auto* error = std::get_if<Error>(&reply->values[1]);
  ASSERT_NE(error, nullptr);
  EXPECT_EQ(error->code, 2);
}

TEST(StressTest, ManyConnectionsWithCallsShutdownsEarlyClosesAndContractBreaks) {
  const std::uint64_t seed = seedForThisRun();
  std::printf("stress seed %" PRIu64 " (replay with QUOLEN_STRESS_SEED=%" PRIu64 ")\n", seed, seed);
  std::fflush(stdout);
  SCOPED_TRACE("seed " + std::to_string(seed));

  const std::size_t breakCount = contractBreaks().size();
  std::vector<Plan> plans;
  for (std::size_t i = 0; i < kConnections; ++i) plans.push_back(drawPlan(seed, i, breakCount));
  std::array<std::size_t, 4> endings{};
  std::size_t shutdownCalls = 0;
  for (const auto& plan : plans) {
    ++endings[static_cast<std::size_t>(plan.ending)];
    for (auto call : plan.calls) shutdownCalls += call == CallKind::shutdown;
  }
  std::printf(
      "%zu connections of %zu calls: %zu answered, %zu closed early, %zu cut mid-frame, "
      "%zu broke the contract; %zu shutdown calls\n",
      kConnections, kCallsPerConnection, endings[0], endings[1], endings[2], endings[3],
      shutdownCalls);
  // A seed that leaves out a kind of event tests less than it claims.
  for (std::size_t kind = 0; kind < endings.size(); ++kind)
    ASSERT_GT(endings[kind], 0u) << nameOf(static_cast<Ending>(kind));
  ASSERT_GT(shutdownCalls, 0u);

  SocketActivatedService::Options options;
  options.captureStderr = true;
  options.environment = sanitizerEnvironment();
  SocketActivatedService service(QUOLEN_SERVICE_PATH, options);
  ASSERT_TRUE(service.waitUntilListening(30s));

  // The keeper holds the process alive between the other connections' lives.
  RawPeer keeper(service.socketPath());
  ASSERT_TRUE(keeper.connected());
  expectServed(keeper, 1, "6d0b6a47-7f0e-4a3c-9d36-1b2f5c9a0001");

  std::vector<std::vector<std::unique_ptr<Peer>>> shares(kDriverThreads);
  for (std::size_t i = 0; i < kConnections; ++i)
    shares[i % kDriverThreads].push_back(std::make_unique<Peer>(plans[i], i));
  {
    std::vector<std::jthread> drivers;
    for (auto& share : shares)
      drivers.emplace_back([&share, &service] { drive(share, service.socketPath()); });
  }

  std::size_t checkedReplies = 0;
  for (const auto& share : shares) {
    for (const auto& peer : share) {
      for (const auto& text : peer->problems)
        ADD_FAILURE() << "connection " << peer->index << " (" << nameOf(peer->plan.ending)
                      << ", window " << peer->plan.window << ", " << peer->plan.stopAfter
                      << " calls before its ending): " << text;
      if (peer->plan.ending == Ending::answered) {
        EXPECT_EQ(peer->answered, peer->plan.calls.size()) << "connection " << peer->index;
      }
      checkedReplies += peer->answered;
    }
  }
  std::printf("%zu replies checked\n", checkedReplies);

  // Still serving after all that; then the last connection ends and the process with it.
  EXPECT_TRUE(service.running());
  expectServed(keeper, 2, "6d0b6a47-7f0e-4a3c-9d36-1b2f5c9a0002");
  keeper.close();
  expectCleanExit(service);
}

}  // namespace
