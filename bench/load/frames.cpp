/*
 * Encodes and decodes length-prefixed frames. Writer appends little-endian fields after a reserved
 * 4-byte header, and finish() fills that header with the body length. Reader walks one body with
 * bounds checks and returns nullopt instead of reading past its end. The encoders build call
 * frames and the service's fixed reply frames. readReply and readCall parse bodies (without the
 * prefix) strictly, rejecting unknown tags, wrong counts or leftover bytes.
 */
#include "bench/load/frames.h"

namespace bench::frames {
namespace {

class Writer {
 public:
  // Reserves the length prefix so that fields are appended after it; finish() overwrites it once
  // the body size is known.
  Writer() { out_.resize(kHeaderSize); }

  void u8(std::uint8_t v) { out_.push_back(std::byte{v}); }
  void u16(std::uint16_t v) { little(v, 2); }
  void u32(std::uint32_t v) { little(v, 4); }
  void u64(std::uint64_t v) { little(v, 8); }
  void text(std::string_view s) {
    const auto* p = reinterpret_cast<const std::byte*>(s.data());
    out_.insert(out_.end(), p, p + s.size());
  }
  void bytes(std::span<const std::byte> b) { out_.insert(out_.end(), b.begin(), b.end()); }

  // The frame with its length prefix filled in; empty if the body is over the limit.
  std::vector<std::byte> finish() && {
    const std::size_t body = out_.size() - kHeaderSize;
    // An empty body fails too. As an rvalue-qualified member it consumes the writer, handing over
    // its buffer.
    if (body < 1 || body > kMaxBodyLength) return {};
    // Little-endian: a 20-byte body gives the prefix 14 00 00 00.
    for (int i = 0; i < 4; ++i) out_[i] = static_cast<std::byte>(body >> (8 * i));
    return std::move(out_);
  }

 private:
  void little(std::uint64_t v, int n) {
    for (int i = 0; i < n; ++i) out_.push_back(static_cast<std::byte>(v >> (8 * i)));
  }
  std::vector<std::byte> out_;
};

// The selector length must fit one byte; each caller rejects selectors over 255 before this.
void callHead(Writer& w, std::uint64_t callID, std::string_view selector) {
  w.u8(kKindCall);
  w.u64(callID);
  w.u8(static_cast<std::uint8_t>(selector.size()));
  w.text(selector);
}

// Writes the error layout readError expects: domain with a u16 length, u64 code, then one entry
// with a u16-length key and a u32-length text.
void inferenceError(Writer& w) {
  w.u8(kTagError);
  w.u16(static_cast<std::uint16_t>(kErrorDomain.size()));
  w.text(kErrorDomain);
  w.u64(static_cast<std::uint64_t>(kInferenceFailedCode));
  w.u16(1);
  w.u16(static_cast<std::uint16_t>(kDescriptionKey.size()));
  w.text(kDescriptionKey);
  w.u32(static_cast<std::uint32_t>(kInferenceFailedMessage.size()));
  w.text(kInferenceFailedMessage);
}

// A bounds-checked cursor over one body.
class Reader {
 public:
  explicit Reader(std::span<const std::byte> body) : p_(body.data()), end_(p_ + body.size()) {}

  // Compares the remaining distance instead of advancing the pointer, so a huge n cannot form an
  // out-of-range pointer.
  bool has(std::size_t n) const noexcept { return static_cast<std::size_t>(end_ - p_) >= n; }
  bool atEnd() const noexcept { return p_ == end_; }
  std::optional<std::uint8_t> u8() noexcept {
    if (!has(1)) return std::nullopt;
    return std::to_integer<std::uint8_t>(*p_++);
  }
  std::optional<std::uint16_t> u16() noexcept {
    if (!has(2)) return std::nullopt;
    // Low byte first, as every field in the format.
    const auto v = static_cast<std::uint16_t>(std::to_integer<unsigned>(p_[0]) |
                                              (std::to_integer<unsigned>(p_[1]) << 8));
    p_ += 2;
    return v;
  }
  std::optional<std::uint32_t> u32() noexcept {
    if (!has(4)) return std::nullopt;
    const auto v = loadU32(p_);
    p_ += 4;
    return v;
  }
  std::optional<std::uint64_t> u64() noexcept {
    if (!has(8)) return std::nullopt;
    const auto v = loadU64(p_);
    p_ += 8;
    return v;
  }
  std::optional<std::string_view> text(std::size_t n) noexcept {
    if (!has(n)) return std::nullopt;
    std::string_view s(reinterpret_cast<const char*>(p_), n);
    p_ += n;
    return s;
  }
  bool skip(std::size_t n) noexcept {
    if (!has(n)) return false;
    p_ += n;
    return true;
  }

 private:
  const std::byte* p_;
  const std::byte* end_;
};

// Skips one data value's length and bytes (after its tag).
bool skipData(Reader& r) noexcept {
  const auto length = r.u32();
  // A failed length read stops before skipping; a length beyond the body fails the skip.
  return length && r.skip(*length);
}

// Reads one error value (after its tag) and returns its code.
std::optional<std::int64_t> readError(Reader& r) noexcept {
  const auto domainLength = r.u16();
  if (!domainLength || !r.skip(*domainLength)) return std::nullopt;
  const auto code = r.u64();
  const auto entries = r.u16();
  if (!code || !entries) return std::nullopt;
  for (unsigned i = 0; i < *entries; ++i) {
    const auto keyLength = r.u16();
    if (!keyLength || !r.skip(*keyLength)) return std::nullopt;
    const auto textLength = r.u32();
    if (!textLength || !r.skip(*textLength)) return std::nullopt;
  }
  // The code is carried as an unsigned 64-bit field and reinterpreted as signed.
  return static_cast<std::int64_t>(*code);
}

}  // namespace

std::vector<std::byte> encodeDataCall(std::uint64_t callID, std::string_view selector,
                                      std::span<const std::byte> data) {
  // Checked up front because the u8 selector length and u32 data length would otherwise truncate;
  // finish() still rejects a body whose head pushes it over the limit.
  if (selector.size() > 255 || data.size() > kMaxBodyLength) return {};
  Writer w;
  callHead(w, callID, selector);
  // One argument, the data value.
  w.u8(1);
  w.u8(kTagData);
  w.u32(static_cast<std::uint32_t>(data.size()));
  w.bytes(data);
  return std::move(w).finish();
}

std::vector<std::byte> encodeCall(std::uint64_t callID, std::string_view selector) {
  if (selector.size() > 255) return {};
  Writer w;
  callHead(w, callID, selector);
  // Argument count zero, no values.
  w.u8(0);
  return std::move(w).finish();
}

std::vector<std::byte> encodeServiceReply(Method method, std::uint64_t callID) {
  Writer w;
  w.u8(kKindReply);
  w.u64(callID);
  // Each case writes its value count before the values; enhance's reply holds two.
  switch (method) {
    case Method::enhance:
      w.u8(2);
      w.u8(kTagAbsent);
      inferenceError(w);
      break;
    case Method::prepare:
      w.u8(1);
      inferenceError(w);
      break;
    case Method::shutdown:
      w.u8(0);
      break;
  }
  return std::move(w).finish();
}

std::optional<ReplySummary> readReply(std::span<const std::byte> body) noexcept {
  Reader r(body);
  const auto kind = r.u8();
  const auto callID = r.u64();
  const auto count = r.u8();
  // All three head fields are read before any is checked; a short read leaves its optional empty.
  if (!kind || *kind != kKindReply || !callID || !count) return std::nullopt;
  ReplySummary summary;
  summary.callID = *callID;
  summary.valueCount = *count;
  for (unsigned i = 0; i < *count; ++i) {
    const auto tag = r.u8();
    if (!tag) return std::nullopt;
    // An absent value has no bytes after its tag.
    if (*tag == kTagAbsent) continue;
    if (*tag == kTagData) {
      if (!skipData(r)) return std::nullopt;
      summary.hasData = true;
    } else if (*tag == kTagError) {
      const auto code = readError(r);
      if (!code) return std::nullopt;
      // Only the first error code is kept, but later errors are still parsed whole so the end
      // check stays accurate.
      if (!summary.errorCode) summary.errorCode = code;
    } else {
      return std::nullopt;
    }
  }
  // Bytes left over after the declared values make the whole reply invalid.
  if (!r.atEnd()) return std::nullopt;
  return summary;
}

std::optional<CallHead> readCall(std::span<const std::byte> body) noexcept {
  Reader r(body);
  const auto kind = r.u8();
  const auto callID = r.u64();
  const auto selectorLength = r.u8();
  if (!kind || *kind != kKindCall || !callID || !selectorLength) return std::nullopt;
  const auto selector = r.text(*selectorLength);
  const auto count = r.u8();
  if (!selector || !count) return std::nullopt;
  CallHead head;
  head.callID = *callID;
  // Prepare and enhance take one argument, shutdown none.
  unsigned expected = 1;
  if (*selector == kEnhanceSelector) {
    head.method = Method::enhance;
  } else if (*selector == kPrepareSelector) {
    head.method = Method::prepare;
  } else if (*selector == kShutdownSelector) {
    head.method = Method::shutdown;
    expected = 0;
  } else {
    return std::nullopt;
  }
  // The count must match the selector exactly; an extra or missing argument is rejected.
  if (*count != expected) return std::nullopt;
  if (expected == 1) {
    const auto tag = r.u8();
    if (!tag) return std::nullopt;
    // The data argument is only bounds-checked and skipped; an absent argument is also accepted.
    if (*tag == kTagData) {
      if (!skipData(r)) return std::nullopt;
    } else if (*tag != kTagAbsent) {
      return std::nullopt;
    }
  }
  if (!r.atEnd()) return std::nullopt;
  return head;
}

}  // namespace bench::frames
