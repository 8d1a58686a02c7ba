#include "protocol/json_decoder.h"

#include <simdjson.h>

#include <array>
#include <cstdint>
#include <new>
#include <string>
#include <type_traits>

struct QUOLENOstrelJSONDecoder::Reader {
  simdjson::dom::parser parser;
};

namespace {

static_assert(platform::Data::kTailPadding >= simdjson::SIMDJSON_PADDING,
              "a Data must be readable by the JSON reader in place");

using simdjson::dom::element;

std::optional<platform::UUID> readRequestID(element value) {
  std::string_view text;
  if (value.get_string().get(text) != simdjson::SUCCESS) return std::nullopt;
  return platform::UUID::parse(text);
}

std::optional<std::string> readText(element value) {
  std::string_view text;
  if (value.get_string().get(text) != simdjson::SUCCESS) return std::nullopt;
  return std::string(text);
}

// The members of `object` that name the fields of Record, by field; the first occurrence of a
// key counts. A field without a member is left null.
template <class Record>
auto fieldMembers(simdjson::dom::object object) {
  std::array<std::optional<element>, Record::kCodingKeys.size()> members;
  for (auto it = object.begin(); it != object.end(); ++it) {
    if (auto key = Record::kCodingKeys.key(it.key())) {
      auto& slot = members[static_cast<std::size_t>(*key)];
      if (!slot) slot = it.value();
    }
  }
  return members;
}

template <class Record>
std::optional<Record> extract(simdjson::simdjson_result<element> parsed) {
  simdjson::dom::object object;
  if (parsed.get_object().get(object) != simdjson::SUCCESS) return std::nullopt;
  const auto members = fieldMembers<Record>(object);
  using Key = typename Record::CodingKey;
  auto member = [&](Key key) { return members[static_cast<std::size_t>(key)]; };

  // Fields in field order; the first failure ends the decoding.
  Record record;
  const auto id = member(Key::requestID);
  const auto requestID = id ? readRequestID(*id) : std::nullopt;
  if (!requestID) return std::nullopt;
  record.requestID = *requestID;

  auto readInto = [&](Key key, std::string& field) {
    const auto value = member(key);
    auto text = value ? readText(*value) : std::nullopt;
    if (text) field = std::move(*text);
    return text.has_value();
  };
  if (!readInto(Key::modelDirectoryPath, record.modelDirectoryPath)) return std::nullopt;
  if (!readInto(Key::systemPrompt, record.systemPrompt)) return std::nullopt;
  if constexpr (std::is_same_v<Record, QUOLENOstrelEnhanceRequest>) {
    if (!readInto(Key::transcript, record.transcript)) return std::nullopt;
  }
  return record;
}

}  // namespace

QUOLENOstrelJSONDecoder::QUOLENOstrelJSONDecoder() {
  static_assert(sizeof(Reader) <= kReaderSize && alignof(Reader) <= alignof(std::max_align_t),
                "the JSON reader no longer fits in place; raise kReaderSize");
  new (readerStorage_) Reader();
}
QUOLENOstrelJSONDecoder::~QUOLENOstrelJSONDecoder() {
  reader().~Reader();
}

QUOLENOstrelJSONDecoder::Reader& QUOLENOstrelJSONDecoder::reader() noexcept {
  return *std::launder(reinterpret_cast<Reader*>(readerStorage_));
}

template <QUOLENOstrelDecodableRequest Record>
std::optional<Record> QUOLENOstrelJSONDecoder::decode(const platform::Data& data) {
  // An empty Data may have no storage at all; it is no JSON text either way.
  if (data.empty()) return std::nullopt;
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(data.data());
  return extract<Record>(reader().parser.parse(bytes, data.size(), /*realloc_if_needed=*/false));
}

template <QUOLENOstrelDecodableRequest Record>
std::optional<Record> QUOLENOstrelJSONDecoder::decode(std::string_view bytes) {
  if (bytes.empty()) return std::nullopt;
  return extract<Record>(reader().parser.parse(bytes.data(), bytes.size()));
}

template std::optional<QUOLENOstrelPrepareRequest> QUOLENOstrelJSONDecoder::decode(
    const platform::Data&);
template std::optional<QUOLENOstrelEnhanceRequest> QUOLENOstrelJSONDecoder::decode(
    const platform::Data&);
template std::optional<QUOLENOstrelPrepareRequest> QUOLENOstrelJSONDecoder::decode(
    std::string_view);
template std::optional<QUOLENOstrelEnhanceRequest> QUOLENOstrelJSONDecoder::decode(
    std::string_view);
