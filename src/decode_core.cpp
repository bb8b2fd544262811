// The decoder core: one loop over the elements of a block.
//
// Positions are kept as indices into the two buffers, so no pointer is ever
// formed outside them. Output moves are wide (16 bytes for short literals,
// 8 bytes at a time for copies) and may write a few bytes past the element
// being decoded; every such move is guarded by an explicit check of the room
// left, so nothing is ever written at or beyond the end of `dst`, and the
// bytes written past an element are rewritten by the elements that follow.
#include <cstring>

#include "block_internal.h"

namespace quazel {
namespace {

inline void copy8(uint8_t* to, const uint8_t* from) noexcept {
  // Through a register: for offsets below 8 the two ranges overlap.
  const uint64_t v = load64(from);
  std::memcpy(to, &v, sizeof v);
}

inline void copy16(uint8_t* to, const uint8_t* from) noexcept {
  uint8_t v[16];
  std::memcpy(v, from, sizeof v);
  std::memcpy(to, v, sizeof v);
}

// A copy that would leave fewer than this many bytes of room after it is
// done byte by byte; the pattern-doubling copy below writes at most 10
// bytes past the copy's end.
constexpr int64_t slowCopyMargin = 10;

// Copies `length` bytes from `offset` back, 8 bytes at a time. Requires at
// least slowCopyMargin bytes of room after the copy's end.
inline void forwardCopy(uint8_t* out, int64_t d, int64_t offset, int64_t length) noexcept {
  const int64_t from = d - offset;
  // Widen the offset to at least 8 by replicating the pattern: each pass
  // leaves a run of it at least twice as long behind d. The source stays
  // at `from`.
  while (offset < 8) {
    copy8(out + d, out + from);
    length -= offset;
    d += offset;
    offset += offset;
  }
  // Now every 8 bytes loaded were written before they are read.
  int64_t src = from;
  while (length > 0) {
    copy8(out + d, out + src);
    src += 8;
    d += 8;
    length -= 8;
  }
}

}  // namespace

int decode(std::span<uint8_t> dst, std::span<const uint8_t> src) noexcept {
  uint8_t* const out = dst.data();
  const uint8_t* const in = src.data();
  const auto dEnd = static_cast<int64_t>(dst.size());
  const auto sEnd = static_cast<int64_t>(src.size());
  int64_t d = 0;
  int64_t s = 0;

  while (s < sEnd) {
    const uint8_t tag = in[s];
    int64_t length;
    int64_t offset;
    switch (tag & 3) {
      case tagLiteral: {
        const uint32_t x = tag >> 2;
        if (x < 60) {
          length = x + 1;
          s += 1;
        } else {
          const int64_t n = x - 59;  // 1 to 4 length bytes
          s += 1 + n;
          if (s > sEnd) {
            return decodeErrCodeCorrupt;
          }
          uint64_t v = 0;  // little-endian, length - 1
          for (int64_t k = 0; k < n; k++) {
            v |= static_cast<uint64_t>(in[s - n + k]) << (8 * k);
          }
          length = static_cast<int64_t>(v) + 1;
        }
        const int64_t room = dEnd - d;
        const int64_t left = sEnd - s;
        if (length <= 16 && room >= 16 && left >= 16) {
          copy16(out + d, in + s);
        } else {
          if (length > room || length > left) {
            return decodeErrCodeCorrupt;
          }
          std::memcpy(out + d, in + s, static_cast<size_t>(length));
        }
        d += length;
        s += length;
        continue;
      }
      case tagCopy1:
        s += 2;
        if (s > sEnd) {
          return decodeErrCodeCorrupt;
        }
        offset = static_cast<int64_t>(tag & 0xe0) << 3 | in[s - 1];
        length = 4 + ((tag >> 2) & 7);
        break;
      case tagCopy2:
        s += 3;
        if (s > sEnd) {
          return decodeErrCodeCorrupt;
        }
        length = 1 + (tag >> 2);
        offset = static_cast<int64_t>(in[s - 2]) | static_cast<int64_t>(in[s - 1]) << 8;
        break;
      default:
        return decodeErrCodeUnsupportedCopy4Tag;
    }

    const int64_t room = dEnd - d;
    if (offset == 0 || offset > d || length > room) {
      return decodeErrCodeCorrupt;
    }
    if (length <= 16 && offset >= 8 && room >= 16) {
      // Two 8-byte moves; the second load follows the first store, so
      // offsets 8..15 see the bytes just written.
      copy8(out + d, out + d - offset);
      copy8(out + d + 8, out + d - offset + 8);
    } else if (length > room - slowCopyMargin) {
      for (int64_t k = 0; k < length; k++) {
        out[d + k] = out[d - offset + k];
      }
    } else {
      forwardCopy(out, d, offset, length);
    }
    d += length;
  }
  return d == dEnd ? decodeOK : decodeErrCodeCorrupt;
}

}  // namespace quazel
