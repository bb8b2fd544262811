// Block decoding: the preamble reader and the choice of destination. The
// element loop itself is the decoder core in decode_core.cpp.
#include <bit>
#include <memory>

#include "block/block_internal.h"
#include "block/element.h"

static_assert(std::endian::native == std::endian::little,
              "the codec's wide loads assume a little-endian target");

namespace quazel {

int readUvarint(std::span<const uint8_t> src, uint64_t& value) noexcept {
  // Ten groups of 7 bits hold 70 bits; the tenth byte may only add bit 63.
  constexpr size_t maxVarintLen = 10;
  uint64_t x = 0;
  unsigned shift = 0;
  for (size_t i = 0; i < src.size() && i < maxVarintLen; i++) {
    const uint8_t b = src[i];
    if (b < 0x80) {
      if (i == maxVarintLen - 1 && b > 1) {
        return 0;
      }
      value = x | static_cast<uint64_t>(b) << shift;
      return static_cast<int>(i + 1);
    }
    x |= static_cast<uint64_t>(b & 0x7f) << shift;
    shift += 7;
  }
  return 0;
}

PreambleResult decodedLen(std::span<const uint8_t> src) noexcept {
  uint64_t v = 0;
  const int n = readUvarint(src, v);
  if (n <= 0 || v > 0xffffffff) {
    return {0, 0, ErrCorrupt};
  }
  return {static_cast<int64_t>(v), n, Error()};
}

DecodedLenResult DecodedLen(std::span<const uint8_t> src) noexcept {
  PreambleResult p = decodedLen(src);
  return {p.blockLen, std::move(p.err)};
}

namespace {

// The most output an element sequence of `n` bytes can produce: a 3-byte
// tagCopy2 element yields at most 64 bytes, and no element yields more per
// input byte.
int64_t maxDecodedLenOf(int64_t n) noexcept { return (n + 2) / 3 * 64; }

// Walks the elements as the decoder core does, applying the same rules in
// the same order, but only counts the output. Returns the core's result
// code without needing the output buffer, so a block that claims far more
// output than its input can produce is judged without allocating.
ErrorCode checkWithoutOutput(int64_t dLen, std::span<const uint8_t> src) noexcept {
  const auto sEnd = static_cast<int64_t>(src.size());
  int64_t d = 0;
  int64_t s = 0;
  while (s < sEnd) {
    const Element e = readElementHeader(src.data(), s, sEnd);
    if (e.code != ErrorCode::ok) {
      return e.code;
    }
    if (!elementFits(e, d, dLen, sEnd)) {
      return ErrorCode::corrupt;
    }
    d += e.length;
    s = e.literal ? e.next + e.length : e.next;
  }
  return d == dLen ? ErrorCode::ok : ErrorCode::corrupt;
}

}  // namespace

bool claimsMoreThanItCanProduce(std::span<const uint8_t> src) noexcept {
  const PreambleResult p = decodedLen(src);
  return !p.err && p.blockLen > maxDecodedLenOf(static_cast<int64_t>(src.size()) - p.headerLen);
}

DecodeResult Decode(std::span<uint8_t> dst, std::span<const uint8_t> src) {
  PreambleResult p = decodedLen(src);
  if (p.err) {
    return {Bytes(), std::move(p.err)};
  }
  const auto blockLen = static_cast<size_t>(p.blockLen);
  const std::span<const uint8_t> elements = src.subspan(static_cast<size_t>(p.headerLen));
  if (dst.size() < blockLen &&
      p.blockLen > maxDecodedLenOf(static_cast<int64_t>(elements.size()))) {
    // Cannot be valid; find the error a full decode would report.
    return {Bytes(), Error::FromCode(checkWithoutOutput(p.blockLen, elements))};
  }
  Bytes out = dst.size() >= blockLen ? Bytes::View(dst.first(blockLen)) : Bytes::Allocate(blockLen);
  if (const ErrorCode code = decode(out.span(), elements); code != ErrorCode::ok) {
    return {Bytes(), Error::FromCode(code)};
  }
  return {std::move(out), Error()};
}

namespace {

// Decodes into a resizable container of bytes, sized to the claim only once
// the claim is one the input could justify; left empty on error.
template <typename Container>
Error decodeInto(std::span<const uint8_t> src, Container& out) {
  out.clear();
  const DecodedLenResult n = DecodedLen(src);
  if (n.err) {
    return n.err;
  }
  if (claimsMoreThanItCanProduce(src)) {
    return Decode({}, src).err;
  }
  out.resize(static_cast<size_t>(n.len));
  DecodeResult r = Decode({reinterpret_cast<uint8_t*>(out.data()), out.size()}, src);
  if (r.err) {
    out.clear();
  }
  return r.err;
}

}  // namespace

Error DecodeToVector(std::span<const uint8_t> src, std::vector<uint8_t>& out) {
  return decodeInto(src, out);
}

Error DecodeToString(std::string_view src, std::string& out) {
  return decodeInto({reinterpret_cast<const uint8_t*>(src.data()), src.size()}, out);
}

}  // namespace quazel
