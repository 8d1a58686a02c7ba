#include "platform/xpc/wire.h"

#include <algorithm>
#include <array>
#include <limits>
#include <optional>

namespace platform::xpc::wire {

std::string_view describe(Failure failure) noexcept {
  switch (failure) {
    case Failure::badFrameLength:
      return "a frame's length prefix is 0 or over 64 MiB";
    case Failure::truncated:
      return "a field runs past the end of the frame";
    case Failure::trailingBytes:
      return "bytes are left over at the end of the frame";
    case Failure::unknownKind:
      return "a frame has an unknown kind";
    case Failure::unknownTag:
      return "a value has an unknown tag";
    case Failure::duplicateKey:
      return "an error names one entry key twice";
    case Failure::tooLarge:
      return "a field does not fit its length, or the frame is over 64 MiB";
  }
  return "the frame breaks the wire contract";
}

// ---------------------------------------------------------------------------------------------
// Encoding

// The bytes that `values` add to a frame's field buffer (their data payloads are not copied
// there), the count before them included.
std::size_t fieldBytes(const std::vector<Value>& values) {
  std::size_t bytes = 1;
  for (const auto& value : values) {
    bytes += 1;
    if (std::holds_alternative<Data>(value)) {
      bytes += 4;
    } else if (const auto* error = std::get_if<Error>(&value)) {
      bytes += 2 + error->domain.size() + 8 + 2;
      for (const auto& [key, text] : error->userInfo) bytes += 2 + key.size() + 4 + text.size();
    }
  }
  return bytes;
}

// Builds one frame: small fields are appended to one buffer, data payloads are moved in whole.
class FrameBuilder {
 public:
  // `fieldBytes`: the bytes of fields the frame will hold after its prefix, so that the buffer
  // is allocated once. Nothing is set aside for a frame over the limit, which fails.
  explicit FrameBuilder(std::size_t fieldBytes) {
    if (fieldBytes <= kMaxFrameLength) frame_.fields_.reserve(kFrameHeaderSize + fieldBytes);
    frame_.fields_.resize(kFrameHeaderSize);  // room for the prefix
  }

  void u8(std::uint8_t v) { frame_.fields_.push_back(std::byte{v}); }
  void u16(std::uint16_t v) { little(v, 2); }
  void u32(std::uint32_t v) { little(v, 4); }
  void u64(std::uint64_t v) { little(v, 8); }
  void bytes(std::string_view text) {
    const auto* p = reinterpret_cast<const std::byte*>(text.data());
    frame_.fields_.insert(frame_.fields_.end(), p, p + text.size());
  }

  // Appends a data payload by reference: the Data itself is moved into the frame.
  void payload(Data&& data) {
    if (data.empty()) return;
    cut();
    runs_.push_back({kPayload, frame_.payloads_.size()});
    total_ += data.size();
    frame_.payloads_.push_back(std::move(data));
  }

  bool add(Value&& value) {
    if (std::holds_alternative<std::monostate>(value)) {
      u8(static_cast<std::uint8_t>(ValueTag::absent));
      return true;
    }
    if (auto* data = std::get_if<Data>(&value)) {
      if (data->size() > kMaxFrameLength) return false;
      u8(static_cast<std::uint8_t>(ValueTag::data));
      u32(static_cast<std::uint32_t>(data->size()));
      payload(std::move(*data));
      return true;
    }
    const Error& error = std::get<Error>(value);
    constexpr std::size_t kMax16 = std::numeric_limits<std::uint16_t>::max();
    if (error.domain.size() > kMax16 || error.userInfo.size() > kMax16) return false;
    u8(static_cast<std::uint8_t>(ValueTag::error));
    u16(static_cast<std::uint16_t>(error.domain.size()));
    bytes(error.domain);
    u64(static_cast<std::uint64_t>(error.code));
    u16(static_cast<std::uint16_t>(error.userInfo.size()));
    for (const auto& [key, text] : error.userInfo) {
      if (key.size() > kMax16 || text.size() > kMaxFrameLength) return false;
      u16(static_cast<std::uint16_t>(key.size()));
      bytes(key);
      u32(static_cast<std::uint32_t>(text.size()));
      bytes(text);
      // Stop early on a huge error rather than build a huge buffer for nothing.
      if (frame_.fields_.size() > kMaxFrameLength + kFrameHeaderSize) return false;
    }
    return true;
  }

  bool addAll(std::vector<Value>&& values) {
    if (values.size() > std::numeric_limits<std::uint8_t>::max()) return false;
    u8(static_cast<std::uint8_t>(values.size()));
    for (auto& value : values)
      if (!add(std::move(value))) return false;
    return true;
  }

  Result<EncodedFrame> finish() {
    const bool payloads = !frame_.payloads_.empty();
    if (payloads) {
      cut();
    } else {
      total_ = frame_.fields_.size();  // one run, all the fields: no list of runs is kept
    }
    const std::size_t body = total_ - kFrameHeaderSize;
    if (body == 0 || body > kMaxFrameLength) return Failure::tooLarge;
    const auto length = static_cast<std::uint32_t>(body);
    for (std::size_t i = 0; i < kFrameHeaderSize; ++i)
      frame_.fields_[i] = std::byte{static_cast<std::uint8_t>(length >> (8 * i))};
    frame_.size_ = total_;
    // The field buffer no longer grows: spans into it and into the payloads are now stable.
    if (!payloads) {
      frame_.fields_segment_ = {frame_.fields_.data(), frame_.fields_.size()};
      return std::move(frame_);
    }
    frame_.segments_.reserve(runs_.size());
    for (const auto& [offset, count] : runs_) {
      if (offset == kPayload)
        frame_.segments_.push_back(frame_.payloads_[count].bytes());
      else
        frame_.segments_.push_back({frame_.fields_.data() + offset, count});
    }
    return std::move(frame_);
  }

 private:
  static constexpr std::size_t kPayload = std::numeric_limits<std::size_t>::max();

  void little(std::uint64_t v, int count) {
    std::array<std::byte, 8> out{};
    for (int i = 0; i < count; ++i) out[i] = std::byte{static_cast<std::uint8_t>(v >> (8 * i))};
    frame_.fields_.insert(frame_.fields_.end(), out.begin(), out.begin() + count);
  }
  // Closes the run of fields written since the last cut as one segment.
  void cut() {
    const std::size_t end = frame_.fields_.size();
    if (end > cutAt_) {
      runs_.push_back({cutAt_, end - cutAt_});
      total_ += end - cutAt_;
    }
    cutAt_ = end;
  }

  EncodedFrame frame_;
  // {offset, length} of a run of fields, or {kPayload, index} of a payload.
  std::vector<std::pair<std::size_t, std::size_t>> runs_;
  std::size_t cutAt_ = 0;
  std::size_t total_ = 0;  // bytes in segments so far, the prefix included
};

std::vector<std::byte> EncodedFrame::flatten() const {
  std::vector<std::byte> out;
  out.reserve(size_);
  for (auto segment : segments()) out.insert(out.end(), segment.begin(), segment.end());
  return out;
}

Result<EncodedFrame> encodeCall(std::uint64_t callID, std::string_view selector,
                                std::vector<Value> arguments) {
  if (selector.size() > std::numeric_limits<std::uint8_t>::max()) return Failure::tooLarge;
  FrameBuilder b(1 + 8 + 1 + selector.size() + fieldBytes(arguments));
  b.u8(static_cast<std::uint8_t>(BodyKind::call));
  b.u64(callID);
  b.u8(static_cast<std::uint8_t>(selector.size()));
  b.bytes(selector);
  if (!b.addAll(std::move(arguments))) return Failure::tooLarge;
  return b.finish();
}

Result<EncodedFrame> encodeReply(std::uint64_t callID, std::vector<Value> values) {
  FrameBuilder b(1 + 8 + fieldBytes(values));
  b.u8(static_cast<std::uint8_t>(BodyKind::reply));
  b.u64(callID);
  if (!b.addAll(std::move(values))) return Failure::tooLarge;
  return b.finish();
}

Result<EncodedFrame> encode(Message message) {
  if (auto* call = std::get_if<Call>(&message))
    return encodeCall(call->callID, call->selector, std::move(call->arguments));
  auto& reply = std::get<Reply>(message);
  return encodeReply(reply.callID, std::move(reply.values));
}

// ---------------------------------------------------------------------------------------------
// Decoding

namespace {

// Reads fields from the front of a body. Every read checks the bytes that remain first; after
// the first failure every read fails.
class Reader {
 public:
  explicit Reader(std::span<const std::byte> body) : rest_(body) {}
  // Reads `body` and may take its storage for the data value that ends the body.
  explicit Reader(Data& body) : rest_(body.bytes()), owner_(&body) {}

  bool failed() const noexcept { return failure_.has_value(); }
  Failure failure() const noexcept { return *failure_; }
  std::size_t remaining() const noexcept { return rest_.size(); }
  void fail(Failure f) {
    if (!failure_) failure_ = f;
    rest_ = {};
  }

  std::uint64_t little(std::size_t count) {
    auto bytes = take(count);
    std::uint64_t v = 0;
    for (std::size_t i = 0; i < bytes.size(); ++i)
      v |= std::uint64_t{static_cast<std::uint8_t>(bytes[i])} << (8 * i);
    return v;
  }
  std::uint8_t u8() { return static_cast<std::uint8_t>(little(1)); }
  std::uint16_t u16() { return static_cast<std::uint16_t>(little(2)); }
  std::uint32_t u32() { return static_cast<std::uint32_t>(little(4)); }
  std::uint64_t u64() { return little(8); }

  // `count` bytes, or an empty span and a failure when fewer remain. Nothing is allocated.
  std::span<const std::byte> take(std::size_t count) {
    if (failed()) return {};
    if (count > rest_.size()) {
      fail(Failure::truncated);
      return {};
    }
    auto head = rest_.first(count);
    rest_ = rest_.subspan(count);
    return head;
  }
  std::string text(std::size_t count) {
    auto bytes = take(count);
    return std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  }
  // A data value of `count` bytes: the body's own storage when the value is the rest of a body
  // the reader owns, else a copy.
  Data data(std::size_t count) {
    auto bytes = take(count);
    if (failed()) return {};
    if (owner_ != nullptr && rest_.empty() && !owner_->empty()) {
      const auto offset = static_cast<std::size_t>(bytes.data() - owner_->data());
      return Data::suffix(std::move(*owner_), offset);
    }
    return Data(bytes.data(), bytes.size());
  }

 private:
  std::span<const std::byte> rest_;
  Data* owner_ = nullptr;
  std::optional<Failure> failure_;
};

Value readValue(Reader& r) {
  const std::uint8_t tag = r.u8();
  if (r.failed()) return {};
  switch (static_cast<ValueTag>(tag)) {
    case ValueTag::absent:
      return {};
    case ValueTag::data: {
      const std::uint32_t length = r.u32();
      return r.data(length);  // checked against the body before Data allocates
    }
    case ValueTag::error: {
      Error error;
      error.domain = r.text(r.u16());
      error.code = static_cast<std::int64_t>(r.u64());
      const std::uint16_t entries = r.u16();
      for (std::uint16_t i = 0; i < entries && !r.failed(); ++i) {
        std::string key = r.text(r.u16());
        std::string text = r.text(r.u32());
        if (r.failed()) break;
        if (!error.userInfo.emplace(std::move(key), std::move(text)).second)
          r.fail(Failure::duplicateKey);
      }
      if (r.failed()) return {};
      return error;
    }
  }
  r.fail(Failure::unknownTag);
  return {};
}

std::vector<Value> readValues(Reader& r) {
  const std::uint8_t count = r.u8();
  std::vector<Value> values;
  // Every value takes at least its tag byte: reserve no more than the body can hold.
  values.reserve(std::min<std::size_t>(count, r.remaining()));
  for (std::uint8_t i = 0; i < count && !r.failed(); ++i) values.push_back(readValue(r));
  return values;
}

}  // namespace

std::uint32_t frameLength(std::span<const std::byte, kFrameHeaderSize> prefix) noexcept {
  std::uint32_t v = 0;
  for (std::size_t i = 0; i < kFrameHeaderSize; ++i)
    v |= std::uint32_t{static_cast<std::uint8_t>(prefix[i])} << (8 * i);
  return v;
}

namespace {

Result<Message> decodeBody(Reader& r) {
  const std::uint8_t kind = r.u8();
  if (kind != static_cast<std::uint8_t>(BodyKind::call) &&
      kind != static_cast<std::uint8_t>(BodyKind::reply))
    return Failure::unknownKind;
  const std::uint64_t callID = r.u64();
  Message message;
  if (kind == static_cast<std::uint8_t>(BodyKind::call)) {
    Call call{callID, r.text(r.u8()), {}};
    call.arguments = readValues(r);
    message = std::move(call);
  } else {
    message = Reply{callID, readValues(r)};
  }
  if (r.failed()) return r.failure();
  if (r.remaining() != 0) return Failure::trailingBytes;
  return message;
}

}  // namespace

Result<Message> decodeBody(std::span<const std::byte> body) {
  if (body.empty() || body.size() > kMaxFrameLength) return Failure::badFrameLength;
  Reader r(body);
  return decodeBody(r);
}

Result<Message> decodeOwnedBody(Data body) {
  if (body.empty() || body.size() > kMaxFrameLength) return Failure::badFrameLength;
  Reader r(body);
  return decodeBody(r);
}

Result<Message> decodeFrame(std::span<const std::byte> frame) {
  if (frame.size() < kFrameHeaderSize) return Failure::truncated;
  const std::uint32_t length = frameLength(frame.first<kFrameHeaderSize>());
  if (!validFrameLength(length)) return Failure::badFrameLength;
  const auto body = frame.subspan(kFrameHeaderSize);
  if (body.size() < length) return Failure::truncated;
  if (body.size() > length) return Failure::trailingBytes;
  return decodeBody(body);
}

bool valuesFit(std::span<const Value> values, std::span<const ValueKind> slots) noexcept {
  if (values.size() != slots.size()) return false;
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (std::holds_alternative<std::monostate>(values[i])) continue;
    const bool fits = slots[i] == ValueKind::data ? std::holds_alternative<Data>(values[i])
                                                  : std::holds_alternative<Error>(values[i]);
    if (!fits) return false;
  }
  return true;
}

}  // namespace platform::xpc::wire
