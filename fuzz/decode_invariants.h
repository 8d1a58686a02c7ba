#pragma once

// The properties that decoding keeps for every blob, whatever its bytes. The decode fuzz target
// checks them for each input, and a unit test replays the seed corpus through them.

#include <simdjson.h>

#include <optional>
#include <string>
#include <string_view>

#include "platform/foundation/data.h"
#include "protocol/json_decoder.h"
#include "protocol/requests.h"

namespace decode_fuzz {

namespace detail {

// Decodes `bytes` as a Record in place, from bytes handed over and by copy, which must agree; a
// record that decodes must come back equal from its own JSON.
template <class Record>
std::optional<std::string> check(const platform::Data& data, std::string_view bytes,
                                 std::optional<Record>& decoded) {
  QUOLENOstrelJSONDecoder inPlace;
  QUOLENOstrelJSONDecoder copying;
  decoded = inPlace.decode<Record>(data);
  if (decoded != copying.decode<Record>(bytes))
    return "decoding in place and decoding a copy disagree";
  if (decoded != QUOLENOstrelJSONDecoder().decode<Record>(platform::Data(data)))
    return "decoding lent and handed-over bytes disagree";
  if (!decoded) return std::nullopt;
  // What decodes is JSON but for the size of its numbers, which the reader's own parse refuses
  // beyond 64-bit integers and doubles.
  simdjson::dom::parser parser;
  const auto error = parser.parse(bytes.data(), bytes.size()).error();
  if (error != simdjson::SUCCESS && error != simdjson::NUMBER_ERROR)
    return "a blob that the JSON reader refuses decodes";
  const std::string json = decoded->toJSON();
  if (copying.decode<Record>(std::string_view(json)) != decoded)
    return "a decoded record does not decode equal from its own JSON";
  return std::nullopt;
}

}  // namespace detail

// What broke for `bytes`, or nothing. The message names the property, never the blob's content.
inline std::optional<std::string> checkDecodeInvariants(std::string_view bytes) {
  const auto data = platform::Data::fromString(bytes);
  std::optional<QUOLENOstrelPrepareRequest> prepare;
  std::optional<QUOLENOstrelEnhanceRequest> enhance;
  if (auto failure = detail::check(data, bytes, prepare)) return "prepare: " + *failure;
  if (auto failure = detail::check(data, bytes, enhance)) return "enhance: " + *failure;
  // A complete enhance request holds a complete prepare request.
  if (enhance && (!prepare || prepare->requestID != enhance->requestID ||
                  prepare->modelDirectoryPath != enhance->modelDirectoryPath ||
                  prepare->systemPrompt != enhance->systemPrompt))
    return "an enhance request does not decode as the same prepare request";
  return std::nullopt;
}

}  // namespace decode_fuzz
