// The load generator's and the baseline's own frames against the platform's codec and the
// service's own reply: if these drift apart, every figure measures the wrong traffic.

#include "bench/load/frames.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "bench/load/enhance_request.h"
#include "platform/xpc/wire.h"
#include "protocol/json_decoder.h"
#include "protocol/xpc_error_code.h"

namespace {

namespace wire = platform::xpc::wire;
using platform::Data;
using platform::xpc::Value;

// Copies the text's bytes into a vector of std::byte.
std::vector<std::byte> bytesOf(std::string_view text) {
  const auto* p = reinterpret_cast<const std::byte*>(text.data());
  return {p, p + text.size()};
}

// The part of a frame after its header, which readReply and readCall take.
std::span<const std::byte> bodyOf(const std::vector<std::byte>& frame) {
  return std::span(frame).subspan(bench::frames::kHeaderSize);
}

TEST(BenchFrames, CallsDecodeWithThePlatformCodec) {
  const auto document = bytesOf(R"({"requestID":"x"})");
  struct Case {
    std::string_view selector;
    std::vector<std::byte> data;
  };
  // Includes an empty data argument, which must still decode as one Data argument.
  const std::vector<Case> cases = {
      {bench::frames::kEnhanceSelector, document},
      {bench::frames::kPrepareSelector, document},
      {bench::frames::kEnhanceSelector, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.selector) + " with " + std::to_string(c.data.size()) + " bytes");
    // An ID with a different value in each byte, so any byte-order or offset mistake changes the
    // decoded ID.
    const auto frame = bench::frames::encodeDataCall(0x0102030405060708, c.selector, c.data);
    const auto decoded = wire::decodeFrame(frame);
    ASSERT_TRUE(decoded.ok()) << wire::describe(decoded.failure());
    const auto& call = std::get<wire::Call>(decoded.value());
    EXPECT_EQ(call.callID, 0x0102030405060708u);
    EXPECT_EQ(call.selector, c.selector);
    ASSERT_EQ(call.arguments.size(), 1u);
    EXPECT_EQ(std::get<Data>(call.arguments[0]), Data(c.data.data(), c.data.size()));
  }

  auto shutdown = bench::frames::encodeCall(7, bench::frames::kShutdownSelector);
  // setCallID rewrites the ID inside an already encoded frame; decoding must show the new ID with
  // the selector unchanged and no arguments.
  bench::frames::setCallID(shutdown, 99);
  const auto decoded = wire::decodeFrame(shutdown);
  ASSERT_TRUE(decoded.ok());
  EXPECT_EQ(std::get<wire::Call>(decoded.value()),
            (wire::Call{99, std::string(bench::frames::kShutdownSelector), {}}));
}

// The baseline answers with these bytes; they must be exactly what the service writes.
TEST(BenchFrames, ServiceRepliesMatchThePlatformEncodingOfTheServiceError) {
  // The error the service replies with; the baseline's bytes must match its domain, code and
  // message exactly.
  const Value error = makeReplyError(QUOLENOstrelXPCErrorCode::inferenceFailed,
                                     "QUOLEN Ostrel requires Apple silicon.");
  struct Case {
    bench::frames::Method method;
    std::vector<Value> values;
  };
  // Enhance replies with an absent result followed by the error, prepare with the error alone, and
  // shutdown with no values.
  const std::vector<Case> cases = {
      {bench::frames::Method::enhance, {std::monostate{}, error}},
      {bench::frames::Method::prepare, {error}},
      {bench::frames::Method::shutdown, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.method));
    auto expected = wire::encodeReply(42, c.values);
    ASSERT_TRUE(expected.ok());
    EXPECT_EQ(bench::frames::encodeServiceReply(c.method, 42), expected.value().flatten());
  }
}

TEST(BenchFrames, ReadReplySummarisesWhatThePlatformEncodes) {
  const Value error = makeReplyError(QUOLENOstrelXPCErrorCode::shuttingDown, "down");
  struct Case {
    std::vector<Value> values;
    bool hasData;
    std::optional<std::int64_t> code;
  };
  // The first case expects the error's code to be reported, the second a data value with no error,
  // and the third an empty reply.
  const std::vector<Case> cases = {
      {{std::monostate{}, error}, false, 4},
      {{Data::fromString("out"), std::monostate{}}, true, std::nullopt},
      {{}, false, std::nullopt},
  };
  for (const auto& c : cases) {
    auto frame = wire::encodeReply(5, c.values).value().flatten();
    const auto summary = bench::frames::readReply(bodyOf(frame));
    ASSERT_TRUE(summary.has_value());
    EXPECT_EQ(summary->callID, 5u);
    // valueCount counts every reply value, absent ones included.
    EXPECT_EQ(summary->valueCount, c.values.size());
    EXPECT_EQ(summary->hasData, c.hasData);
    EXPECT_EQ(summary->errorCode, c.code);
  }
}

// Every cut and every extension of a valid body is refused, and so is a call body.
TEST(BenchFrames, ReadReplyRefusesBodiesThatAreNotReadExactly) {
  const auto frame = bench::frames::encodeServiceReply(bench::frames::Method::enhance, 1);
  const auto body = bodyOf(frame);
  // Every prefix, the empty one included, must be refused, so a body cut off partway is never
  // accepted.
  for (std::size_t cut = 0; cut < body.size(); ++cut) {
    EXPECT_FALSE(bench::frames::readReply(body.first(cut))) << "cut at " << cut;
  }
  auto longer = std::vector<std::byte>(body.begin(), body.end());
  longer.push_back(std::byte{0});
  // One byte past the end of a valid body must also be refused.
  EXPECT_FALSE(bench::frames::readReply(longer));
  const auto call = bench::frames::encodeCall(1, bench::frames::kShutdownSelector);
  // A call body is well formed but is not a reply, so it must be refused too.
  EXPECT_FALSE(bench::frames::readReply(bodyOf(call)));
}

TEST(BenchFrames, ReadCallAcceptsWhatTheServiceAcceptsAndNothingElse) {
  struct Case {
    std::string name;
    std::string_view selector;
    std::vector<Value> arguments;
    std::optional<bench::frames::Method> method;  // nothing: refused
  };
  // Accepted: enhance with data, prepare with an absent argument, and shutdown with no arguments.
  // Refused: an unknown selector, a missing argument, an argument of the wrong type, and shutdown
  // with an argument.
  const std::vector<Case> cases = {
      {"enhance with data",
       "enhance:withReply:",
       {Data::fromString("{}")},
       bench::frames::Method::enhance},
      {"prepare absent", "prepare:withReply:", {std::monostate{}}, bench::frames::Method::prepare},
      {"shutdown", "shutdownWithReply:", {}, bench::frames::Method::shutdown},
      {"unknown selector", "cancel:withReply:", {Data::fromString("{}")}, std::nullopt},
      {"enhance without argument", "enhance:withReply:", {}, std::nullopt},
      {"enhance with an error", "enhance:withReply:", {platform::Error{"d", 1, {}}}, std::nullopt},
      {"shutdown with argument", "shutdownWithReply:", {std::monostate{}}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The calls are encoded with the platform codec, not the bench encoder, so readCall is checked
    // against what the service itself would receive.
    const auto frame = wire::encodeCall(77, c.selector, c.arguments).value().flatten();
    const auto head = bench::frames::readCall(bodyOf(frame));
    // readCall must accept exactly the cases that name a method, and refuse the rest.
    ASSERT_EQ(head.has_value(), c.method.has_value());
    if (head) {
      EXPECT_EQ(head->method, *c.method);
      EXPECT_EQ(head->callID, 77u);
    }
  }

  const auto frame =
      bench::frames::encodeDataCall(1, bench::frames::kEnhanceSelector, bytesOf("{}"));
  const auto body = bodyOf(frame);
  // As with replies, every truncated call body is refused.
  for (std::size_t cut = 0; cut < body.size(); ++cut) {
    EXPECT_FALSE(bench::frames::readCall(body.first(cut))) << "cut at " << cut;
  }
  auto longer = std::vector<std::byte>(body.begin(), body.end());
  longer.push_back(std::byte{0});
  EXPECT_FALSE(bench::frames::readCall(longer));
}

// The requests must be accepted by the service's decoder (else every figure measures the
// code-1 path) and carry a distinct request ID for each serial.
TEST(BenchEnhanceRequest, DocumentsHaveTheirSizeDecodeAndCarryDistinctIDs) {
  QUOLENOstrelJSONDecoder decoder;
  auto document = bench::enhanceRequestOfSize(200);
  EXPECT_EQ(document.size(), 200u);
  std::set<std::string> ids;
  // The serials range from small values to one with a high bit and a low bit set and to the
  // largest 64-bit value.
  for (std::uint64_t serial : {std::uint64_t{1}, std::uint64_t{2}, (std::uint64_t{1} << 40) | 1,
                               std::uint64_t{0xffffffffffffffff}}) {
    // The ID is rewritten in place within the fixed field at kRequestIDOffset, so the document
    // keeps its 200 bytes and must still decode.
    bench::setRequestID(
        std::span(document).subspan(bench::kRequestIDOffset).first<bench::kRequestIDLength>(),
        serial);
    const auto request = decoder.decode<QUOLENOstrelEnhanceRequest>(
        std::string_view(reinterpret_cast<const char*>(document.data()), document.size()));
    ASSERT_TRUE(request.has_value()) << "serial " << serial;
    ids.insert(request->requestID.string());
  }
  // Four serials must give four different request IDs.
  EXPECT_EQ(ids.size(), 4u);

  const auto large = bench::enhanceRequestWithTranscript(1 << 20);
  const auto request = decoder.decode<QUOLENOstrelEnhanceRequest>(
      std::string_view(reinterpret_cast<const char*>(large.data()), large.size()));
  ASSERT_TRUE(request.has_value());
  // The transcript decodes to exactly the 1 MiB of characters that was asked for.
  EXPECT_EQ(request->transcript.size(), std::size_t{1} << 20);
}

}  // namespace
