/*
 * Builds enhance request JSON bytes by joining fixed pieces around a placeholder request ID and a
 * transcript of repeated plain words, so a document's size is always kEnhanceRequestMinimumSize
 * plus the transcript length. enhanceRequestOfSize works out the transcript length from a target
 * size. setRequestID later overwrites hex digits of the ID in place, at the offset the
 * static_asserts tie to the pieces.
 */
#include "bench/load/enhance_request.h"

#include <string>
#include <string_view>

namespace bench {
namespace {

constexpr std::string_view kHead = R"({"requestID":")";
constexpr std::string_view kInitialID = "00000000-0000-4000-8000-000000000000";
constexpr std::string_view kMiddle =
    R"(","modelDirectoryPath":"/nonexistent/quolen-bench/model","systemPrompt":"Rewrite the transcript as clean prose.","transcript":")";
constexpr std::string_view kTail = R"("})";
// Plain words, nothing the JSON reader must unescape.
constexpr std::string_view kWords = "so then we said that the meeting would move to thursday ";

// These tie the header's offset and length constants to the real pieces, so a patch written at
// kRequestIDOffset lands exactly on the placeholder ID.
static_assert(kHead.size() == kRequestIDOffset);
static_assert(kInitialID.size() == kRequestIDLength);

}  // namespace

const std::size_t kEnhanceRequestMinimumSize =
    kHead.size() + kInitialID.size() + kMiddle.size() + kTail.size();

std::vector<std::byte> enhanceRequestWithTranscript(std::size_t transcriptSize) {
  std::string document;
  document.reserve(kEnhanceRequestMinimumSize + transcriptSize);
  document.append(kHead).append(kInitialID).append(kMiddle);
  // Repeats the 56-character kWords and cuts the last copy short: 130 characters give 56, 56 and
  // 18; zero skips the loop.
  for (std::size_t left = transcriptSize; left > 0;) {
    const std::size_t n = left < kWords.size() ? left : kWords.size();
    document.append(kWords.substr(0, n));
    left -= n;
  }
  document.append(kTail);
  const auto* p = reinterpret_cast<const std::byte*>(document.data());
  return {p, p + document.size()};
}

std::vector<std::byte> enhanceRequestOfSize(std::size_t documentSize) {
  // A size below the minimum clamps to an empty transcript instead of wrapping around, so the
  // result is then larger than asked.
  const std::size_t transcript =
      documentSize > kEnhanceRequestMinimumSize ? documentSize - kEnhanceRequestMinimumSize : 0;
  return enhanceRequestWithTranscript(transcript);
}

void setRequestID(std::span<std::byte, kRequestIDLength> id, std::uint64_t serial) noexcept {
  static constexpr char kHex[] = "0123456789abcdef";
  // xxxxSSSS-xxxx-4xxx-8xxx-SSSSSSSSSSSS: the serial's low 48 bits in the last group, its
  // high 16 bits at the end of the first.
  for (int i = 0; i < 12; ++i) {
    // Writes digits 24 to 35, the lowest nibble at 35 moving left; serial 0x1f gives ...00001f.
    // The dashes and the fixed '4' and '8' at 14 and 19 are never touched.
    id[35 - i] = static_cast<std::byte>(kHex[(serial >> (4 * i)) & 0xf]);
  }
  for (int i = 0; i < 4; ++i) {
    // Digits 4 to 7 take bits 48 to 63, so two serials differing only there still differ.
    id[7 - i] = static_cast<std::byte>(kHex[(serial >> (48 + 4 * i)) & 0xf]);
  }
}

}  // namespace bench
