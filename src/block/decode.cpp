// Block decoding: the preamble reader and the choice of destination. The
// element loop itself is the decoder core in decode_core.cpp.
#include <bit>
#include <memory>

#include <algorithm>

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
// input byte. The bound on `n` keeps the product far from overflowing; a
// block that long could not claim more than 32 bits anyway.
int64_t maxDecodedLenOf(int64_t n) noexcept {
  constexpr int64_t maxClaim = 0xFFFFFFFF;
  if (n <= 0) {
    return 0;
  }
  return n >= maxClaim ? maxClaim : std::min(maxClaim, (n + 2) / 3 * 64);
}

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

int64_t MaxDecodedLen(int64_t blockLen) noexcept { return maxDecodedLenOf(blockLen - 1); }

namespace {

// The elements of a block whose preamble `p` has been read.
std::span<const uint8_t> elementsOf(std::span<const uint8_t> src, const PreambleResult& p) {
  return src.subspan(static_cast<size_t>(p.headerLen));
}

// A claim no element sequence of that length could produce: the error a
// full decode would report, found without the output.
bool impossibleClaim(const PreambleResult& p, std::span<const uint8_t> elements) noexcept {
  return p.blockLen > maxDecodedLenOf(static_cast<int64_t>(elements.size()));
}

// Decodes into a resizable container of bytes, sized to the claim only once
// the claim is one the input could justify; left empty on error. The
// preamble is read once.
template <typename Container>
Error decodeInto(std::span<const uint8_t> src, Container& out) {
  out.clear();
  PreambleResult p = decodedLen(src);
  if (p.err) {
    return std::move(p.err);
  }
  const std::span<const uint8_t> elements = elementsOf(src, p);
  if (impossibleClaim(p, elements)) {
    return Error::FromCode(checkWithoutOutput(p.blockLen, elements));
  }
  out.resize(static_cast<size_t>(p.blockLen));
  const ErrorCode code = decode({reinterpret_cast<uint8_t*>(out.data()), out.size()}, elements);
  if (code != ErrorCode::ok) {
    out.clear();
  }
  return Error::FromCode(code);
}

}  // namespace

DecodeResult Decode(std::span<uint8_t> dst, std::span<const uint8_t> src) {
  PreambleResult p = decodedLen(src);
  if (p.err) {
    return {Bytes(), std::move(p.err)};
  }
  const auto blockLen = static_cast<size_t>(p.blockLen);
  const std::span<const uint8_t> elements = elementsOf(src, p);
  if (dst.size() < blockLen && impossibleClaim(p, elements)) {
    return {Bytes(), Error::FromCode(checkWithoutOutput(p.blockLen, elements))};
  }
  Bytes out = dst.size() >= blockLen ? Bytes::View(dst.first(blockLen)) : Bytes::Allocate(blockLen);
  if (const ErrorCode code = decode(out.span(), elements); code != ErrorCode::ok) {
    return {Bytes(), Error::FromCode(code)};
  }
  return {std::move(out), Error()};
}

Error DecodeToVector(std::span<const uint8_t> src, std::vector<uint8_t>& out) {
  return decodeInto(src, out);
}

Error DecodeToString(std::string_view src, std::string& out) {
  return decodeInto({reinterpret_cast<const uint8_t*>(src.data()), src.size()}, out);
}

}  // namespace quazel
