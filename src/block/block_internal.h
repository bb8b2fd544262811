// Internal interface of the block codec: the decoder core, the preamble
// reader, the encoder core and its primitives. The checks call these
// directly; they are not part of the installed headers.
#ifndef QUAZEL_SRC_BLOCK_BLOCK_INTERNAL_H_
#define QUAZEL_SRC_BLOCK_BLOCK_INTERNAL_H_

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <vector>

#include "quazel/block.h"
#include "quazel/errors.h"

namespace quazel {

// Element kinds: the low two bits of a tag byte.
inline constexpr uint8_t tagLiteral = 0x00;
inline constexpr uint8_t tagCopy1 = 0x01;
inline constexpr uint8_t tagCopy2 = 0x02;
inline constexpr uint8_t tagCopy4 = 0x03;

// The largest piece encodeBlock handles, and the largest stream chunk.
inline constexpr int64_t maxBlockSize = 65536;
// MaxEncodedLen(maxBlockSize).
inline constexpr int64_t maxEncodedLenOfMaxBlockSize = 76490;

// The name the checks use for the public ErrUnsupportedCopy4Tag.
inline constexpr const Error& errUnsupportedCopy4Tag = ErrUnsupportedCopy4Tag;

// The decoder core's result is an ErrorCode: ok, corrupt or
// unsupportedCopy4Tag; Error::FromCode gives its error value.

struct PreambleResult {
  int64_t blockLen = 0;   // decoded length, 0..0xFFFFFFFF
  int64_t headerLen = 0;  // preamble bytes, 1..10
  Error err;
};

// Reads a varint the way the preamble reader does, without the 32-bit
// bound: returns the number of bytes read (1..10) and stores the value, or
// returns 0 for an unterminated or overflowing varint.
int readUvarint(std::span<const uint8_t> src, uint64_t& value) noexcept;

// Reads the block preamble; on an unacceptable one returns {0, 0, ErrCorrupt}.
PreambleResult decodedLen(std::span<const uint8_t> src) noexcept;

// The decoder core. `dst` is exactly the decoded length long; `src` is the
// block without its preamble. Returns ErrorCode::ok, corrupt or
// unsupportedCopy4Tag. Writes
// only inside `dst`, reads only inside `dst` and `src`.
ErrorCode decode(std::span<uint8_t> dst, std::span<const uint8_t> src) noexcept;

// Writes the varint form of `v` (shortest form) and returns its length.
int putUvarint(uint8_t* dst, uint64_t v) noexcept;

// Encodes one piece of 17..65536 bytes as elements (no preamble) into `dst`
// and returns the number of bytes written. May write up to 15 scratch bytes
// past the element it is writing; `dst` must have room for
// MaxEncodedLen-style output of the piece.
int64_t encodeBlock(uint8_t* dst, std::span<const uint8_t> src) noexcept;

// One call of extendMatch made by encodeBlock: its arguments and result.
struct ExtendMatchCall {
  int64_t i;
  int64_t j;
  int64_t want;
};

// encodeBlock, also recording every extendMatch call it makes, in order.
// The same code as encodeBlock; used to regenerate the golden table.
int64_t encodeBlockRecording(uint8_t* dst, std::span<const uint8_t> src,
                             std::vector<ExtendMatchCall>& calls);

// Writes one literal element holding all of `lit` (1..65536 bytes) and
// returns the bytes written. `dst` has room for lit.size() + 3 bytes.
int64_t emitLiteral(uint8_t* dst, std::span<const uint8_t> lit) noexcept;

// Writes the copy elements for a match of `length` (>= 4) bytes at `offset`
// (1..65535) and returns the bytes written.
int64_t emitCopy(uint8_t* dst, int64_t offset, int64_t length) noexcept;

// emitCopy for copies longer than 64 bytes: several elements.
int64_t emitLongCopy(uint8_t* dst, int64_t offset, int64_t length) noexcept;

// emitCopy's body, for encoder loops that want the one-element cases (a
// tagCopy1 for 4..11 bytes within 2047, else a tagCopy2 up to 64) inline.
[[gnu::always_inline]] inline int64_t emitCopyInline(uint8_t* dst, int64_t offset,
                                                     int64_t length) noexcept {
  if (length < 12 && offset < 2048) {
    dst[0] = static_cast<uint8_t>((offset >> 8) << 5 | (length - 4) << 2 | tagCopy1);
    dst[1] = static_cast<uint8_t>(offset);
    return 2;
  }
  if (length <= 64) {
    dst[0] = static_cast<uint8_t>((length - 1) << 2 | tagCopy2);
    dst[1] = static_cast<uint8_t>(offset);
    dst[2] = static_cast<uint8_t>(offset >> 8);
    return 3;
  }
  return emitLongCopy(dst, offset, length);
}

// Returns j plus the number of bytes from j on that equal the bytes from i
// on (stopping at the end of src). Requires 0 <= i < j <= src.size().
int64_t extendMatch(std::span<const uint8_t> src, int64_t i, int64_t j) noexcept;

// Unaligned little-endian loads and stores. memcpy of a constant size
// compiles to a single move.
inline uint32_t load32(const uint8_t* p) noexcept {
  uint32_t v;
  std::memcpy(&v, p, sizeof v);
  return v;  // x86-64 and every target we build for are little-endian
}
inline uint64_t load64(const uint8_t* p) noexcept {
  uint64_t v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

// extendMatch on the n bytes at p, inlined into the encoders' inner loops.
[[gnu::always_inline]] inline int64_t extendMatchInline(const uint8_t* p, int64_t n, int64_t i,
                                                        int64_t j) noexcept {
  for (; j + 8 <= n; i += 8, j += 8) {
    // The lowest set bit of the difference lies in the first byte that
    // differs (little-endian loads).
    const uint64_t diff = load64(p + i) ^ load64(p + j);
    if (diff != 0) {
      return j + (std::countr_zero(diff) >> 3);
    }
  }
  for (; j < n && p[i] == p[j]; i++, j++) {
  }
  return j;
}

}  // namespace quazel

#endif  // QUAZEL_SRC_BLOCK_BLOCK_INTERNAL_H_
