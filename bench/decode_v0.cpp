// The decoder core as it stood before the dispatched fast loops (one
// table-driven loop taking offsets of at least 16 and two 16-byte moves per
// element), kept only so that quazel_compare can time the current core
// against it in the same run. Not part of the library.
#include <algorithm>
#include <cstring>

#include "block_internal.h"
#include "branchless.h"
#include "decode_v0.h"
#include "element.h"

namespace quazel_v0 {
using namespace quazel;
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

// The fast loop runs while an element may read 1 + 64 input bytes from its
// tag on (a literal of up to 60 bytes is moved in 16-byte pieces) and write
// 64 output bytes (the longest copy element).
constexpr int64_t fastInputMargin = 1 + 64;
constexpr int64_t fastOutputMargin = 64;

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

struct Cursor {
  int64_t d;  // output position
  int64_t s;  // input position
};

// What the fast loop needs to know of a tag byte. The offset comes out
// less 16 (the smallest offset the fast loop takes): a literal gets 0, so
// that the fast loop's one offset check lets it through once 16 bytes have
// been produced, and the elements left to the careful step (literals with
// length bytes, tagCopy4) get -16, which that check always rejects.
struct TagInfo {
  uint32_t offsetMask;  // the offset bits among the 32 bits after the tag
  uint16_t length;      // output length
  uint16_t literal;     // 1 for a literal
  int64_t offsetBias;   // offset bits held in the tag, less 16
};

struct TagTable {
  TagInfo info[256];
};

constexpr TagTable makeTagTable() {
  TagTable t{};
  for (uint32_t tag = 0; tag < 256; tag++) {
    TagInfo& e = t.info[tag];
    e.offsetBias = -16;
    switch (tag & 3) {
      case tagLiteral:
        e.length = static_cast<uint16_t>((tag >> 2) + 1);
        if (e.length <= 60) {
          e.offsetBias = 0;
          e.literal = 1;
        }
        break;
      case tagCopy1:
        e.length = static_cast<uint16_t>(4 + ((tag >> 2) & 7));
        e.offsetMask = 0xff;
        e.offsetBias = static_cast<int64_t>((tag >> 5) << 8) - 16;
        break;
      case tagCopy2:
        e.length = static_cast<uint16_t>((tag >> 2) + 1);
        e.offsetMask = 0xffff;
        break;
      default:
        break;
    }
  }
  return t;
}

constexpr TagTable tagTable = makeTagTable();

// The input size of the element that `tag` begins: its tag, offset bytes
// and, for a literal without length bytes, its data. This is the fast
// loop's critical path (tag, size, next tag), so it comes from the tag
// itself rather than from a table.
inline int64_t elementSize(uint32_t tag) noexcept {
  int64_t size = (tag & 3) + 1;
  const int64_t literalSize = (tag >> 2) + 2;
#if defined(__x86_64__)
  asm("test $3, %k[tag]\n\tcmovz %[lit], %[size]"
      : [size] "+r"(size)
      : [tag] "r"(tag), [lit] "r"(literalSize)
      : "cc");
  return size;
#else
  return (tag & 3) == tagLiteral ? literalSize : size;
#endif
}

// The longest input an element of the fast loop uses: a literal of 60.
constexpr int64_t fastMaxElementSize = 1 + 60;

// Decodes elements while both margins hold, and stops at the first element
// it does not take whole, leaving the cursor on its tag.
inline void decodeFast(uint8_t* out, int64_t dEnd, const uint8_t* in, int64_t sEnd,
                       Cursor& c) noexcept {
  int64_t d = c.d;
  int64_t s = c.s;
  const int64_t dLimit = dEnd - fastOutputMargin;
  const int64_t sLimit = sEnd - fastInputMargin;
  // The offset check below needs d >= 16.
  if (d < 16) {
    return;
  }
  while (d <= dLimit && s <= sLimit) {
    // So many elements fit in the margins whatever they are.
    int64_t n = std::min((dLimit - d) / fastOutputMargin, (sLimit - s) / fastMaxElementSize) + 1;
    do {
      const uint32_t tag = in[s];
      const TagInfo& info = tagTable.info[tag];
      const int64_t offsetLess16 =
          static_cast<int64_t>(load32(in + s + 1) & info.offsetMask) + info.offsetBias;
      // Offsets 16..d only: shorter ones, and offsets beyond the output so
      // far, go to the careful step, and so does every element the table
      // marks with an offset of 0 (that is, -16 here).
      if (static_cast<uint64_t>(offsetLess16) > static_cast<uint64_t>(d - 16)) {
        goto done;
      }
      const int64_t length = info.length;
      const uint8_t* const from =
          selectIf<const uint8_t*>(info.literal, in + s + 1, out + (d - 16) - offsetLess16);
      copy16(out + d, from);
      copy16(out + d + 16, from + 16);
      if (length > 32) {
        copy16(out + d + 32, from + 32);
        copy16(out + d + 48, from + 48);
      }
      s += elementSize(tag);
      d += length;
    } while (--n > 0);
  }
done:
  c.d = d;
  c.s = s;
}

}  // namespace

int decodeV0(std::span<uint8_t> dst, std::span<const uint8_t> src) noexcept {
  uint8_t* const out = dst.data();
  const uint8_t* const in = src.data();
  const auto dEnd = static_cast<int64_t>(dst.size());
  const auto sEnd = static_cast<int64_t>(src.size());
  Cursor c{0, 0};

  for (;;) {
    decodeFast(out, dEnd, in, sEnd, c);
    int64_t d = c.d;
    int64_t s = c.s;
    if (s >= sEnd) {
      return d == dEnd ? decodeOK : decodeErrCodeCorrupt;
    }

    // The careful step: one element, every rule checked.
    const Element e = readElementHeader(in, s, sEnd);
    if (e.code != decodeOK) {
      return e.code;
    }
    if (!elementFits(e, d, dEnd, sEnd)) {
      return decodeErrCodeCorrupt;
    }
    const int64_t length = e.length;
    const int64_t room = dEnd - d;
    s = e.next;
    if (e.literal) {
      if (length <= 16 && room >= 16 && sEnd - s >= 16) {
        copy16(out + d, in + s);
      } else {
        std::memcpy(out + d, in + s, static_cast<size_t>(length));
      }
      c.d = d + length;
      c.s = s + length;
      continue;
    }
    const int64_t offset = e.offset;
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
    c.d = d + length;
    c.s = s;
  }
}

}  // namespace quazel_v0
