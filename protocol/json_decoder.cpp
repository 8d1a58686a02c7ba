#include "protocol/json_decoder.h"

#include <simdjson.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

struct QUOLENOstrelJSONDecoder::Reader {
  simdjson::dom::parser parser;
};

namespace {

static_assert(platform::Data::kTailPadding >= simdjson::SIMDJSON_PADDING,
              "a Data must be readable by the JSON reader in place");

using simdjson::dom::element;

// For each field of Record, the value of the first member of an object whose key is the
// field's key, if there is one. The values are held bare, with a bit for each field that has
// one, rather than as an array of std::optional, which the compiler zeroes with a block store
// whose start-up cost is a good part of the whole lookup on a small request.
template <class Record>
struct FieldMembers {
  std::array<element, Record::kCodingKeys.size()> values;
  unsigned found = 0;  // bit i: field i has a member

  // The string value of field `field`; false if the field has no member or a value of another
  // kind.
  bool text(std::size_t field, std::string_view& text) const {
    return (found & (1u << field)) != 0 &&
           values[field].get_string().get(text) == simdjson::SUCCESS;
  }
};

template <class Record>
FieldMembers<Record> fieldMembers(simdjson::dom::object object) {
  FieldMembers<Record> members;
  // end() reads the tape at each call: take it once.
  const auto end = object.end();
  for (auto it = object.begin(); it != end; ++it) {
    if (auto key = Record::kCodingKeys.key(it.key())) {
      const auto field = static_cast<std::size_t>(*key);
      if ((members.found & (1u << field)) == 0) {
        members.values[field] = it.value();
        members.found |= 1u << field;
      }
    }
  }
  return members;
}

// A record's field values, read and checked before the record is made, so that its texts are
// copied out of the reader's buffers only once the decoding is known to succeed, each straight
// into its own string, and the record is never zeroed first. The texts are the fields after
// the request ID, in field order.
template <class Record>
struct FieldValues {
  static_assert(static_cast<std::size_t>(Record::CodingKey::requestID) == 0,
                "the request ID is the first field, the texts follow it");
  platform::UUID requestID;
  std::array<std::string_view, Record::kCodingKeys.size() - 1> texts;
};

template <class Record>
bool readFields(simdjson::dom::object object, FieldValues<Record>& values) {
  const auto members = fieldMembers<Record>(object);
  // Fields in field order; the first failure ends the decoding.
  std::string_view idText;
  if (!members.text(static_cast<std::size_t>(Record::CodingKey::requestID), idText)) return false;
  const auto id = platform::UUID::parse(idText);
  if (!id) return false;
  values.requestID = *id;
  for (std::size_t i = 0; i < values.texts.size(); ++i)
    if (!members.text(i + 1, values.texts[i])) return false;
  return true;
}

template <class Record>
Record makeRecord(const FieldValues<Record>& values) {
  const auto& texts = values.texts;
  if constexpr (std::is_same_v<Record, QUOLENOstrelEnhanceRequest>) {
    return Record{values.requestID, std::string(texts[0]), std::string(texts[1]),
                  std::string(texts[2])};
  } else {
    return Record{values.requestID, std::string(texts[0]), std::string(texts[1])};
  }
}

constexpr bool isDigit(char c) {
  return c >= '0' && c <= '9';
}
constexpr bool isBlank(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

// The length of the well-formed JSON number at the start of `text`, or 0 if none starts there.
std::size_t numberLength(std::string_view text) {
  std::size_t i = 0;
  const auto digits = [&] {
    const std::size_t start = i;
    while (i < text.size() && isDigit(text[i])) ++i;
    return i - start;
  };
  if (i < text.size() && text[i] == '-') ++i;
  if (i < text.size() && text[i] == '0') {
    ++i;
  } else if (digits() == 0) {
    return 0;
  }
  if (i < text.size() && text[i] == '.') {
    ++i;
    if (digits() == 0) return 0;
  }
  if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
    ++i;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
    if (digits() == 0) return 0;
  }
  return i;
}

// A copy of `bytes` in which every well-formed number outside a string reads 0 (padded with
// blanks to its own length), or nothing if there is no number to change. Only the numbers'
// values change: every other byte, and so whether the text is well-formed JSON, stays as it
// was. A run of number characters that is not a whole token (`01`, `1e5x`) is left as written.
std::optional<simdjson::padded_string> withNumbersZeroed(std::string_view bytes) {
  simdjson::padded_string copy(bytes.data(), bytes.size());
  char* const out = copy.data();
  bool changed = false;
  bool tokenMayStart = true;  // the byte before is a blank, a structural character or none
  for (std::size_t i = 0; i < bytes.size();) {
    const char c = bytes[i];
    if (c == '"') {
      // A string, to its closing quote: an escape's backslash takes the byte after it along.
      for (++i; i < bytes.size() && bytes[i] != '"'; ++i)
        if (bytes[i] == '\\') ++i;
      ++i;
      tokenMayStart = false;
      continue;
    }
    if (tokenMayStart && (c == '-' || isDigit(c))) {
      const std::size_t length = numberLength(bytes.substr(i));
      const std::size_t end = i + length;
      if (length != 0 && (end == bytes.size() || isBlank(bytes[end]) || bytes[end] == ',' ||
                          bytes[end] == ']' || bytes[end] == '}')) {
        out[i] = '0';
        std::fill(out + i + 1, out + end, ' ');
        changed = true;
      }
      i = std::max(end, i + 1);
      tokenMayStart = false;
      continue;
    }
    tokenMayStart = isBlank(c) || c == '[' || c == '{' || c == ',' || c == ':';
    ++i;
  }
  if (!changed) return std::nullopt;
  return copy;
}

// Parses `bytes`, read in place when `padded`. A number beyond the reader's range (an integer
// beyond 64 bits, a magnitude beyond a double's) fails simdjson's parse as a malformed number
// does; such a text is read once more with its numbers zeroed. No field of a record is a
// number and members that name no field are ignored whatever their values, so no number's
// value is ever needed, while a number that is malformed stays so and still fails. The
// document refers only to the reader's own buffers afterwards, not to `bytes` or the copy.
simdjson::simdjson_result<element> parseDocument(simdjson::dom::parser& parser,
                                                 std::string_view bytes, bool padded) {
  auto parsed = padded ? parser.parse(reinterpret_cast<const std::uint8_t*>(bytes.data()),
                                      bytes.size(), /*realloc_if_needed=*/false)
                       : parser.parse(bytes.data(), bytes.size());
  if (parsed.error() != simdjson::NUMBER_ERROR) return parsed;
  const auto zeroed = withNumbersZeroed(bytes);
  if (!zeroed) return parsed;
  return parser.parse(*zeroed);
}

template <class Record>
std::optional<Record> extract(simdjson::simdjson_result<element> parsed) {
  simdjson::dom::object object;
  if (parsed.get_object().get(object) != simdjson::SUCCESS) return std::nullopt;
  FieldValues<Record> values;
  if (!readFields(object, values)) return std::nullopt;
  return makeRecord(values);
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
  return extract<Record>(parseDocument(reader().parser, data.view(), /*padded=*/true));
}

template <QUOLENOstrelDecodableRequest Record>
std::optional<Record> QUOLENOstrelJSONDecoder::decode(platform::Data&& data) {
  if (data.empty()) return std::nullopt;
  auto parsed = parseDocument(reader().parser, data.view(), /*padded=*/true);
  data = platform::Data();
  return extract<Record>(parsed);
}

template <QUOLENOstrelDecodableRequest Record>
std::optional<Record> QUOLENOstrelJSONDecoder::decode(std::string_view bytes) {
  if (bytes.empty()) return std::nullopt;
  return extract<Record>(parseDocument(reader().parser, bytes, /*padded=*/false));
}

template std::optional<QUOLENOstrelPrepareRequest> QUOLENOstrelJSONDecoder::decode(
    const platform::Data&);
template std::optional<QUOLENOstrelEnhanceRequest> QUOLENOstrelJSONDecoder::decode(
    const platform::Data&);
template std::optional<QUOLENOstrelPrepareRequest> QUOLENOstrelJSONDecoder::decode(
    platform::Data&&);
template std::optional<QUOLENOstrelEnhanceRequest> QUOLENOstrelJSONDecoder::decode(
    platform::Data&&);
template std::optional<QUOLENOstrelPrepareRequest> QUOLENOstrelJSONDecoder::decode(
    std::string_view);
template std::optional<QUOLENOstrelEnhanceRequest> QUOLENOstrelJSONDecoder::decode(
    std::string_view);
