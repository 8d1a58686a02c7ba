/*
 * Tests the prepare and enhance request records in three ways: the coding-key tables that map each
 * field to its JSON key text and back, the exact bytes that toJSON writes, and the round trip
 * through QUOLENOstrelJSONDecoder. The writer tests pin the output byte for byte, including key
 * order, escaping and the case of the request ID. The round-trip tests only require that decoding
 * the written JSON gives back an equal record. Failures print through the short printers in
 * request_printers.h.
 */
#include "protocol/requests.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "protocol/json_decoder.h"
#include "tests/protocol/request_printers.h"

namespace {

using PrepareKey = QUOLENOstrelPrepareRequest::CodingKey;
using EnhanceKey = QUOLENOstrelEnhanceRequest::CodingKey;
// References to the static key tables, so every lookup below goes through the same objects the
// records use.
constexpr auto& kPrepareKeys = QUOLENOstrelPrepareRequest::kCodingKeys;
constexpr auto& kEnhanceKeys = QUOLENOstrelEnhanceRequest::kCodingKeys;

// The ID is parsed from lowercase text, yet the expected JSON below shows it written in uppercase,
// so string() does not echo the parsed text.
const platform::UUID kID = *platform::UUID::parse("7c9e6679-7425-40de-944b-e07fc1f90ae7");

TEST(ProtocolRequestKeys, EachKeyIsNamedByItsFieldsName) {
  EXPECT_EQ(kPrepareKeys.text(PrepareKey::requestID), "requestID");
  EXPECT_EQ(kPrepareKeys.text(PrepareKey::modelDirectoryPath), "modelDirectoryPath");
  EXPECT_EQ(kPrepareKeys.text(PrepareKey::systemPrompt), "systemPrompt");
  EXPECT_EQ(kEnhanceKeys.text(EnhanceKey::requestID), "requestID");
  EXPECT_EQ(kEnhanceKeys.text(EnhanceKey::modelDirectoryPath), "modelDirectoryPath");
  EXPECT_EQ(kEnhanceKeys.text(EnhanceKey::systemPrompt), "systemPrompt");
  EXPECT_EQ(kEnhanceKeys.text(EnhanceKey::transcript), "transcript");
}

// A key matches only when the whole text is equal, case included. There is no trimming, no prefix
// or longer-string match and no snake or kebab spelling, and "transcript" names a key only for
// enhance.
TEST(ProtocolRequestKeys, OnlyTheWholeTextInTheSameCaseNamesAKey) {
  struct Case {
    std::string text;
    std::optional<PrepareKey> prepare;
    std::optional<EnhanceKey> enhance;
  };
  // The case with an explicit length of 10 keeps a trailing NUL inside the string, so key() must
  // compare full lengths rather than stop at a C-string terminator.
  const Case cases[] = {
      {"requestID", PrepareKey::requestID, EnhanceKey::requestID},
      {"modelDirectoryPath", PrepareKey::modelDirectoryPath, EnhanceKey::modelDirectoryPath},
      {"systemPrompt", PrepareKey::systemPrompt, EnhanceKey::systemPrompt},
      {"transcript", std::nullopt, EnhanceKey::transcript},
      {"requestId", std::nullopt, std::nullopt},
      {"RequestID", std::nullopt, std::nullopt},
      {"REQUESTID", std::nullopt, std::nullopt},
      {" requestID", std::nullopt, std::nullopt},
      {"requestID ", std::nullopt, std::nullopt},
      {"request", std::nullopt, std::nullopt},
      {"requestIDs", std::nullopt, std::nullopt},
      {std::string("requestID\0", 10), std::nullopt, std::nullopt},
      {"model_directory_path", std::nullopt, std::nullopt},
      {"system-prompt", std::nullopt, std::nullopt},
      {"Transcript", std::nullopt, std::nullopt},
      {"0", std::nullopt, std::nullopt},
      {"", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // key() returns an empty optional for any text that names no field of that record.
    EXPECT_EQ(kPrepareKeys.key(c.text), c.prepare);
    EXPECT_EQ(kEnhanceKeys.key(c.text), c.enhance);
  }
}

// Every field is written, even an empty string such as systemPrompt "", in declaration order with
// no spaces.
TEST(ProtocolRequestJSON, WritesEveryKeyInFieldOrder) {
  const QUOLENOstrelPrepareRequest prepare{kID, "/models/m", ""};
  EXPECT_EQ(prepare.toJSON(), R"({"requestID":"7C9E6679-7425-40DE-944B-E07FC1F90AE7",)"
                              R"("modelDirectoryPath":"/models/m","systemPrompt":""})");
  const QUOLENOstrelEnhanceRequest enhance{kID, "", "", "t"};
  EXPECT_EQ(enhance.toJSON(), R"({"requestID":"7C9E6679-7425-40DE-944B-E07FC1F90AE7",)"
                              R"("modelDirectoryPath":"","systemPrompt":"","transcript":"t"})");
}

TEST(ProtocolRequestJSON, EscapesQuotesBackslashesAndControlCharactersOnly) {
  // The explicit length 16 counts every byte through the final "z", so the embedded NUL is kept
  // rather than ending the string.
  const QUOLENOstrelPrepareRequest request{kID,
                                           std::string("a\"b\\c/\b\f\n\r\t\x01\x1f\x7f\0z", 16),
                                           "caf\xC3\xA9 \xE6\x97\xA5\xE6\x9C\xAC \xF0\x9F\x98\x80"};
  EXPECT_EQ(request.toJSON(), R"({"requestID":"7C9E6679-7425-40DE-944B-E07FC1F90AE7",)"
                              R"("modelDirectoryPath":"a\"b\\c/\b\f\n\r\t\u0001\u001f)"
                              "\x7f"
                              R"(\u0000z","systemPrompt":"café 日本 😀"})");
}

// Texts that are not valid UTF-8 cannot round-trip; they are written as valid JSON nonetheless,
// each byte that starts no well-formed sequence becoming U+FFFD.
TEST(ProtocolRequestJSON, WritesReplacementCharactersForInvalidUTF8) {
  struct Case {
    const char* name;
    std::string text;
    std::string decoded;
  };
  // The UTF-8 encoding of U+FFFD.
  const std::string r = "\xEF\xBF\xBD";
  // Each invalid byte becomes its own replacement. For example, E0 80 AF gives three because E0
  // needs a second byte of A0 to BF, and a truncated E2 82 gives two. In C3 C3 A9, only the first
  // C3 is replaced and the valid C3 A9 is kept.
  const Case cases[] = {
      {"stray continuation byte", "a\x80z", "a" + r + "z"},
      {"byte never used", "\xFF", r},
      {"overlong slash", "\xC0\xAF", r + r},
      {"overlong three-byte form", "\xE0\x80\xAF", r + r + r},
      {"surrogate", "\xED\xA0\x80", r + r + r},
      {"past U+10FFFF", "\xF4\x90\x80\x80", r + r + r + r},
      {"truncated at the end", "ok\xE2\x82", "ok" + r + r},
      {"truncated before ASCII", "\xE2\x82z", r + r + "z"},
      {"lead byte then lead byte", "\xC3\xC3\xA9", r + "\xC3\xA9"},
      {"largest code point stays", "\xF4\x8F\xBF\xBF", "\xF4\x8F\xBF\xBF"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const QUOLENOstrelEnhanceRequest request{kID, "p", "s", c.text};
    QUOLENOstrelJSONDecoder decoder;
    // Decoding the writer's output proves it is valid JSON. The ASSERT below stops the iteration
    // before decoded-> would read an empty optional.
    const auto decoded = decoder.decode<QUOLENOstrelEnhanceRequest>(request.toJSON());
    ASSERT_TRUE(decoded.has_value());
    EXPECT_EQ(decoded->transcript, c.decoded);
  }
}

TEST(ProtocolRequestJSON, DecodingTheWrittenJSONGivesAnEqualRecord) {
  std::string everyControlCharacter;
  // Builds all 32 control characters from 0 to 0x1F, NUL included.
  for (char c = 0; c < 0x20; ++c) everyControlCharacter.push_back(c);
  std::string large;
  while (large.size() < (1u << 20)) large += "line \"quoted\" \\ caf\xC3\xA9\n\t";
  // The texts cover a literal backslash-u that must not be unescaped, the noncharacter U+FFFF and
  // U+10FFFF (valid UTF-8 that must survive), and a text of at least 1 MiB.
  const std::string texts[] = {
      "",
      " spaces  and\r\nline breaks\n ",
      "\"quotes\" and \\backslashes\\ and \\u0041 written out",
      everyControlCharacter,
      "\x7F del, / slash",
      "caf\xC3\xA9 \xE6\x97\xA5\xE6\x9C\xAC \xF0\x9F\x98\x80 \xEF\xBF\xBF \xF4\x8F\xBF\xBF",
      large,
  };
  QUOLENOstrelJSONDecoder decoder;
  for (const auto& text : texts) {
    SCOPED_TRACE(text.substr(0, 40));
    // The system prompt gets an extra "!" so that the two text fields differ, and a decoder that
    // swapped them would fail.
    const QUOLENOstrelPrepareRequest prepare{kID, text, text + "!"};
    // Comparing the decoded optional with the record fails on an empty result as well as on any
    // differing field.
    EXPECT_EQ(decoder.decode<QUOLENOstrelPrepareRequest>(prepare.toJSON()), prepare);
    const QUOLENOstrelEnhanceRequest enhance{platform::UUID::random(), "/m", text, text};
    EXPECT_EQ(decoder.decode<QUOLENOstrelEnhanceRequest>(enhance.toJSON()), enhance);
  }
}

}  // namespace
