#pragma once

#include <concepts>
#include <cstddef>
#include <optional>
#include <string_view>

#include "platform/foundation/data.h"
#include "protocol/requests.h"

template <class Record>
concept QUOLENOstrelDecodableRequest = std::same_as<Record, QUOLENOstrelPrepareRequest> ||
    std::same_as<Record, QUOLENOstrelEnhanceRequest>;

// Decodes request records from JSON documents; one JSON reader with its buffers.
//
// A decoding either gives the record or nothing; why it failed is not reported. The rules:
// - The whole blob is read and validated as one JSON text (UTF-8 included) before any field is
//   looked at: malformed JSON anywhere, an empty blob, or further non-blank text after the
//   top-level value fails.
// - The top-level value must be an object. Its fields are read in field order; for each, the
//   member whose key (after unescaping) equals the key's text exactly is taken. A missing member
//   or a null value fails; "requestID" must be a string holding the 36-character form of a UUID
//   (digits in either case); each text field must be a string (nothing is converted to text).
// - Members whose keys name no field are ignored, whatever their values. When one key occurs
//   more than once, its first occurrence counts.
// - A number must be well-formed wherever it stands; its size does not matter (beyond 64-bit
//   integers and doubles too): no field is a number, and an ignored member's value is ignored.
// Limit of the reader: documents nested deeper than 1024 arrays and objects fail. Memory use is
// proportional to the blob: about 14 bytes for each byte of it (one more for a blob read by
// copy, and one more, let go of once read, for a blob with a number beyond a double's range or
// an integer beyond 64 bits), held until the decoder is destroyed; a decoder that reads a
// larger blob later grows its buffers to fit.
//
// Thread safety: one decoder is used by one thread at a time; separate decoders share nothing.
// Not copyable or movable (it owns the reader's buffers); make one for each decoding, or reuse
// one on one thread.
class QUOLENOstrelJSONDecoder {
 public:
  QUOLENOstrelJSONDecoder();
  ~QUOLENOstrelJSONDecoder();
  QUOLENOstrelJSONDecoder(const QUOLENOstrelJSONDecoder&) = delete;
  QUOLENOstrelJSONDecoder& operator=(const QUOLENOstrelJSONDecoder&) = delete;

  // Reads `data` in place: its tail padding lets the reader run without copying it.
  template <QUOLENOstrelDecodableRequest Record>
  std::optional<Record> decode(const platform::Data& data);

  // Reads `data` in place as above, and lets go of it once it is read, before the record's
  // texts are made: a large request's bytes and its record's copy of them are never held at
  // the same time.
  template <QUOLENOstrelDecodableRequest Record>
  std::optional<Record> decode(platform::Data&& data);

  // An absent blob decodes as an empty one: it fails.
  template <QUOLENOstrelDecodableRequest Record>
  std::optional<Record> decode(const std::optional<platform::Data>& data) {
    if (!data) return std::nullopt;
    return decode<Record>(*data);
  }

  // For bytes with no padding: the reader copies them into a padded buffer of its own first.
  template <QUOLENOstrelDecodableRequest Record>
  std::optional<Record> decode(std::string_view bytes);

 private:
  struct Reader;
  Reader& reader() noexcept;

  // The reader lives in place, so that making a decoder allocates nothing of its own, while its
  // type stays out of this header; the .cpp checks that it fits.
  static constexpr std::size_t kReaderSize = 128;
  alignas(std::max_align_t) std::byte readerStorage_[kReaderSize];
};
