/*
 * Tests QUOLENOstrelXPCProtocol's description table and the bridge it makes between raw,
 * selector-based calls and the typed virtual methods. RecordingProtocol records each typed call
 * and keeps its reply block. The fixture looks up a method by selector and invokes it with a
 * vector of Value arguments and a RawReply that counts calls and stores the values. Tests then
 * call the kept typed reply and check the raw values it produces, and decode them back with
 * errorOfPrepareReply and valuesOfEnhanceReply. An absent optional travels as std::monostate in
 * its slot.
 */
#include "protocol/xpc_protocol.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "protocol/xpc_error_code.h"

namespace {

using platform::Data;
using platform::Error;
using platform::xpc::MethodDescription;
using platform::xpc::RawReply;
using platform::xpc::Value;
using platform::xpc::ValueKind;

// The reply block is not among the arguments. shutdownWithReply: takes no argument and replies
// with no value.
TEST(ProtocolDescription, NamesTheThreeMethodsWithTheirShapesInOrder) {
  const auto& description = QUOLENOstrelXPCProtocol::description();
  // description() hands back the same object on every call, not a fresh table.
  EXPECT_EQ(&description, &QUOLENOstrelXPCProtocol::description());
  EXPECT_EQ(description.name, "QUOLENOstrelXPCProtocol");
  struct Shape {
    std::string selector;
    std::vector<ValueKind> arguments;
    std::vector<ValueKind> replyValues;
  };
  const Shape expected[] = {
      {"prepare:withReply:", {ValueKind::data}, {ValueKind::error}},
      {"enhance:withReply:", {ValueKind::data}, {ValueKind::data, ValueKind::error}},
      {"shutdownWithReply:", {}, {}},
  };
  ASSERT_EQ(description.methods.size(), std::size(expected));
  for (std::size_t i = 0; i < std::size(expected); ++i) {
    SCOPED_TRACE(expected[i].selector);
    const MethodDescription& method = description.methods[i];
    EXPECT_EQ(method.selector, expected[i].selector);
    EXPECT_EQ(method.arguments, expected[i].arguments);
    EXPECT_EQ(method.replyValues, expected[i].replyValues);
    EXPECT_TRUE(method.invoke);
    // method() returns a pointer into the methods vector itself, so the address equals that of the
    // indexed entry.
    EXPECT_EQ(description.method(expected[i].selector), &method);
  }
}

// Records each typed call and keeps its reply block for the test to call.
class RecordingProtocol final : public QUOLENOstrelXPCProtocol {
 public:
  // Each call overwrites request and the kept reply, so only the latest call is visible.
  void prepare(std::optional<Data> request, PrepareReply reply) override {
    calls.push_back("prepare");
    this->request = std::move(request);
    prepareReply = std::move(reply);
  }
  void enhance(std::optional<Data> request, EnhanceReply reply) override {
    calls.push_back("enhance");
    this->request = std::move(request);
    enhanceReply = std::move(reply);
  }
  void shutdown(ShutdownReply reply) override {
    calls.push_back("shutdown");
    shutdownReply = std::move(reply);
  }

  std::vector<std::string> calls;
  std::optional<Data> request;
  PrepareReply prepareReply;
  EnhanceReply enhanceReply;
  ShutdownReply shutdownReply;
};

// Invokes a method by selector the way a connection does, and collects the raw reply.
class ProtocolInvoke : public ::testing::Test {
 protected:
  // ASSERT_NE only ends this helper, not the calling test. The RawReply captures this, so the
  // fixture must outlive any reply sent.
  void invoke(std::string_view selector, std::vector<Value> arguments) {
    const MethodDescription* method = QUOLENOstrelXPCProtocol::description().method(selector);
    ASSERT_NE(method, nullptr);
    // The arguments are moved into invoke, which lets a Data buffer reach the typed method without
    // a copy.
    method->invoke(object, std::move(arguments), RawReply([this](std::vector<Value> values) {
                     ++rawReplies;
                     replyValues = std::move(values);
                   }));
  }

  RecordingProtocol object;
  int rawReplies = 0;
  std::vector<Value> replyValues;
};

// A monostate in the Data slot reaches the typed method as an empty optional.
TEST_F(ProtocolInvoke, AbsentArgumentArrivesAsNothing) {
  invoke("prepare:withReply:", {std::monostate{}});
  invoke("enhance:withReply:", {std::monostate{}});
  EXPECT_EQ(object.calls, (std::vector<std::string>{"prepare", "enhance"}));
  EXPECT_FALSE(object.request.has_value());
}

// Comparing the buffer's address before and after shows it was moved, not copied. Each iteration
// overwrites request, so each check sees only its own call.
TEST_F(ProtocolInvoke, DataArgumentIsMovedIntoTheCallNotCopied) {
  for (const std::string selector : {"prepare:withReply:", "enhance:withReply:"}) {
    SCOPED_TRACE(selector);
    Data blob = Data::fromString("{\"requestID\":1}");
    const std::byte* storage = blob.data();
    std::vector<Value> arguments;  // not a braced list, which would copy the blob
    arguments.emplace_back(std::move(blob));
    invoke(selector, std::move(arguments));
    ASSERT_TRUE(object.request.has_value());
    EXPECT_EQ(object.request->view(), "{\"requestID\":1}");
    EXPECT_EQ(object.request->data(), storage);
  }
}

// A prepare reply always produces exactly one slot: the error, or a monostate when there is none.
// Each typed call forwards once, so the count goes 1 then 2.
TEST_F(ProtocolInvoke, PrepareReplyCarriesTheErrorOrNothing) {
  const Error error = makeReplyError(QUOLENOstrelXPCErrorCode::shuttingDown, "m");
  invoke("prepare:withReply:", {std::monostate{}});
  object.prepareReply(error);
  EXPECT_EQ(rawReplies, 1);
  EXPECT_EQ(replyValues, std::vector<Value>{error});
  EXPECT_EQ(errorOfPrepareReply(replyValues), error);

  invoke("prepare:withReply:", {std::monostate{}});
  object.prepareReply(std::nullopt);
  EXPECT_EQ(rawReplies, 2);
  EXPECT_EQ(replyValues, std::vector<Value>{std::monostate{}});
  EXPECT_EQ(errorOfPrepareReply(replyValues), std::nullopt);
}

// An enhance reply always has two slots, data first and error second, each a monostate when
// absent.
TEST_F(ProtocolInvoke, EnhanceReplyCarriesDataAndErrorInTheirSlots) {
  const Error error = makeReplyError(QUOLENOstrelXPCErrorCode::inferenceFailed, "m");
  invoke("enhance:withReply:", {std::monostate{}});
  object.enhanceReply(std::nullopt, error);
  EXPECT_EQ(rawReplies, 1);
  EXPECT_EQ(replyValues, (std::vector<Value>{std::monostate{}, error}));
  auto typed = valuesOfEnhanceReply(std::move(replyValues));
  EXPECT_EQ(typed.data, std::nullopt);
  EXPECT_EQ(typed.error, error);

  invoke("enhance:withReply:", {std::monostate{}});
  Data out = Data::fromString("rewritten");
  const std::byte* storage = out.data();
  object.enhanceReply(std::move(out), std::nullopt);
  EXPECT_EQ(rawReplies, 2);
  ASSERT_EQ(replyValues.size(), 2u);
  ASSERT_TRUE(std::holds_alternative<Data>(replyValues[0]));
  // The same address shows the data went through the raw reply without a copy, and
  // valuesOfEnhanceReply below also keeps it.
  EXPECT_EQ(std::get<Data>(replyValues[0]).data(), storage);
  EXPECT_TRUE(std::holds_alternative<std::monostate>(replyValues[1]));
  typed = valuesOfEnhanceReply(std::move(replyValues));
  ASSERT_TRUE(typed.data.has_value());
  EXPECT_EQ(typed.data->data(), storage);
  EXPECT_EQ(typed.error, std::nullopt);
}

// invoke does not reply on its own; the raw reply fires only when the typed block is called.
TEST_F(ProtocolInvoke, ShutdownReplyCarriesNoValues) {
  invoke("shutdownWithReply:", {});
  EXPECT_EQ(object.calls, std::vector<std::string>{"shutdown"});
  EXPECT_EQ(rawReplies, 0);
  object.shutdownReply();
  EXPECT_EQ(rawReplies, 1);
  EXPECT_TRUE(replyValues.empty());
}

// The typed reply outlives the invoke and the raw reply it was made from: the connection
// answers later, from a task.
TEST_F(ProtocolInvoke, ReplyMayBeSentAfterTheInvokeReturned) {
  invoke("enhance:withReply:", {std::monostate{}});
  // std::exchange takes the block out, leaving an empty one in the object. The kept block still
  // reaches the fixture's raw reply, which is still alive.
  QUOLENOstrelXPCProtocol::EnhanceReply kept = std::exchange(object.enhanceReply, {});
  EXPECT_EQ(rawReplies, 0);
  kept(std::nullopt, std::nullopt);
  EXPECT_EQ(rawReplies, 1);
}

}  // namespace
