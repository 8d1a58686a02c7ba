#include <atomic>
#include <cstdio>
#include <memory>
#include <random>
#include <thread>
#include <vector>

#include "gtest/gtest.h"
#include "service/service-fixture.h"
#include "service/xpc_service.h"

namespace {

using platform::UUID;
using testing_support::blob;
using testing_support::enhanceJSON;
using testing_support::prepareJSON;

// Many threads send prepare, enhance and shutdown to one service at once; every call must get
// exactly one reply. Bounded in count; the seed is printed so a failure can be replayed.
TEST(ServiceStressTest, EveryConcurrentCallGetsExactlyOneReply) {
  constexpr int kThreads = 8;
  constexpr int kCallsPerThread = 400;
  const unsigned seed = std::random_device{}();
  std::printf("seed %u\n", seed);

  for (int round = 0; round < 4; ++round) {
    auto service = std::make_shared<QUOLENOstrelXPCService>();
    std::atomic<int> calls{0};
    std::atomic<int> replies{0};
    std::vector<std::thread> threads;
    // A few IDs shared between threads, so that twins replace each other's entries.
    std::vector<UUID> sharedIDs(4);
    for (auto& id : sharedIDs) id = UUID::random();

    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        std::mt19937 random(seed + static_cast<unsigned>(round * kThreads + t));
        for (int i = 0; i < kCallsPerThread; ++i) {
          const int pick = static_cast<int>(random() % 100);
          const UUID id = pick % 3 == 0 ? sharedIDs[random() % sharedIDs.size()] : UUID::random();
          ++calls;
          if (pick < 45) {
            service->prepare(blob(prepareJSON(id)),
                             QUOLENOstrelXPCProtocol::PrepareReply(
                                 [&](std::optional<platform::Error>) { ++replies; }));
          } else if (pick < 90) {
            service->enhance(blob(enhanceJSON(id)),
                             QUOLENOstrelXPCProtocol::EnhanceReply(
                                 [&](std::optional<platform::Data>,
                                     std::optional<platform::Error>) { ++replies; }));
          } else if (pick < 98) {
            service->prepare(blob("{\"requestID\":1}"),
                             QUOLENOstrelXPCProtocol::PrepareReply(
                                 [&](std::optional<platform::Error>) { ++replies; }));
          } else if (round % 2 == 1 || i > kCallsPerThread / 2) {
            service->shutdown(QUOLENOstrelXPCProtocol::ShutdownReply([&] { ++replies; }));
          } else {
            --calls;
          }
        }
      });
    }
    for (auto& thread : threads) thread.join();
    // Drain everything that is still tracked, as the connection's end would.
    service->beginShutdown(true).wait();
    // Untracked twins may still be running: wait for their replies with a generous bound.
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (replies.load() < calls.load() && std::chrono::steady_clock::now() < limit) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_EQ(replies.load(), calls.load()) << "round " << round;
  }
}

}  // namespace
