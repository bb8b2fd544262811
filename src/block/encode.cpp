// Block encoding: the worst-case bound, the preamble and the splitting of
// the input into independent pieces for the encoder core.
#include <algorithm>

#include "block/block_internal.h"

namespace quazel {

namespace {
// Pieces shorter than this go out as one literal: the encoder core needs
// room for its 15-byte search margin and a first probe.
constexpr size_t minNonLiteralBlockSize = 1 + 1 + 15;
}  // namespace

int64_t MaxEncodedLen(int64_t srcLen) noexcept {
  const auto n = static_cast<uint64_t>(srcLen);
  if (n > 0xffffffff) {
    return -1;
  }
  // Incompressible input costs one 3-byte literal header per 65536 bytes;
  // the n / 6 + 32 leaves ample room for headers, the preamble and the
  // encoder core's scratch writes past its last element.
  const uint64_t m = 32 + n + n / 6;
  if (m > 0xffffffff) {
    return -1;
  }
  return static_cast<int64_t>(m);
}

int putUvarint(uint8_t* dst, uint64_t v) noexcept {
  int i = 0;
  while (v >= 0x80) {
    dst[i++] = static_cast<uint8_t>(v) | 0x80;
    v >>= 7;
  }
  dst[i++] = static_cast<uint8_t>(v);
  return i;
}

namespace {

// Encodes `src` into `dst`, which holds at least MaxEncodedLen(src.size())
// bytes, and returns the encoded length.
size_t encodeInto(uint8_t* dst, std::span<const uint8_t> src) noexcept {
  size_t d = static_cast<size_t>(putUvarint(dst, src.size()));
  while (!src.empty()) {
    const auto piece = src.first(std::min(src.size(), static_cast<size_t>(maxBlockSize)));
    src = src.subspan(piece.size());
    if (piece.size() < minNonLiteralBlockSize) {
      d += static_cast<size_t>(emitLiteral(dst + d, piece));
    } else {
      d += static_cast<size_t>(encodeBlock(dst + d, piece));
    }
  }
  return d;
}

size_t checkedMaxEncodedLen(size_t srcLen) {
  const int64_t n = MaxEncodedLen(static_cast<int64_t>(std::min<size_t>(srcLen, INT64_MAX)));
  if (n < 0) {
    throw Exception(ErrTooLarge);
  }
  return static_cast<size_t>(n);
}

}  // namespace

Bytes Encode(std::span<uint8_t> dst, std::span<const uint8_t> src) {
  const size_t n = checkedMaxEncodedLen(src.size());
  Bytes out = dst.size() >= n ? Bytes::View(dst) : Bytes::Allocate(n);
  out.truncate(encodeInto(out.data(), src));
  return out;
}

std::vector<uint8_t> EncodeToVector(std::span<const uint8_t> src) {
  std::vector<uint8_t> out(checkedMaxEncodedLen(src.size()));
  out.resize(encodeInto(out.data(), src));
  return out;
}

std::string EncodeToString(std::string_view src) {
  const std::span<const uint8_t> in(reinterpret_cast<const uint8_t*>(src.data()), src.size());
  std::string out(checkedMaxEncodedLen(in.size()), '\0');
  out.resize(encodeInto(reinterpret_cast<uint8_t*>(out.data()), in));
  return out;
}

}  // namespace quazel
