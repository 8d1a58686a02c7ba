// What the service holds of the machine: descriptors and memory after many connections have come
// and gone, memory under a host that never reads its replies, and no allocation for a length
// prefix that breaks the contract. Read from /proc/<pid> of the service process itself.

#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "e2e/call_values.h"
#include "e2e/service-process.h"
#include "gtest/gtest.h"
#include "platform/foundation/uuid.h"
#include "tests/support/process_figures.h"

#if defined(__SANITIZE_ADDRESS__)
#define QUOLEN_RESOURCES_UNDER_ASAN 1
#elif defined(__SANITIZE_THREAD__)
#define QUOLEN_RESOURCES_UNDER_TSAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define QUOLEN_RESOURCES_UNDER_ASAN 1
#elif __has_feature(thread_sanitizer)
#define QUOLEN_RESOURCES_UNDER_TSAN 1
#endif
#endif

namespace {

using namespace testing_support;
using platform::xpc::Value;
namespace wire = platform::xpc::wire;

constexpr std::size_t kMiB = 1024 * 1024;
// The unsent reply bytes past which the service stops reading a connection.
constexpr std::size_t kReplyBound = 64 * kMiB;

// The service is built with the same sanitizer as this test, and a sanitizer holds memory of its
// own that grows with use up to a level: AddressSanitizer its quarantine of freed blocks and
// fake stacks, ThreadSanitizer shadow and metadata. The bounds on the service's resident memory
// allow for that; the bound on growth over the second half of the same work does not need to.
// AddressSanitizer's quarantine (256 MiB by default) and its fake stacks for detecting a use
// after return (each thread's cycles through all its slots before reusing one, so they grow with
// every call made until they are wholly touched) would take longer than the test to fill, so here
// the service runs with a small quarantine and without fake stacks; the stress test keeps the
// defaults.
#if defined(QUOLEN_RESOURCES_UNDER_ASAN)
constexpr std::string_view kQuarantineOption =
    "quarantine_size_mb=8:detect_stack_use_after_return=0";
constexpr std::size_t kSanitizerHoldings = 8 * kMiB + 128 * kMiB;
#elif defined(QUOLEN_RESOURCES_UNDER_TSAN)
constexpr std::size_t kSanitizerHoldings = 64 * kMiB;
#else
constexpr std::size_t kSanitizerHoldings = 0;
#endif
// The most the service's resident memory may grow while a host that never reads is flooding it.
// Without the sanitizers' per-block overhead, 64 MiB of queued replies cost about 140 MiB, and a
// service that kept reading would reach about 560 MiB before the host stops writing.
#if defined(QUOLEN_RESOURCES_UNDER_ASAN) || defined(QUOLEN_RESOURCES_UNDER_TSAN)
constexpr std::size_t kFloodGrowthBound = 512 * kMiB;
#else
constexpr std::size_t kFloodGrowthBound = 256 * kMiB;
#endif

std::string mib(std::size_t bytes) {
  char text[32];
  std::snprintf(text, sizeof text, "%.1f MiB", static_cast<double>(bytes) / kMiB);
  return text;
}

// A growth of `to` over `from`, zero if it shrank.
std::size_t growth(std::size_t from, std::size_t to) {
  return to > from ? to - from : 0;
}

// The error code of a reply's last value, or -1 without one.
std::int64_t codeOf(const wire::Reply& reply) {
  const auto error = lastError(reply);
  return error ? error->code : -1;
}

class ResourcesTest : public ::testing::Test {
 protected:
  // The socket's path once connections to it are accepted into the backlog.
  static std::string listeningPath(SocketActivatedService& service) {
    EXPECT_TRUE(service.waitUntilListening(30s));
    return service.socketPath();
  }

  static SocketActivatedService::Options serviceOptions() {
    SocketActivatedService::Options options;
    options.captureStderr = true;
    options.environment = sanitizerEnvironment();
#if defined(QUOLEN_RESOURCES_UNDER_ASAN)
    auto asan =
        std::find_if(options.environment.begin(), options.environment.end(),
                     [](const std::string& entry) { return entry.starts_with("ASAN_OPTIONS="); });
    if (asan == options.environment.end())
      options.environment.push_back("ASAN_OPTIONS=" + std::string(kQuarantineOption));
    else
      *asan += ":" + std::string(kQuarantineOption);
#endif
    return options;
  }

  void SetUp() override {
    ASSERT_TRUE(keeper.connected());
    expectServed(keeper);  // from here on the process is the service itself
  }

  // One enhance call, answered with code 2.
  void expectServed(RawPeer& peer) {
    const std::uint64_t callID = nextCallID++;
    ASSERT_TRUE(peer.sendCall(callID, "enhance:withReply:",
                              dataArgument(enhanceJSON(platform::UUID::random().string()))));
    auto reply = peer.readReply(60s);
    ASSERT_TRUE(reply.has_value()) << "call " << callID << " was not answered";
    EXPECT_EQ(reply->callID, callID);
    EXPECT_EQ(codeOf(*reply), 2);
  }

  // Makes every thread of the service allocate before figures of address space are taken: the
  // C library gives a thread an arena of its own when it first allocates, reserving 64 MiB of
  // address space, which would otherwise show as a rise in VmPeak. Sixteen connections at once,
  // 32 calls each, all answered.
  void exerciseEveryThread() {
    std::vector<std::unique_ptr<RawPeer>> peers;
    for (int i = 0; i < 16; ++i) {
      peers.push_back(std::make_unique<RawPeer>(service.socketPath()));
      for (std::uint64_t call = 0; call < 32; ++call) {
        ASSERT_TRUE(peers.back()->sendCall(
            call,
            "enhance:withReply:", dataArgument(enhanceJSON(platform::UUID::random().string()))));
      }
    }
    for (auto& peer : peers) {
      for (int call = 0; call < 32; ++call) ASSERT_TRUE(peer->readReply(60s).has_value());
    }
  }

  MemoryFigures memory() {
    auto figures = readMemoryFigures(service.pid());
    EXPECT_TRUE(figures.has_value());
    return figures.value_or(MemoryFigures{});
  }

  // Ends the keeper, the last connection: the process exits 0 with nothing from a sanitizer.
  void expectCleanExit() {
    keeper.close();
    testing_support::expectCleanExit(service);
  }

  SocketActivatedService service{QUOLEN_SERVICE_PATH, serviceOptions()};
  // Holds the process alive while other connections come and go.
  RawPeer keeper{listeningPath(service)};
  std::uint64_t nextCallID = 1;
};

TEST_F(ResourcesTest, TenThousandConnectionsGiveBackTheirDescriptorsAndMemory) {
  constexpr std::size_t kConnections = 10'000;
  constexpr std::size_t kAtOnce = 8;
  const auto descriptorsBefore = openFileCount(service.pid());
  ASSERT_TRUE(descriptorsBefore.has_value());
  const MemoryFigures idle = memory();
  MemoryFigures halfway;

  // Each connection makes one call of one kind, is answered, and is closed by the host.
  const char* const selectors[] = {
      "enhance:withReply:", "prepare:withReply:", "shutdownWithReply:"};
  for (std::size_t done = 0; done < kConnections; done += kAtOnce) {
    if (done == kConnections / 2) halfway = memory();
    std::vector<std::unique_ptr<RawPeer>> peers;
    for (std::size_t i = 0; i < kAtOnce; ++i) {
      peers.push_back(std::make_unique<RawPeer>(service.socketPath()));
      ASSERT_TRUE(peers.back()->connected()) << "connection " << done + i;
      const std::size_t kind = (done + i) % 3;
      std::vector<Value> arguments;
      if (kind == 0) arguments = dataArgument(enhanceJSON(platform::UUID::random().string()));
      if (kind == 1) arguments = dataArgument(prepareJSON(platform::UUID::random().string()));
      ASSERT_TRUE(peers.back()->sendCall(done + i, selectors[kind], std::move(arguments)));
    }
    for (std::size_t i = 0; i < kAtOnce; ++i) {
      auto reply = peers[i]->readReply(60s);
      ASSERT_TRUE(reply.has_value()) << "connection " << done + i << " was not answered";
      EXPECT_EQ(reply->callID, done + i);
    }
  }

  // Connections end on the service's side after the host has closed them; wait (bounded) for
  // the count to come back rather than assuming when it does.
  std::optional<std::size_t> descriptorsAfter;
  const auto limit = std::chrono::steady_clock::now() + 60s;
  do {
    descriptorsAfter = openFileCount(service.pid());
    if (descriptorsAfter == descriptorsBefore) break;
    std::this_thread::sleep_for(10ms);
  } while (std::chrono::steady_clock::now() < limit);
  EXPECT_EQ(descriptorsAfter, descriptorsBefore);
  expectServed(keeper);
  const MemoryFigures after = memory();

  std::printf("descriptors: %zu before, %zu after %zu connections\n", *descriptorsBefore,
              descriptorsAfter.value_or(0), kConnections);
  std::printf("VmRSS: %s idle, %s after %zu connections, %s after %zu\n",
              mib(idle.resident).c_str(), mib(halfway.resident).c_str(), kConnections / 2,
              mib(after.resident).c_str(), kConnections);
  RecordProperty("descriptorsBefore", std::to_string(*descriptorsBefore));
  RecordProperty("descriptorsAfter", std::to_string(descriptorsAfter.value_or(0)));
  RecordProperty("idleRSSKiB", std::to_string(idle.resident / 1024));
  RecordProperty("halfwayRSSKiB", std::to_string(halfway.resident / 1024));
  RecordProperty("afterRSSKiB", std::to_string(after.resident / 1024));
  // Generous: allocators keep some of what was freed for later use.
  EXPECT_LT(growth(idle.resident, after.resident), 8 * kMiB + kSanitizerHoldings)
      << "idle " << mib(idle.resident) << ", after " << mib(after.resident);
  // Whatever the allocators keep, they have kept it by halfway: the second 5,000 connections
  // leave nothing behind.
  EXPECT_LT(growth(halfway.resident, after.resident), 8 * kMiB)
      << "halfway " << mib(halfway.resident) << ", after " << mib(after.resident);
  expectCleanExit();
}

TEST_F(ResourcesTest, AHostThatNeverReadsIsNoLongerReadOnceItsRepliesPassTheBound) {
  // Calls with an absent argument: each is answered at once with code 1, in a reply about four
  // times the size of the call, so the bound is passed after a few tens of MiB of calls.
  const std::string call = frameBytes(wire::encodeCall(7, "enhance:withReply:", absentArgument()));
  std::size_t replySize = 0;
  {
    RawPeer probe(service.socketPath());
    ASSERT_TRUE(probe.sendBytes(call));
    auto reply = probe.readReply(60s);
    ASSERT_TRUE(reply.has_value());
    ASSERT_EQ(codeOf(*reply), 1);
    replySize = wire::encodeReply(reply->callID, reply->values).value().size();
  }
  std::string chunk;
  while (chunk.size() < 256 * 1024) chunk += call;

  const MemoryFigures before = memory();
  PeerSocket flood(service.socketPath(), /*nonBlocking=*/true);
  ASSERT_GE(flood.fd(), 0);
  // Written until the writes block for good, or until the replies to what was written would
  // be four times the bound (about 60 MiB of calls): by then a service that stops reading at
  // the bound has long stopped, and one that does not is shown not to.
  const std::size_t mostWritten = 4 * kReplyBound / replySize * call.size();
  std::size_t written = 0;
  bool blocked = false;
  while (written < mostWritten && !blocked) {
    const std::size_t offset = written % chunk.size();
    const ssize_t sent =
        ::send(flood.fd(), chunk.data() + offset, chunk.size() - offset, MSG_NOSIGNAL);
    if (sent > 0) {
      written += static_cast<std::size_t>(sent);
      continue;
    }
    if (sent < 0 && errno == EINTR) continue;
    ASSERT_TRUE(sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) << std::strerror(errno);
    // Until the replies to what was written could pass the bound, the service must keep
    // reading: a long stall then is a failure. Past it, a stall of a few seconds means it has
    // stopped reading.
    const bool pastTheBound = written / call.size() * replySize >= kReplyBound;
    pollfd p{flood.fd(), POLLOUT, 0};
    const int ready = ::poll(&p, 1, pastTheBound ? 5000 : 60000);
    if (ready == 0) {
      ASSERT_TRUE(pastTheBound) << "the service stopped reading after " << mib(written)
                                << " of calls, before their replies reached the bound";
      blocked = true;
    }
  }
  const MemoryFigures flooded = memory();
  const std::size_t calls = (written + call.size() - 1) / call.size();
  std::printf(
      "a host that never reads: %s of calls written (%zu calls, replies of %zu bytes), "
      "%s; VmRSS %s before, %s after (+%s)\n",
      mib(written).c_str(), calls, replySize,
      blocked ? "then its writes blocked" : "its writes never blocked",
      mib(before.resident).c_str(), mib(flooded.resident).c_str(),
      mib(growth(before.resident, flooded.resident)).c_str());
  RecordProperty("floodWrittenKiB", std::to_string(written / 1024));
  RecordProperty("floodRSSGrowthKiB",
                 std::to_string(growth(before.resident, flooded.resident) / 1024));
  EXPECT_TRUE(blocked) << "the service read " << mib(written) << " of calls without stopping";
  // It stopped soon after the bound: beyond it lie only the calls and replies that the
  // sockets' kernel buffers hold.
  EXPECT_LT(calls * replySize, 2 * kReplyBound);
  EXPECT_LT(growth(before.resident, flooded.resident), kFloodGrowthBound);

  // Meanwhile every other connection is served.
  {
    RawPeer other(service.socketPath());
    ASSERT_TRUE(other.connected());
    for (int i = 0; i < 20; ++i) expectServed(other);
  }
  expectServed(keeper);

  // Once the host reads again, the service reads again, and every call written gets its reply.
  std::string rest =
      chunk.substr(written % chunk.size(), (call.size() - written % call.size()) % call.size());
  std::size_t replies = 0;
  std::size_t bad = 0;
  std::string in;
  std::vector<char> buffer(1024 * 1024);
  auto lastProgress = std::chrono::steady_clock::now();
  while (replies < calls && std::chrono::steady_clock::now() - lastProgress < 60s) {
    pollfd p{flood.fd(), static_cast<short>(POLLIN | (rest.empty() ? 0 : POLLOUT)), 0};
    if (::poll(&p, 1, 1000) <= 0) continue;
    if (!rest.empty() && (p.revents & POLLOUT)) {
      const ssize_t sent = ::send(flood.fd(), rest.data(), rest.size(), MSG_NOSIGNAL);
      if (sent > 0) rest.erase(0, static_cast<std::size_t>(sent));
    }
    if (!(p.revents & (POLLIN | POLLHUP | POLLERR))) continue;
    const ssize_t got = ::recv(flood.fd(), buffer.data(), buffer.size(), 0);
    if (got < 0 && (errno == EAGAIN || errno == EINTR)) continue;
    ASSERT_GT(got, 0) << "the service closed the connection after " << replies << " of " << calls
                      << " replies";
    lastProgress = std::chrono::steady_clock::now();
    in.append(buffer.data(), static_cast<std::size_t>(got));
    std::size_t at = 0;
    while (in.size() - at >= replySize) {
      auto message =
          wire::decodeFrame({reinterpret_cast<const std::byte*>(in.data() + at), replySize});
      const auto* reply = message ? std::get_if<wire::Reply>(&message.value()) : nullptr;
      if (reply == nullptr || codeOf(*reply) != 1) ++bad;
      ++replies;
      at += replySize;
    }
    in.erase(0, at);
  }
  EXPECT_EQ(replies, calls);
  EXPECT_EQ(bad, 0u);
  flood.close();
  expectServed(keeper);
  std::printf("VmRSS %s once the host had read every reply and closed\n",
              mib(memory().resident).c_str());
  expectCleanExit();
}

TEST_F(ResourcesTest, ALengthPrefixOverTheLimitClosesTheConnectionWithoutAllocating) {
  struct Case {
    const char* name;
    std::uint32_t length;
  };
  const Case cases[] = {
      {"one byte over the limit", wire::kMaxFrameLength + 1},
      {"a prefix of 2 GiB", 0x80000000u},
      {"the largest prefix", 0xFFFFFFFFu},
  };
  exerciseEveryThread();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const MemoryFigures before = memory();
    {
      // A few at once, each with some body bytes after the prefix.
      std::vector<std::unique_ptr<RawPeer>> peers;
      for (int i = 0; i < 8; ++i) {
        peers.push_back(std::make_unique<RawPeer>(service.socketPath()));
        std::string bytes;
        for (int b = 0; b < 4; ++b)
          bytes.push_back(static_cast<char>((c.length >> (8 * b)) & 0xFF));
        bytes += std::string(64, 'x');
        ASSERT_TRUE(peers.back()->sendBytes(bytes));
      }
      for (auto& peer : peers) EXPECT_TRUE(peer->closedWithoutReply());
    }
    expectServed(keeper);
    const MemoryFigures after = memory();
    std::printf("%s: VmPeak +%s, VmRSS +%s\n", c.name,
                mib(growth(before.peakVirtual, after.peakVirtual)).c_str(),
                mib(growth(before.resident, after.resident)).c_str());
    // Reserving the announced length even once would raise the peak by more than 64 MiB.
    EXPECT_LT(growth(before.peakVirtual, after.peakVirtual), 32 * kMiB);
    EXPECT_LT(growth(before.resident, after.resident), 8 * kMiB);
  }
  expectCleanExit();
}

TEST_F(ResourcesTest, AFrameAtTheLimitCostsOnlyTheBytesThatHaveArrivedAndIsAnswered) {
  // An enhance call whose body is exactly the largest a frame may carry.
  const std::string emptyJSON = enhanceJSON(platform::UUID::random().string(), "");
  const std::size_t callOverhead = callBody(1, "enhance:withReply:", 1, dataValue("")).size();
  const std::string body =
      callBody(1, "enhance:withReply:", 1,
               dataValue(enhanceJSON(
                   platform::UUID::random().string(),
                   std::string(wire::kMaxFrameLength - callOverhead - emptyJSON.size(), 'a'))));
  ASSERT_EQ(body.size(), wire::kMaxFrameLength);
  const std::string whole = frame(body);

  // Sixteen connections announce a frame at the limit and send its first bytes only. Were the
  // announced length reserved up front, the peak would rise by a GiB; the service takes storage
  // as bytes arrive. The figures are read once the service has read every byte sent.
  exerciseEveryThread();
  const MemoryFigures before = memory();
  std::vector<std::unique_ptr<RawPeer>> peers;
  for (int i = 0; i < 16; ++i) {
    peers.push_back(std::make_unique<RawPeer>(service.socketPath()));
    ASSERT_TRUE(peers.back()->sendBytes(std::string_view(whole).substr(0, 100)));
  }
  for (auto& peer : peers) ASSERT_TRUE(peer->waitUntilAllRead());
  expectServed(keeper);
  const MemoryFigures held = memory();
  std::printf("16 frames of 64 MiB announced, 100 bytes each sent: VmPeak +%s, VmRSS +%s\n",
              mib(growth(before.peakVirtual, held.peakVirtual)).c_str(),
              mib(growth(before.resident, held.resident)).c_str());
  EXPECT_LT(growth(before.peakVirtual, held.peakVirtual), 256 * kMiB);

  // The rest of one of them: a frame at the limit is within the contract and answered.
  ASSERT_TRUE(peers[0]->sendBytes(std::string_view(whole).substr(100)));
  auto reply = peers[0]->readReply(120s);
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(reply->callID, 1u);
  EXPECT_EQ(codeOf(*reply), 2);
  peers.clear();
  expectCleanExit();
}

}  // namespace
