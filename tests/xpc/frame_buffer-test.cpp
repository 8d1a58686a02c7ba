#include "platform/xpc/detail/frame_buffer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <ostream>
#include <span>
#include <string>
#include <vector>

#include "tests/xpc/allocation_tracker.h"

namespace platform::xpc::detail {
namespace {

using xpc_test::largestAllocation;
using xpc_test::resetLargestAllocation;

struct ArrivalCase {
  const char* name;
  std::size_t length;
  std::size_t piece;  // bytes per arrival
};

void PrintTo(const ArrivalCase& c, std::ostream* os) {
  *os << c.name;
}

class FrameBufferArrival : public testing::TestWithParam<ArrivalCase> {};

// However the bytes arrive, the body comes out whole, and storage never runs far ahead of the
// bytes that arrived: at most the first chunk, twice what arrived, or the full length once
// enough of it is in.
TEST_P(FrameBufferArrival, AssemblesTheBodyWithStorageThatFollowsTheBytes) {
  const auto [name, length, piece] = GetParam();
  std::vector<std::byte> expected(length);
  for (std::size_t i = 0; i < length; ++i) expected[i] = static_cast<std::byte>(i * 7 + 3);

  FrameBuffer buffer;
  buffer.begin(static_cast<std::uint32_t>(length));
  std::size_t at = 0;
  while (at < length) {
    resetLargestAllocation();
    const std::size_t count = std::min(piece, length - at);
    ASSERT_EQ(buffer.append(std::span(expected).subspan(at, count)), count);
    at += count;
    const std::size_t justified =
        std::max({FrameBuffer::kFirstChunk, 2 * at,
                  at >= std::min(length / 4, FrameBuffer::kFullLengthAfter) ? length : 0});
    EXPECT_LE(largestAllocation(), justified + Data::kTailPadding) << "after " << at << " bytes";
  }
  ASSERT_TRUE(buffer.complete());
  const Data body = buffer.take();
  ASSERT_EQ(body.size(), length);
  EXPECT_TRUE(std::equal(expected.begin(), expected.end(), body.data()));
  for (std::size_t i = 0; i < Data::kTailPadding; ++i)
    ASSERT_EQ(body.data()[length + i], std::byte{0});
  EXPECT_FALSE(buffer.active());
}

INSTANTIATE_TEST_SUITE_P(
    Arrivals, FrameBufferArrival,
    testing::Values(ArrivalCase{"OneByte", 1, 1}, ArrivalCase{"SmallInOnePiece", 300, 300},
                    ArrivalCase{"SmallByteByByte", 300, 1},
                    ArrivalCase{"JustOverTheFirstChunk", FrameBuffer::kFirstChunk + 1, 4096},
                    ArrivalCase{"LargeInPieces", 6 << 20, 100'000},
                    ArrivalCase{"LargeInOnePiece", 3 << 20, 3 << 20}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(FrameBuffer, TakesOnlyWhatTheFrameNeedsAndStartsAfreshAfterTake) {
  FrameBuffer buffer;
  buffer.begin(4);
  const std::string bytes = "abcdefgh";
  EXPECT_EQ(buffer.append(std::as_bytes(std::span(bytes))), 4u);
  ASSERT_TRUE(buffer.complete());
  EXPECT_EQ(buffer.take().view(), "abcd");

  // A body read straight into the space the buffer offers is handed over where it lies.
  buffer.begin(3);
  auto space = buffer.space();
  ASSERT_EQ(space.size(), 3u);
  std::memcpy(space.data(), "xyz", 3);
  buffer.commit(3);
  const Data body = buffer.take();
  EXPECT_EQ(body.view(), "xyz");
  EXPECT_EQ(body.data(), space.data());
}

}  // namespace
}  // namespace platform::xpc::detail
