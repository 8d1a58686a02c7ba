/*
 * Checks QUOLENOstrelJSONDecoder's decoding of prepare and enhance request records from JSON
 * blobs. Blobs are built from Members lists by small helpers that copy a valid list and change one
 * thing: replace, remove, append or rename a member. commonCases turns a record's Fixture into
 * named cases, each expecting the fixture's record, an edited copy of it, or failure. Both TESTs
 * add cases specific to their record and pass the list to expectVerdicts, which decodes every blob
 * through three input forms and two decoder lifetimes.
 */
#include "protocol/json_decoder.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "platform/foundation/data.h"
#include "tests/protocol/request_printers.h"

namespace {

using Prepare = QUOLENOstrelPrepareRequest;
using Enhance = QUOLENOstrelEnhanceRequest;

// An object's members as written: the key's text between the quotes (escapes as written) and
// the value's JSON text.
using Members = std::vector<std::pair<std::string, std::string>>;

// Keys are emitted raw between quotes and values as given. A comma precedes every member but the
// first, which is detected by out still being just "{". For example, {{"a","1"},{"b","2"}} gives
// {"a":1,"b":2}, and an empty list gives {}.
std::string object(const Members& members) {
  std::string out = "{";
  for (const auto& [key, value] : members) {
    if (out.size() > 1) out += ",";
    out += "\"" + key + "\":" + value;
  }
  return out + "}";
}

// A JSON string whose content is written as given (escapes included).
std::string str(std::string_view content) {
  std::string out = "\"";
  out += content;
  out += '"';
  return out;
}

// Replaces the value of every member with that key, so duplicates all change. An absent key leaves
// the list unchanged and adds nothing.
Members with(Members members, const std::string& key, const std::string& value) {
  for (auto& member : members)
    if (member.first == key) member.second = value;
  return members;
}

// Removes every occurrence of the key.
Members without(Members members, const std::string& key) {
  std::erase_if(members, [&](const auto& member) { return member.first == key; });
  return members;
}

// Appends even when the key is already present, which is how the duplicate-key cases are built.
Members plus(Members members, const std::string& key, const std::string& value) {
  members.emplace_back(key, value);
  return members;
}

// Renames `key` in place, keeping its value.
Members renamed(Members members, const std::string& key, const std::string& newKey) {
  for (auto& member : members)
    if (member.first == key) member.first = newKey;
  return members;
}

constexpr std::string_view kIDText = "7c9e6679-7425-40de-944b-e07fc1f90ae7";
// Dereferences the parse result, so the text must be a valid UUID.
const platform::UUID kID = *platform::UUID::parse(kIDText);
const platform::UUID kOtherID = *platform::UUID::parse("00000000-0000-4000-8000-000000000001");

const Members kPrepareMembers = {{"requestID", str(kIDText)},
                                 {"modelDirectoryPath", str("/models/m")},
                                 {"systemPrompt", str("Be brief.")}};
// The transcript is appended last, matching the field order in kEnhanceFixture.keys.
const Members kEnhanceMembers = plus(kPrepareMembers, "transcript", str("um, so, hello"));
const Prepare kPrepare{kID, "/models/m", "Be brief."};
const Enhance kEnhance{kID, "/models/m", "Be brief.", "um, so, hello"};

template <class Record>
struct Case {
  std::string name;
  std::string blob;
  std::optional<Record> expected;  // nothing: the decoding fails
};

// A record's well-formed members, what they decode to, and its keys in field order.
template <class Record>
struct Fixture {
  Members valid;
  Record expected;
  // The first key must be requestID: commonCases treats every key after it as a text field.
  std::vector<std::string> keys;
};

const Fixture<Prepare> kPrepareFixture{
    kPrepareMembers, kPrepare, {"requestID", "modelDirectoryPath", "systemPrompt"}};
const Fixture<Enhance> kEnhanceFixture{
    kEnhanceMembers, kEnhance, {"requestID", "modelDirectoryPath", "systemPrompt", "transcript"}};

// Works on a copy: applies the mutator to it and returns it, leaving the argument unchanged.
template <class Record, class Change>
Record changed(Record record, Change change) {
  change(record);
  return record;
}

// The cases that hold for both records, made from one record's fixture.
template <class Record>
std::vector<Case<Record>> commonCases(const Fixture<Record>& f) {
  const Members& m = f.valid;
  const std::string b = object(m);
  const Record& ok = f.expected;
  // Every key but the first, that is, the text-valued fields.
  const std::vector<std::string> textKeys(f.keys.begin() + 1, f.keys.end());
  // A Case whose expected record is nullopt means decoding must fail.
  const std::nullopt_t fails = std::nullopt;

  // The blanks case assumes m[0] is requestID, and substr(1) drops the rest's opening brace so its
  // members follow the comma. In the bad-first duplicate case, "requestID":7 is inserted right
  // after the opening brace, so the invalid number is the first occurrence and the valid string
  // comes later. The depth cases bracket the decoder's nesting limit: 1000 levels pass and 1100
  // fail.
  std::vector<Case<Record>> cases = {
      {"well-formed", b, ok},
      {"blanks around and between the tokens",
       " \n\t\r{ \"requestID\" :\n" + m[0].second + " ,\t" +
           object(without(m, "requestID")).substr(1) + " \r\n",
       ok},
      {"extra members of every kind",
       object(plus(plus(plus(plus(plus(m, "extraNull", "null"), "extraArray", "[1,[2],{\"a\":3}]"),
                             "extraObject", "{\"requestID\":5,\"b\":{\"c\":null}}"),
                        "extraNumber", "-1.5e10"),
                   "extraString", str("x"))),
       ok},
      {"members that differ from a key only in case or blanks are ignored",
       object(plus(plus(m, "requestId", "5"), " systemPrompt ", "null")), ok},
      {"members in reverse order", object(Members(m.rbegin(), m.rend())), ok},
      {"upper-case UUID digits",
       object(with(m, "requestID", str("7C9E6679-7425-40DE-944B-E07FC1F90AE7"))), ok},
      {"mixed-case UUID digits",
       object(with(m, "requestID", str("7C9e6679-7425-40De-944b-E07fC1f90aE7"))), ok},
      {"keys written with escapes",
       object(renamed(renamed(m, "requestID", "request\\u0049D"), "systemPrompt",
                      "\\u0073ystem\\u0050rompt")),
       ok},
      {"a UUID written with escapes",
       object(with(m, "requestID", str("\\u0037c9e6679-7425-40de-944b-e07fc1f90ae7"))), ok},
      {"empty texts", object([&] {
         // Empties every text member and leaves requestID as it is.
         Members e = m;
         for (const auto& key : textKeys) e = with(e, key, str(""));
         return e;
       }()),
       changed(ok,
               [](auto& r) {
                 r.modelDirectoryPath.clear();
                 r.systemPrompt.clear();
                 // if constexpr keeps the Prepare instantiation from naming a transcript field it
                 // lacks.
                 if constexpr (std::is_same_v<Record, Enhance>) r.transcript.clear();
               })},
      {"texts with escapes, blanks and line breaks",
       object(with(m, "systemPrompt",
                   str("  a\\nb\\r\\n\\tc \\\"q\\\" \\\\ \\/ \\u00e9\\u65e5 \\ud83d\\ude00 "
                       "caf\xC3\xA9 \\u0000 "))),
       changed(ok,
               [](auto& r) {
                 r.systemPrompt =
                     "  a\nb\r\n\tc \"q\" \\ / \xC3\xA9\xE6\x97\xA5 \xF0\x9F\x98\x80 caf\xC3\xA9 " +
                     std::string(1, '\0') + " ";
               })},
      {"duplicate key: the first occurrence counts",
       object(plus(m, "requestID", str(kOtherID.string()))), ok},
      {"duplicate key: a bad later value is not looked at", object(plus(m, "requestID", "7")), ok},
      {"duplicate key: a bad first value fails",
       object(plus(without(m, "requestID"), "requestID", str(kIDText)))
           .insert(1, "\"requestID\":7,"),
       fails},
      {"numbers beyond 64-bit integers and doubles in ignored members",
       object(plus(plus(plus(m, "big", "18446744073709551616"), "small", "-9223372036854775809"),
                   "huge", "[1e400,-1E+400,{\"a\":123456789012345678901234567890.5e999}]")),
       ok},
      {"a text that reads like a large number stays as written beside one",
       object(
           plus(with(m, "systemPrompt", str("1e400 \\\" 18446744073709551616")), "big", "1e400")),
       changed(ok, [](auto& r) { r.systemPrompt = "1e400 \" 18446744073709551616"; })},
      {"nesting within the depth limit in an ignored member",
       object(plus(m, "deep", std::string(1000, '[') + std::string(1000, ']'))), ok},

      {"empty blob", "", fails},
      {"blanks only", " \n\t\r", fails},
      {"top-level array holding the object", "[" + b + "]", fails},
      {"top-level string", str("x"), fails},
      {"top-level number", "42", fails},
      {"top-level true", "true", fails},
      {"top-level false", "false", fails},
      {"top-level null", "null", fails},
      {"empty object", "{}", fails},
      {"trailing word", b + " x", fails},
      {"trailing object", b + "{}", fails},
      {"trailing comma", b + ",", fails},
      {"trailing NUL", b + std::string(1, '\0'), fails},
      {"trailing number", b + " 1", fails},
      {"trailing bracket", b + "]", fails},
      {"the document twice", b + "\n" + b, fails},
      {"trailing comment", b + " /* c */", fails},
      {"unclosed object", b.substr(0, b.size() - 1), fails},
      {"comma before the closing brace", b.substr(0, b.size() - 1) + ",}", fails},
      {"unquoted key", b.substr(0, b.size() - 1) + ",x:1}", fails},
      {"malformed array in an ignored member", object(plus(m, "extra", "[1,2,}")), fails},
      {"malformed atom in an ignored member", object(plus(m, "extra", "tru")), fails},
      {"number with a leading zero in an ignored member", object(plus(m, "extra", "01")), fails},
      {"number without digits after the point", object(plus(m, "extra", "1.")), fails},
      {"a large number beside a malformed one",
       object(plus(plus(m, "big", "1e400"), "extra", "01")), fails},
      {"a large number run into a word", object(plus(m, "big", "1e400x")), fails},
      {"a large number missing its comma", object(plus(m, "big", "[1e400 2]")), fails},
      {"a large number before a comma that closes nothing",
       b.substr(0, b.size() - 1) + ",\"big\":1e400,}", fails},
      {"a large number at the top level", "1e400", fails},
      {"unknown escape in an ignored member", object(plus(m, "extra", str("\\x41"))), fails},
      {"lone surrogate escape in an ignored member", object(plus(m, "extra", str("\\ud800"))),
       fails},
      {"unterminated string in an ignored member", b.substr(0, b.size() - 1) + ",\"extra\":\"abc}",
       fails},
      {"invalid UTF-8 in an ignored member", object(plus(m, "extra", str("\xFF"))), fails},
      {"invalid UTF-8 in an ignored key", object(plus(m, "ex\xC3tra", "1")), fails},
      {"overlong UTF-8 in a text", object(with(m, "systemPrompt", str("\xC0\xAF"))), fails},
      {"UTF-16 surrogate encoded as UTF-8 in a text",
       object(with(m, "systemPrompt", str("\xED\xA0\x80"))), fails},
      {"unescaped line break in a text", object(with(m, "systemPrompt", str("a\nb"))), fails},
      {"unescaped control character in a text", object(with(m, "systemPrompt", str("\x01"))),
       fails},
      {"nesting beyond the depth limit in an ignored member",
       object(plus(m, "deep", std::string(1100, '[') + std::string(1100, ']'))), fails},
  };

  // For each key: missing, null, first letter upper-cased, surrounded by a space, or followed by
  // an escaped NUL must all fail. Together these show that key matching is exact.
  for (const auto& key : f.keys) {
    cases.push_back({"missing " + key, object(without(m, key)), fails});
    cases.push_back({"null " + key, object(with(m, key, "null")), fails});
    cases.push_back({key + " in the wrong case, upper",
                     object(renamed(m, key,
                                    [&] {
                                      std::string k = key;
                                      // Subtracting 32 upper-cases an ASCII lower-case letter, for
                                      // example 'r' (114) becomes 'R' (82). Every key here starts
                                      // lower-case.
                                      k[0] = static_cast<char>(k[0] - 32);
                                      return k;
                                    }())),
                     fails});
    cases.push_back({key + " with a leading space", object(renamed(m, key, " " + key)), fails});
    cases.push_back({key + " with a trailing space", object(renamed(m, key, key + " ")), fails});
    cases.push_back(
        {key + " with a NUL after it", object(renamed(m, key, key + "\\u0000")), fails});
  }
  cases.push_back({"requestId", object(renamed(m, "requestID", "requestId")), fails});

  // JSON values of other types for a text field. Even a number beyond a double's range fails
  // rather than being kept as text.
  const std::pair<const char*, std::string> notText[] = {
      {"zero", "0"},
      {"a number", "-1.5"},
      {"a number beyond a double's range", "1e400"},
      {"true", "true"},
      {"false", "false"},
      {"an empty array", "[]"},
      {"an array of a string", "[\"a\"]"},
      {"an empty object", "{}"},
      {"an object", "{\"a\":\"b\"}"},
  };
  for (const auto& key : textKeys)
    for (const auto& [name, value] : notText)
      cases.push_back({key + " as " + name, object(with(m, key, value)), fails});

  // Only a 36-character hyphenated hex string is accepted as requestID. Wrappers, other lengths,
  // misplaced hyphens, non-string forms and embedded NULs all fail.
  const std::pair<const char*, std::string> notAnID[] = {
      {"a number", "123"},
      {"an integer beyond 64 bits", "18446744073709551616"},
      {"an array of 16 numbers", "[124,158,102,121,116,37,64,222,148,75,224,127,193,249,10,231]"},
      {"an object", "{}"},
      {"true", "true"},
      {"an empty string", str("")},
      {"a word", str("not-a-uuid")},
      {"braces", str("{7c9e6679-7425-40de-944b-e07fc1f90ae7}")},
      {"a URN", str("urn:uuid:7c9e6679-7425-40de-944b-e07fc1f90ae7")},
      {"35 characters", str("7c9e6679-7425-40de-944b-e07fc1f90ae")},
      {"37 characters", str("7c9e6679-7425-40de-944b-e07fc1f90ae70")},
      {"no hyphens", str("7c9e6679742540de944be07fc1f90ae7")},
      {"hyphens misplaced", str("7c9e667-97425-40de-944b-e07fc1f90ae7")},
      {"a non-hex digit", str("7c9e6679-7425-40de-944b-e07fc1f90aeg")},
      {"a leading blank", str(" 7c9e6679-7425-40de-944b-e07fc1f90ae")},
      {"an escaped NUL inside", str("7c9e6679-7425-40de-944b-e07fc1f90a\\u0000")},
  };
  for (const auto& [name, value] : notAnID)
    cases.push_back(
        {std::string("requestID as ") + name, object(with(m, "requestID", value)), fails});
  return cases;
}

template <class Record>
void expectVerdicts(const std::vector<Case<Record>>& cases) {
  // One decoder reused across all the cases, beside a fresh one for each: a decoding must not
  // depend on what the decoder read before.
  QUOLENOstrelJSONDecoder reused;
  // Each case is decoded three ways: by a fresh decoder from moved Data, by the reused decoder
  // from borrowed Data, and by the reused decoder from a string_view.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    QUOLENOstrelJSONDecoder fresh;
    // Bytes handed over are let go of once read; bytes lent stay the caller's.
    platform::Data handed = platform::Data::fromString(c.blob);
    EXPECT_EQ(fresh.decode<Record>(std::move(handed)), c.expected);
    // Reading the moved-from Data is deliberate here. The decoder must leave it empty.
    EXPECT_TRUE(handed.empty());  // NOLINT(bugprone-use-after-move): let go of once read
    const platform::Data lent = platform::Data::fromString(c.blob);
    EXPECT_EQ(reused.decode<Record>(lent), c.expected);
    // Borrowed bytes must come back unchanged.
    EXPECT_EQ(lent.view(), c.blob);
    EXPECT_EQ(reused.decode<Record>(std::string_view(c.blob)), c.expected);
  }
}

// A transcript of 1 MiB: its content as written in JSON, and the text it decodes to.
struct LargeTranscript {
  std::string written;
  std::string decoded;
};

LargeTranscript megabyteTranscript() {
  LargeTranscript t;
  // Repeats the line until `written` reaches at least 1 MiB (1 << 20 = 1048576 bytes),
  // overshooting by less than one line. `decoded` receives the same text with \" and \n resolved,
  // so it ends up shorter than `written`.
  while (t.written.size() < (1u << 20)) {
    t.written += "so um the meeting is at caf\xC3\xA9 \\\"Nord\\\" at 10\\n";
    t.decoded += "so um the meeting is at caf\xC3\xA9 \"Nord\" at 10\n";
  }
  return t;
}

// A prepare decoding ignores the transcript member entirely: a full enhance request, a numeric
// transcript and a 1 MiB transcript all yield kPrepare.
TEST(ProtocolDecoding, PrepareRequests) {
  auto cases = commonCases(kPrepareFixture);
  const LargeTranscript transcript = megabyteTranscript();
  cases.push_back({"a complete enhance request", object(kEnhanceMembers), kPrepare});
  cases.push_back(
      {"a transcript that is no text", object(plus(kPrepareMembers, "transcript", "5")), kPrepare});
  cases.push_back({"an enhance request with a 1 MiB transcript",
                   object(with(kEnhanceMembers, "transcript", str(transcript.written))), kPrepare});
  expectVerdicts(cases);
}

TEST(ProtocolDecoding, EnhanceRequests) {
  auto cases = commonCases(kEnhanceFixture);
  const LargeTranscript transcript = megabyteTranscript();
  // An enhance request needs a transcript, so a prepare blob fails.
  cases.push_back({"a prepare request", object(kPrepareMembers), std::nullopt});
  cases.push_back({"a 1 MiB transcript",
                   object(with(kEnhanceMembers, "transcript", str(transcript.written))),
                   changed(kEnhance, [&](Enhance& r) { r.transcript = transcript.decoded; })});
  expectVerdicts(cases);
}

TEST(ProtocolDecoding, AnAbsentBlobFails) {
  QUOLENOstrelJSONDecoder decoder;
  // An absent optional Data fails for both records, while a present one decodes normally.
  EXPECT_EQ(decoder.decode<Prepare>(std::optional<platform::Data>()), std::nullopt);
  EXPECT_EQ(decoder.decode<Enhance>(std::optional<platform::Data>()), std::nullopt);
  EXPECT_EQ(
      decoder.decode<Prepare>(std::optional(platform::Data::fromString(object(kPrepareMembers)))),
      kPrepare);
}

}  // namespace
