// Block decoding: the preamble reader and the choice of destination. The
// element loop itself is the decoder core in decode_core.cpp.
#include <bit>
#include <memory>

#include "block_internal.h"

static_assert(std::endian::native == std::endian::little,
              "the codec's wide loads assume a little-endian target");

namespace quazel {

Bytes Bytes::Allocate(size_t size) {
  // The decoder and encoder write every byte they return, so the buffer
  // need not be zeroed first.
  auto owned = std::make_unique_for_overwrite<uint8_t[]>(size);
  // Read before the call below, because function arguments have no fixed order and the move may
  // empty `owned` first.
  uint8_t* data = owned.get();
  return Bytes(data, size, std::move(owned));
}

// Returns the number of bytes used, or 0 with `value` untouched if the number is cut short or
// exceeds 64 bits. For example, 0xac 0x02 gives 0x2c + (2 << 7) = 300 and returns 2.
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
  // Lengths are limited to 32 bits, so blockLen always fits the signed 64-bit positions that the
  // decoder core uses.
  if (n <= 0 || v > 0xffffffff) {
    return {0, 0, ErrCorrupt};
  }
  return {static_cast<int64_t>(v), n, Error()};
}

DecodedLenResult DecodedLen(std::span<const uint8_t> src) noexcept {
  PreambleResult p = decodedLen(src);
  return {p.blockLen, std::move(p.err)};
}

DecodeResult Decode(std::span<uint8_t> dst, std::span<const uint8_t> src) {
  PreambleResult p = decodedLen(src);
  if (p.err) {
    return {Bytes(), std::move(p.err)};
  }
  const auto blockLen = static_cast<size_t>(p.blockLen);
  // The destination is cut to exactly blockLen because decode reports corruption unless its output
  // fills the whole span. When `dst` is large enough the result is a view of it, so it must
  // outlive the result, and it may hold partial output after an error.
  Bytes out = dst.size() >= blockLen ? Bytes::View(dst.first(blockLen))
                                     : Bytes::Allocate(blockLen);
  switch (decode(out.span(), src.subspan(static_cast<size_t>(p.headerLen)))) {
    case decodeOK:
      return {std::move(out), Error()};
    case decodeErrCodeUnsupportedCopy4Tag:
      return {Bytes(), errUnsupportedCopy4Tag};
    default:
      return {Bytes(), ErrCorrupt};
  }
}

Error DecodeToVector(std::span<const uint8_t> src, std::vector<uint8_t>& out) {
  out.clear();
  const DecodedLenResult n = DecodedLen(src);
  if (n.err) {
    return n.err;
  }
  // Sized exactly, so that Decode takes its view branch and writes straight into `out`. `src` must
  // not point into `out`, which has been cleared and may be reallocated here.
  out.resize(static_cast<size_t>(n.len));
  DecodeResult r = Decode(out, src);
  if (r.err) {
    out.clear();
  }
  return r.err;
}

Error DecodeToString(std::string_view src, std::string& out) {
  out.clear();
  const std::span<const uint8_t> in(reinterpret_cast<const uint8_t*>(src.data()), src.size());
  const DecodedLenResult n = DecodedLen(in);
  if (n.err) {
    return n.err;
  }
  out.resize(static_cast<size_t>(n.len));
  DecodeResult r = Decode({reinterpret_cast<uint8_t*>(out.data()), out.size()}, in);
  // A failed decode may have written part of the block, so the caller gets an empty string
  // instead.
  if (r.err) {
    out.clear();
  }
  return r.err;
}

}  // namespace quazel
