#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "platform/foundation/uuid.h"

// The keys of one request record: one per field, in field order, each named by its field's
// name. A text names a key only when it equals that key's text as a whole, in the same letter
// case. Keys have no integer form: neither direction offers one. Immutable: safe from any
// thread.
template <class Key, std::size_t N>
class QUOLENOstrelCodingKeys {
 public:
  constexpr explicit QUOLENOstrelCodingKeys(std::array<std::string_view, N> texts)
      : texts_(texts) {}

  static constexpr std::size_t size() { return N; }

  constexpr std::string_view text(Key key) const { return texts_[static_cast<std::size_t>(key)]; }

  constexpr std::optional<Key> key(std::string_view text) const {
    for (std::size_t i = 0; i < N; ++i)
      if (texts_[i] == text) return static_cast<Key>(i);
    return std::nullopt;
  }

 private:
  std::array<std::string_view, N> texts_;
};

// A prepare request: get ready to use the model in `modelDirectoryPath`.
//
// Made by decoding (see QUOLENOstrelJSONDecoder), copied freely, only read once made. Texts are
// held exactly as decoded, the empty text included.
//
// Thread safety: a plain value; concurrent reads are safe.
struct QUOLENOstrelPrepareRequest {
  enum class CodingKey { requestID, modelDirectoryPath, systemPrompt };
  static constexpr QUOLENOstrelCodingKeys<CodingKey, 3> kCodingKeys{
      {"requestID", "modelDirectoryPath", "systemPrompt"}};

  platform::UUID requestID;
  std::string modelDirectoryPath;
  std::string systemPrompt;

  // The record as one compact JSON object holding every key in field order: the request ID as
  // its 36-character form (upper-case digits), texts as JSON strings with '"', '\\' and every
  // control character below U+0020 escaped and all other valid UTF-8 passed through unchanged.
  // A text that is not valid UTF-8 has each byte that starts no well-formed sequence written as
  // U+FFFD, so that the output is always valid JSON. Decoding the output of a record whose texts
  // are valid UTF-8 gives an equal record.
  std::string toJSON() const;

  friend bool operator==(const QUOLENOstrelPrepareRequest&,
                         const QUOLENOstrelPrepareRequest&) = default;
};

// An enhance request: rewrite `transcript` under `systemPrompt` with the model in
// `modelDirectoryPath`. Thread safety: a plain value, like the prepare request.
struct QUOLENOstrelEnhanceRequest {
  enum class CodingKey { requestID, modelDirectoryPath, systemPrompt, transcript };
  static constexpr QUOLENOstrelCodingKeys<CodingKey, 4> kCodingKeys{
      {"requestID", "modelDirectoryPath", "systemPrompt", "transcript"}};

  platform::UUID requestID;
  std::string modelDirectoryPath;
  std::string systemPrompt;
  std::string transcript;

  // As QUOLENOstrelPrepareRequest::toJSON(), with "transcript" last.
  std::string toJSON() const;

  friend bool operator==(const QUOLENOstrelEnhanceRequest&,
                         const QUOLENOstrelEnhanceRequest&) = default;
};
