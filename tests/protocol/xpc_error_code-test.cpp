/*
 * Checks makeReplyError: each error kind maps to a fixed code under one domain (invalidRequest 1,
 * inferenceFailed 2, reserved 3, shuttingDown 4), and userInfo carries nothing but the localized
 * description. It also pins the exported message constants to the table's texts.
 */
#include "protocol/xpc_error_code.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(ProtocolReplyError, CarriesTheDomainTheKindsCodeAndOnlyTheDescription) {
  struct Case {
    QUOLENOstrelXPCErrorCode kind;
    std::int64_t code;
    std::string message;
  };
  // The messages the service sends itself are pinned word for word: hosts show them.
  const Case cases[] = {
      {QUOLENOstrelXPCErrorCode::invalidRequest, 1,
       "QUOLEN Ostrel received an invalid prepare request."},
      {QUOLENOstrelXPCErrorCode::invalidRequest, 1,
       "QUOLEN Ostrel received an invalid enhancement request."},
      {QUOLENOstrelXPCErrorCode::inferenceFailed, 2, "QUOLEN Ostrel requires Apple silicon."},
      {QUOLENOstrelXPCErrorCode::reserved, 3, "any text"},
      {QUOLENOstrelXPCErrorCode::shuttingDown, 4, "QUOLEN Ostrel is shutting down."},
  };
  // Compares the constants with entries in the table, so a change to any of them fails here.
  EXPECT_EQ(kQUOLENOstrelInvalidPrepareRequestMessage, cases[0].message);
  EXPECT_EQ(kQUOLENOstrelInvalidEnhanceRequestMessage, cases[1].message);
  EXPECT_EQ(kQUOLENOstrelShuttingDownMessage, cases[4].message);

  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    // The reserved case shows that the message is passed through whatever its text.
    const platform::Error error = makeReplyError(c.kind, c.message);
    EXPECT_EQ(error.domain, "com.quolen.ostrel.EnhanceHelper");
    EXPECT_EQ(error.code, c.code);
    // Asserting exactly one entry first makes the begin() dereferences below valid.
    ASSERT_EQ(error.userInfo.size(), 1u);
    EXPECT_EQ(error.userInfo.begin()->first, platform::kLocalizedDescriptionKey);
    EXPECT_EQ(error.userInfo.begin()->second, c.message);
    EXPECT_EQ(error.localizedDescription(), c.message);
  }
}

}  // namespace
