/*
 * Tests for the foundation types: UUID parsing, printing and random generation; Error and the
 * localizedDescription helper across every kind of thrown value; AnyError's type queries and
 * rethrow; Result; file URLs built from paths; and Data's copying, moving, suffixes and zeroed
 * tail padding. OwnText is a LocalizedError whose what() differs from its description. A match
 * therefore shows the description was read, not what().
 */
#include <unistd.h>

#include <cstring>
#include <stdexcept>
#include <string>
#include <unordered_set>

#include "gtest/gtest.h"
#include "platform/foundation/any_error.h"
#include "platform/foundation/data.h"
#include "platform/foundation/error.h"
#include "platform/foundation/localized_error.h"
#include "platform/foundation/result.h"
#include "platform/foundation/url.h"
#include "platform/foundation/uuid.h"

namespace platform {
namespace {

struct UUIDCase {
  const char* text;
  // Whether UUID::parse must accept the text.
  bool parses;
};

class UUIDParseTest : public ::testing::TestWithParam<UUIDCase> {};

TEST_P(UUIDParseTest, ReadsOnlyTheStandardForm) {
  EXPECT_EQ(UUID::parse(GetParam().text).has_value(), GetParam().parses) << GetParam().text;
}

// Only the 8-4-4-4-12 hex form with hyphens is accepted, in any letter case, all zeros included.
// These fail: empty, no hyphens, braces, a leading or trailing space, one digit short or long, an
// underscore separator, a non-hex digit at the start or end, and a hyphen shifted by one place.
INSTANTIATE_TEST_SUITE_P(
    Forms, UUIDParseTest,
    ::testing::Values(UUIDCase{"9b2f0c1e-4d3a-4c5b-8e7f-0123456789ab", true},
                      UUIDCase{"9B2F0C1E-4D3A-4C5B-8E7F-0123456789AB", true},
                      UUIDCase{"9b2F0c1E-4d3A-4c5B-8e7F-0123456789aB", true},
                      UUIDCase{"00000000-0000-0000-0000-000000000000", true}, UUIDCase{"", false},
                      UUIDCase{"9b2f0c1e4d3a4c5b8e7f0123456789ab", false},
                      UUIDCase{"{9b2f0c1e-4d3a-4c5b-8e7f-0123456789ab}", false},
                      UUIDCase{" 9b2f0c1e-4d3a-4c5b-8e7f-0123456789ab", false},
                      UUIDCase{"9b2f0c1e-4d3a-4c5b-8e7f-0123456789ab ", false},
                      UUIDCase{"9b2f0c1e-4d3a-4c5b-8e7f-0123456789a", false},
                      UUIDCase{"9b2f0c1e-4d3a-4c5b-8e7f-0123456789abc", false},
                      UUIDCase{"9b2f0c1e_4d3a-4c5b-8e7f-0123456789ab", false},
                      UUIDCase{"9b2f0c1e-4d3a-4c5b-8e7f-0123456789ag", false},
                      UUIDCase{"g9b2f0c1-4d3a-4c5b-8e7f-0123456789ab", false},
                      UUIDCase{"9b2f0c1e-4d3a-4c5b-8e7f-0123456789gb", false},
                      UUIDCase{"9b2f0c1e-4d3a-4c5b-8e7f0-123456789ab", false}));

TEST(UUIDTest, CaseDoesNotChangeTheValue) {
  EXPECT_EQ(UUID::parse("9b2f0c1e-4d3a-4c5b-8e7f-0123456789ab"),
            UUID::parse("9B2F0C1E-4D3A-4C5B-8E7F-0123456789AB"));
}

TEST(UUIDTest, EmbeddedNulIsRejected) {
  std::string text = "9b2f0c1e-4d3a-4c5b-8e7f-0123456789ab";
  // The length stays 36, so only the per-character check can reject the NUL.
  text[35] = '\0';
  EXPECT_FALSE(UUID::parse(text));
}

TEST(UUIDTest, TextRoundTrips) {
  const UUID id = UUID::random();
  EXPECT_EQ(UUID::parse(id.string()), id);
  EXPECT_EQ(id.string().size(), 36u);
}

TEST(UUIDTest, RandomValuesAreVersion4AndDistinct) {
  std::unordered_set<UUID> seen;
  for (int i = 0; i < 1000; ++i) {
    const UUID id = UUID::random();
    // The high nibble of byte 6 is the version. Masking byte 8 with 0xC0 must give 0x80, the top
    // bits 10 of the variant. All 1000 draws must also be distinct.
    EXPECT_EQ(id.bytes()[6] >> 4, 4);       // version
    EXPECT_EQ(id.bytes()[8] & 0xC0, 0x80);  // RFC variant
    EXPECT_TRUE(seen.insert(id).second);
  }
}

TEST(ErrorTest, LocalizedDescriptionReadsItsEntry) {
  Error error{"d", 7, {{std::string(kLocalizedDescriptionKey), "It broke."}}};
  EXPECT_EQ(error.localizedDescription(), "It broke.");
  Error bare{"d", 7, {}};
  // Without the description key, the text must contain the domain and code, here "d error 7".
  EXPECT_NE(bare.localizedDescription().find("d error 7"), std::string::npos);
}

class OwnText final : public LocalizedError {
 public:
  explicit OwnText(std::optional<std::string> text) : text_(std::move(text)) {}
  std::optional<std::string> errorDescription() const override { return text_; }
  const char* what() const noexcept override { return "what() is not the description"; }

 private:
  std::optional<std::string> text_;
};

TEST(LocalizedDescriptionTest, OfEveryKindOfThrownValue) {
  struct Case {
    std::exception_ptr error;
    std::string expected;
  };
  // In order: a LocalizedError with text, one without (the generic text), an Error carrying the
  // key, a standard exception (its what()), and a thrown int (the generic text).
  const Case cases[] = {
      {std::make_exception_ptr(OwnText("Own text.")), "Own text."},
      {std::make_exception_ptr(OwnText(std::nullopt)), kGenericErrorDescription},
      {std::make_exception_ptr(Error{"d", 1, {{std::string(kLocalizedDescriptionKey), "E."}}}),
       "E."},
      {std::make_exception_ptr(std::runtime_error("runtime")), "runtime"},
      {std::make_exception_ptr(42), kGenericErrorDescription},
  };
  for (const auto& c : cases) EXPECT_EQ(localizedDescription(c.error), c.expected);
}

TEST(AnyErrorTest, DescribesAndRaisesWhatItCarries) {
  const AnyError own = OwnText("Own text.");
  EXPECT_EQ(own.localizedDescription(), "Own text.");
  // as<> matches the held type and its bases, since OwnText is a LocalizedError, but not unrelated
  // types. raise rethrows the held type.
  EXPECT_NE(own.as<OwnText>(), nullptr);
  EXPECT_NE(own.as<LocalizedError>(), nullptr);
  EXPECT_EQ(own.as<std::runtime_error>(), nullptr);
  EXPECT_THROW(own.raise(), OwnText);

  const AnyError platformError = Error{"d", 3, {{std::string(kLocalizedDescriptionKey), "E."}}};
  EXPECT_EQ(platformError.localizedDescription(), "E.");
  ASSERT_NE(platformError.as<Error>(), nullptr);
  EXPECT_EQ(platformError.as<Error>()->code, 3);

  EXPECT_EQ(AnyError(std::runtime_error("runtime")).localizedDescription(), "runtime");
  EXPECT_EQ(AnyError(OwnText(std::nullopt)).localizedDescription(), kGenericErrorDescription);

  // current() is called inside the catch, while the int is being handled. The int keeps its type
  // for raise even though it only has the generic description.
  AnyError caught = [] {
    try {
      throw 42;
    } catch (...) {
      return AnyError::current();
    }
  }();
  EXPECT_EQ(caught.localizedDescription(), kGenericErrorDescription);
  EXPECT_THROW(caught.raise(), int);
}

TEST(ResultTest, HoldsAValueOrAnError) {
  Result<int> value = 7;
  ASSERT_TRUE(value.ok());
  EXPECT_EQ(value.value(), 7);
  Result<int> failed = AnyError(std::runtime_error("no"));
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().localizedDescription(), "no");
  EXPECT_TRUE(Result<void>().ok());
  EXPECT_FALSE(Result<void>(AnyError(std::runtime_error("no"))).ok());
}

TEST(URLTest, FileURLsFromPaths) {
  char cwd[4096];
  ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
  const std::string base = cwd;
  // A space is percent-encoded in absoluteString but not in path. Relative and empty paths resolve
  // against the working directory, and a missing path passes through unchanged.
  EXPECT_EQ(URL::fileURL("/models/a b").path(), "/models/a b");
  EXPECT_EQ(URL::fileURL("/models/a b").absoluteString(), "file:///models/a%20b");
  EXPECT_EQ(URL::fileURL("models/x").path(), base + "/models/x");
  EXPECT_EQ(URL::fileURL("").path(), base);
  EXPECT_EQ(URL::fileURL("/does/not/exist/at/all").path(), "/does/not/exist/at/all");
}

TEST(DataTest, CopiesOwnTheirBytesAndKeepZeroedPadding) {
  Data original = Data::fromString("abc");
  Data copy = original;
  copy.data()[0] = std::byte{'x'};
  EXPECT_EQ(original.view(), "abc");
  EXPECT_EQ(copy.view(), "xbc");
  // The kTailPadding bytes just past size() must read as zero. The copy above owns separate bytes,
  // since writing to it left the original intact.
  for (std::size_t i = 0; i < Data::kTailPadding; ++i)
    EXPECT_EQ(original.data()[original.size() + i], std::byte{0});
  Data moved = std::move(original);
  EXPECT_EQ(moved.view(), "abc");
  EXPECT_TRUE(original.empty());  // NOLINT(bugprone-use-after-move): the moved-from state is empty
  EXPECT_TRUE(Data().empty());
}

TEST(DataTest, SuffixTakesTheStorageAndKeepsThePadding) {
  Data whole = Data::forOverwrite(6);
  std::memcpy(whole.data(), "headXY", 6);
  const std::byte* storage = whole.data();
  // Offset 4 of the 6 bytes leaves "XY". The suffix reuses the moved storage, so data() is exactly
  // storage + 4, and the padding after it is still zero.
  Data tail = Data::suffix(std::move(whole), 4);
  EXPECT_EQ(tail.view(), "XY");
  EXPECT_EQ(tail.data(), storage + 4);  // no copy
  for (std::size_t i = 0; i < Data::kTailPadding; ++i)
    EXPECT_EQ(tail.data()[tail.size() + i], std::byte{0});
  EXPECT_TRUE(whole.empty());  // NOLINT(bugprone-use-after-move): the moved-from state is empty

  // A copy of a suffix is a value of its own; an offset past the end gives an empty value.
  const Data copy = tail;
  EXPECT_EQ(copy.view(), "XY");
  // The copy gets storage of its own rather than sharing the suffix's.
  EXPECT_NE(copy.data(), tail.data());
  EXPECT_TRUE(Data::suffix(Data::fromString("ab"), 9).empty());
  EXPECT_EQ(Data::suffix(Data::fromString("ab"), 0).view(), "ab");
}

}  // namespace
}  // namespace platform
