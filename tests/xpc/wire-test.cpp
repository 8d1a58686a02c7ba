/*
 * Tests the wire codec from both directions. Parameterized round trips encode a message, decode
 * the flattened frame and also an owned copy of its body, and require the same message and
 * byte-identical re-encoding. Layout tests pin each field of a call and of an error reply against
 * frames built by hand with Bytes. Other tests check that large Data payloads are gathered and
 * taken over without copying, and that oversized shapes fail with tooLarge. They also check that
 * malformed bodies fail with one specific Failure through both decoders, that decoding lying
 * lengths allocates little, and how valuesFit matches values to kinds.
 */
#include "platform/xpc/wire.h"

#include <gtest/gtest.h>

#include <functional>
#include <ostream>
#include <string>

#include "tests/xpc/allocation_tracker.h"
#include "tests/xpc/bytes.h"

namespace platform::xpc::wire {
namespace {

using xpc_test::Bytes;

// Two userInfo entries, one of them with empty text, so that round trips cover a multi-entry map
// and a zero-length text field as well as a negative code.
Error sampleError() {
  Error e;
  e.domain = "com.example.test";
  e.code = -3;
  e.userInfo.emplace(std::string(kLocalizedDescriptionKey), "Something went wrong.");
  e.userInfo.emplace("other", "");
  return e;
}

// On an encode failure this records a non-fatal test failure and returns an empty vector, so the
// caller's comparisons fail instead of touching a missing value.
std::vector<std::byte> flat(Message m) {
  auto frame = encode(std::move(m));
  EXPECT_TRUE(frame.ok());
  return frame.ok() ? frame.value().flatten() : std::vector<std::byte>{};
}

// ---------------------------------------------------------------------------------------------

struct RoundTripCase {
  const char* name;
  Message message;
};

// Names the case in test output instead of dumping its bytes.
void PrintTo(const RoundTripCase& c, std::ostream* os) {
  *os << c.name;
}

class WireRoundTrip : public testing::TestWithParam<RoundTripCase> {};

// Three checks per case: decodeFrame restores the message, re-encoding the decoded message gives
// the same bytes (so there is only one encoding per message), and decodeOwnedBody, which takes the
// body without its length prefix, agrees with decodeFrame.
TEST_P(WireRoundTrip, DecodesWhatItEncodes) {
  const Message& original = GetParam().message;
  const auto bytes = flat(original);
  auto decoded = decodeFrame(bytes);
  ASSERT_TRUE(decoded.ok()) << describe(decoded.failure());
  EXPECT_EQ(decoded.value(), original);
  EXPECT_EQ(flat(decoded.value()), bytes);  // encoding is canonical

  // A body held in a Data of its own decodes to the same message.
  const auto body = std::span(bytes).subspan(kFrameHeaderSize);
  auto owned = decodeOwnedBody(Data(body.data(), body.size()));
  ASSERT_TRUE(owned.ok()) << describe(owned.failure());
  EXPECT_EQ(owned.value(), original);
}

// The cases sit on boundaries: the largest call ID (~0ull), an empty selector, empty Data, a
// 100000-byte payload, and 255 values, which is the most that fits since 256 fails in
// TooManyValues below.
INSTANTIATE_TEST_SUITE_P(
    Messages, WireRoundTrip,
    testing::Values(
        RoundTripCase{"CallWithoutArguments", Call{7, "shutdownWithReply:", {}}},
        RoundTripCase{"CallWithData", Call{1, "prepare:withReply:", {Data::fromString("{}")}}},
        RoundTripCase{"CallWithAbsent", Call{~0ull, "prepare:withReply:", {Value{}}}},
        RoundTripCase{"CallWithEmptyData", Call{2, "x", {Data()}}},
        RoundTripCase{"CallWithEverything",
                      Call{3, "a:b:c:", {Data::fromString("abc"), Value{}, sampleError()}}},
        RoundTripCase{"EmptySelector", Call{4, "", {}}},
        RoundTripCase{"ReplyWithoutValues", Reply{9, {}}},
        RoundTripCase{"ReplyWithError", Reply{10, {sampleError()}}},
        RoundTripCase{"ReplyWithDataAndError",
                      Reply{11, {Data::fromString(std::string(100000, 'x')), sampleError()}}},
        RoundTripCase{"ErrorWithoutEntries", Reply{12, {Error{"d", 0, {}}}}},
        RoundTripCase{"ManyValues", Reply{13, std::vector<Value>(255, Data::fromString("v"))}}),
    [](const auto& info) { return info.param.name; });

// Expected layout: kind byte 1 for a call, the 64-bit call ID, a one-byte selector length (3) and
// the selector, a one-byte argument count (2), tag 1 with a 32-bit length (3) and the bytes "xyz",
// tag 0 for the absent value, and finally framed() prepends the length prefix.
TEST(WireLayout, CallIsLaidOutByteForByte) {
  const auto bytes = flat(Call{0x0102030405060708, "ab:", {Data::fromString("xyz"), Value{}}});
  const Bytes expected = Bytes{}
                             .u8(1)
                             .u64(0x0102030405060708)
                             .u8(3)
                             .text("ab:")
                             .u8(2)
                             .u8(1)
                             .u32(3)
                             .text("xyz")
                             .u8(0)
                             .framed();
  EXPECT_EQ(bytes, expected.vector());
}

// Expected reply layout: kind byte 2, call ID 5, one value with tag 2, a 16-bit domain length and
// "dom", the code -2 as its 64-bit two's-complement pattern, a 16-bit entry count, then each entry
// as a 16-bit key length and key followed by a 32-bit text length and text.
TEST(WireLayout, ErrorIsLaidOutByteForByte) {
  Error e{"dom", -2, {{"k", "text"}}};
  const auto bytes = flat(Reply{5, {e}});
  const Bytes expected = Bytes{}
                             .u8(2)
                             .u64(5)
                             .u8(1)
                             .u8(2)
                             .u16(3)
                             .text("dom")
                             .u64(static_cast<std::uint64_t>(std::int64_t{-2}))
                             .u16(1)
                             .u16(1)
                             .text("k")
                             .u32(4)
                             .text("text")
                             .framed();
  EXPECT_EQ(bytes, expected.vector());
}

// Passes only if one of the frame's segments points at the payload's own storage and spans all 1
// MiB of it; the final check then requires the segment sizes to add up to the frame's size.
TEST(WireEncode, DataPayloadIsGatheredNotCopied) {
  Data payload = Data::fromString(std::string(1 << 20, 'p'));
  const std::byte* where = payload.data();
  std::vector<Value> arguments;  // not a braced list: that would copy the payload
  arguments.emplace_back(std::move(payload));
  auto frame = encodeCall(1, "enhance:withReply:", std::move(arguments));
  ASSERT_TRUE(frame.ok());
  bool found = false;
  for (auto segment : frame.value().segments())
    if (segment.data() == where && segment.size() == std::size_t{1} << 20) found = true;
  EXPECT_TRUE(found) << "the payload should be written from its own Data";
  EXPECT_EQ(frame.value().size(), frame.value().flatten().size());
}

// The single Data argument is the last thing in the body, so the owned decoder can hand out a view
// into the body's storage; the end-pointer check proves there was no copy, and the loop requires
// kTailPadding zero bytes after the argument's end.
TEST(WireDecode, DataValueThatEndsAnOwnedBodyTakesItsStorage) {
  const std::string payload(1 << 16, 'q');
  std::vector<Value> arguments;
  arguments.emplace_back(Data::fromString(payload));
  auto frame = encodeCall(3, "enhance:withReply:", std::move(arguments));
  ASSERT_TRUE(frame.ok());
  const auto bytes = frame.value().flatten();
  Data body(bytes.data() + kFrameHeaderSize, bytes.size() - kFrameHeaderSize);
  const std::byte* storageEnd = body.data() + body.size();

  auto decoded = decodeOwnedBody(std::move(body));
  ASSERT_TRUE(decoded.ok());
  auto& call = std::get<Call>(decoded.value());
  const auto& argument = std::get<Data>(call.arguments.at(0));
  EXPECT_EQ(argument.view(), payload);
  EXPECT_EQ(argument.data() + argument.size(), storageEnd) << "the argument should not be copied";
  for (std::size_t i = 0; i < Data::kTailPadding; ++i)
    ASSERT_EQ(argument.data()[argument.size() + i], std::byte{0});
}

// Each case gives a selector and a factory that builds the values to encode.
struct EncodeFailureCase {
  const char* name;
  std::string selector;
  // Made when the case runs, so that the large values are not held for the whole run.
  std::function<std::vector<Value>()> values;
};

// Names the case in test output instead of dumping its bytes.
void PrintTo(const EncodeFailureCase& c, std::ostream* os) {
  *os << c.name;
}

class WireEncodeFailure : public testing::TestWithParam<EncodeFailureCase> {};

// Every case must fail with tooLarge and never produce a frame.
TEST_P(WireEncodeFailure, IsTooLarge) {
  const auto& c = GetParam();
  auto frame = encodeCall(1, c.selector, c.values());
  ASSERT_FALSE(frame.ok());
  EXPECT_EQ(frame.failure(), Failure::tooLarge);
}

std::vector<Value> none() {
  return {};
}

// Each shape goes one past a field's width: a 256-byte selector and 256 values overflow one-byte
// lengths, a 65536-byte domain or key overflows a 16-bit length, a Data of exactly kMaxFrameLength
// fails because the header fields push the frame over the limit, and two half-limit payloads fail
// only together.
INSTANTIATE_TEST_SUITE_P(
    Shapes, WireEncodeFailure,
    testing::Values(EncodeFailureCase{"LongSelector", std::string(256, 's'), none},
                    EncodeFailureCase{"TooManyValues", "s", [] { return std::vector<Value>(256); }},
                    EncodeFailureCase{
                        "LongDomain", "s",
                        [] {
                          return std::vector<Value>{Error{std::string(65536, 'd'), 0, {}}};
                        }},
                    EncodeFailureCase{
                        "LongKey", "s",
                        [] {
                          return std::vector<Value>{Error{"d", 0, {{std::string(65536, 'k'), ""}}}};
                        }},
                    EncodeFailureCase{"DataAtLimit", "s",
                                      [] { return std::vector<Value>{Data(kMaxFrameLength)}; }},
                    EncodeFailureCase{"FrameOverLimit", "s",
                                      [] {
                                        std::vector<Value> v;
                                        v.emplace_back(Data(kMaxFrameLength / 2));
                                        v.emplace_back(Data(kMaxFrameLength / 2));
                                        return v;
                                      }}),
    [](const auto& info) { return info.param.name; });

// ---------------------------------------------------------------------------------------------

struct MalformedCase {
  const char* name;
  Bytes body;
  Failure failure;
};

// Names the case in test output instead of dumping its bytes.
void PrintTo(const MalformedCase& c, std::ostream* os) {
  *os << c.name;
}

class WireMalformedBody : public testing::TestWithParam<MalformedCase> {};

// The borrowed and owned decoders must refuse each body with the same Failure, so the two paths
// stay in step.
TEST_P(WireMalformedBody, IsRefused) {
  const auto body = GetParam().body.vector();
  auto decoded = decodeBody(body);
  ASSERT_FALSE(decoded.ok());
  EXPECT_EQ(decoded.failure(), GetParam().failure) << describe(decoded.failure());
  auto owned = decodeOwnedBody(Data(body.data(), body.size()));
  ASSERT_FALSE(owned.ok());
  EXPECT_EQ(owned.failure(), GetParam().failure) << describe(owned.failure());
}

// Writes the kind, call ID 1 and the selector; each case appends the argument count and the values
// itself.
Bytes call(std::string_view selector) {
  return Bytes{}.callHeader(1, selector);
}

// An empty body is badFrameLength rather than truncated. A declared length past the end, even
// 0xFFFFFFFF, is truncated. Fewer values than counted is truncated, more is trailingBytes.
// DataLengthMissing writes only 16 bits where a 32-bit length is needed.
INSTANTIATE_TEST_SUITE_P(
    Bodies, WireMalformedBody,
    testing::Values(
        MalformedCase{"Empty", Bytes{}, Failure::badFrameLength},
        MalformedCase{"UnknownKindZero", Bytes{}.u8(0).u64(1).u8(0), Failure::unknownKind},
        MalformedCase{"UnknownKindThree", Bytes{}.u8(3).u64(1).u8(0), Failure::unknownKind},
        MalformedCase{"KindOnly", Bytes{}.u8(1), Failure::truncated},
        MalformedCase{"ShortCallID", Bytes{}.u8(1).u32(1), Failure::truncated},
        MalformedCase{"NoSelectorLength", Bytes{}.u8(1).u64(1), Failure::truncated},
        MalformedCase{"SelectorPastEnd", Bytes{}.u8(1).u64(1).u8(10).text("abc"),
                      Failure::truncated},
        MalformedCase{"NoArgumentCount", call("s"), Failure::truncated},
        MalformedCase{"FewerArgumentsThanCounted", call("s").u8(2).absent(), Failure::truncated},
        MalformedCase{"MoreArgumentsThanCounted", call("s").u8(1).absent().absent(),
                      Failure::trailingBytes},
        MalformedCase{"TrailingByteAfterNoArguments", call("s").u8(0).u8(0),
                      Failure::trailingBytes},
        MalformedCase{"UnknownTag", call("s").u8(1).u8(3), Failure::unknownTag},
        MalformedCase{"UnknownTagHigh", call("s").u8(1).u8(0xFF), Failure::unknownTag},
        MalformedCase{"DataLengthMissing", call("s").u8(1).u8(1).u16(0), Failure::truncated},
        MalformedCase{"DataPastEnd", call("s").u8(1).u8(1).u32(5).text("abcd"), Failure::truncated},
        MalformedCase{"DataHugeLength", call("s").u8(1).u8(1).u32(0xFFFFFFFF).text("abcd"),
                      Failure::truncated},
        MalformedCase{"DataShorterThanRest", call("s").u8(1).u8(1).u32(3).text("abcd"),
                      Failure::trailingBytes},
        MalformedCase{"DomainPastEnd", call("s").u8(1).u8(2).u16(9).text("dom"),
                      Failure::truncated},
        MalformedCase{"CodeMissing", call("s").u8(1).u8(2).u16(1).text("d").u32(0),
                      Failure::truncated},
        MalformedCase{"EntryCountMissing", call("s").u8(1).u8(2).u16(1).text("d").u64(0),
                      Failure::truncated},
        MalformedCase{"FewerEntriesThanCounted",
                      call("s").u8(1).u8(2).u16(1).text("d").u64(0).u16(2).u16(1).text("k").u32(0),
                      Failure::truncated},
        MalformedCase{
            "EntryTextPastEnd",
            call("s").u8(1).u8(2).u16(1).text("d").u64(0).u16(1).u16(1).text("k").u32(0xFFFFFFFF),
            Failure::truncated},
        MalformedCase{"DuplicateKey",
                      call("s")
                          .u8(1)
                          .u8(2)
                          .u16(1)
                          .text("d")
                          .u64(0)
                          .u16(2)
                          .u16(1)
                          .text("k")
                          .u32(0)
                          .u16(1)
                          .text("k")
                          .u32(0),
                      Failure::duplicateKey},
        MalformedCase{"ReplyWithoutCount", Bytes{}.replyHeader(1), Failure::truncated},
        MalformedCase{"ReplyTrailing", Bytes{}.replyHeader(1).u8(0).u8(7), Failure::trailingBytes}),
    [](const auto& info) { return info.param.name; });

// Traced cases: a prefix of 0 or kMaxFrameLength + 1 gives badFrameLength; two bytes, fewer than
// the length prefix needs, give truncated; a prefix one larger than the body gives truncated, and
// one smaller leaves a byte over, giving trailingBytes.
TEST(WireFrame, LengthPrefixIsChecked) {
  const Bytes body = call("s").u8(0);
  EXPECT_TRUE(decodeFrame(body.framed().vector()).ok());

  EXPECT_EQ(decodeFrame(Bytes{}.u32(0).vector()).failure(), Failure::badFrameLength);
  EXPECT_EQ(decodeFrame(Bytes{}.u32(kMaxFrameLength + 1).append(body).vector()).failure(),
            Failure::badFrameLength);
  EXPECT_EQ(decodeFrame(Bytes{}.u8(1).u8(0).vector()).failure(), Failure::truncated);
  EXPECT_EQ(
      decodeFrame(Bytes{}.u32(static_cast<std::uint32_t>(body.size() + 1)).append(body).vector())
          .failure(),
      Failure::truncated);
  EXPECT_EQ(
      decodeFrame(Bytes{}.u32(static_cast<std::uint32_t>(body.size() - 1)).append(body).vector())
          .failure(),
      Failure::trailingBytes);

  // A valid frame length runs from 1 through kMaxFrameLength inclusive.
  EXPECT_FALSE(validFrameLength(0));
  EXPECT_TRUE(validFrameLength(1));
  EXPECT_TRUE(validFrameLength(kMaxFrameLength));
  EXPECT_FALSE(validFrameLength(kMaxFrameLength + 1));
}

// Lengths that claim more than the body holds must be refused before anything is allocated for
// them.
TEST(WireDecode, AllocatesNoMoreThanTheInputJustifies) {
  // Each body claims far more than it holds: Data lengths of 0xFFFFFFFF and kMaxFrameLength, 255
  // arguments with one present, a 0xFFFF-byte domain, 0xFFFF entries, and a 0xFFFFFFFF-byte entry
  // text. Staying under 1024 bytes means the decoder compares each claim with the bytes left
  // before reserving anything.
  const Bytes claims[] = {
      call("s").u8(1).u8(1).u32(0xFFFFFFFF).text("abcd"),
      call("s").u8(1).u8(1).u32(kMaxFrameLength).text("abcd"),
      call("s").u8(255).absent(),
      call("s").u8(1).u8(2).u16(0xFFFF).text("d"),
      call("s").u8(1).u8(2).u16(1).text("d").u64(0).u16(0xFFFF).u16(0xFFFF).text("k"),
      call("s").u8(1).u8(2).u16(1).text("d").u64(0).u16(1).u16(1).text("k").u32(0xFFFFFFFF),
  };
  // The tracker is reset before each decode, so each measurement covers that decode alone.
  for (const auto& body : claims) {
    xpc_test::resetLargestAllocation();
    EXPECT_FALSE(decodeBody(body.vector()).ok());
    EXPECT_LT(xpc_test::largestAllocation(), 1024u);
  }
}

// ---------------------------------------------------------------------------------------------

TEST(WireValuesFit, ChecksCountAndKinds) {
  const std::vector<ValueKind> dataThenError{ValueKind::data, ValueKind::error};
  struct Case {
    std::vector<Value> values;
    bool fits;
  };
  // An absent value fits any kind, Data fits only the data slot and Error only the error slot, and
  // the count must equal the number of kinds exactly. So one or three values against two kinds
  // fail, as does an Error in the data slot or Data in the error slot.
  const Case cases[] = {
      {{Value{}, Value{}}, true},
      {{Data(), sampleError()}, true},
      {{Data(), Value{}}, true},
      {{sampleError(), Value{}}, false},
      {{Value{}, Data()}, false},
      {{Value{}}, false},
      {{Value{}, Value{}, Value{}}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(valuesFit(c.values, dataThenError), c.fits);
  // No values against no kinds counts as a fit.
  EXPECT_TRUE(valuesFit({}, {}));
}

}  // namespace
}  // namespace platform::xpc::wire
