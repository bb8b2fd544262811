// The decoder's fast loop, written once for every move width. Each variant
// instantiates it in a function of its own (x86/decode_avx2.cpp compiles
// its instance for AVX2), so no code built for one instruction set is
// shared with another.
//
// Per element the loop does one table look-up, one unsigned comparison,
// two conditional moves and one 32-byte move (two for elements above 32
// bytes), and loads the next tag before it moves any byte:
//
// - The comparison decides at once that the element is valid and that the
//   wide moves give exactly what a byte-by-byte copy would. A copy is taken
//   when m <= offset <= d, where d is the output so far and m =
//   min(length, W) for moves of W bytes done one after the other: then
//   every byte a move loads was written before it. The table folds m into
//   the offset's bias, so offset - m and d - m are compared unsigned.
//   Literals of up to 60 bytes pass whatever d is; longer literals and
//   tagCopy4 never pass, and go to the careful step.
// - There is no branch on the element kind, which is as good as random:
//   the source (the input after the tag, or the output `offset` back) and
//   the next tag's index from the position two bytes past the tag (tag >>
//   2 after a literal, a bit count of the tag after a copy) are each picked
//   by a conditional move. The next position depends only on the tag, not
//   on the table, which keeps the loop-carried chain (tag, index, next tag)
//   as short as it can be: one simple operation, one conditional move and
//   one load with no displacement.
// - Loading the next tag before the moves and before the branch on long
//   elements lets the chain run on while that branch is mispredicted.
#ifndef QUAZEL_SRC_BLOCK_DECODE_FAST_H_
#define QUAZEL_SRC_BLOCK_DECODE_FAST_H_

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>

#include "block/block_internal.h"
#include "block/decode_core.h"

namespace quazel {
namespace fast {

// The loop runs while an element may read 2 + 64 input bytes from its tag
// on (a literal of up to 60 bytes is moved as 64, and the next tag after a
// literal is loaded for every tag, up to 2 + 63 bytes on) and write 64
// output bytes (the longest copy element).
inline constexpr int64_t inputMargin = 2 + 64;
inline constexpr int64_t outputMargin = 64;
// The most input and output one element of the loop consumes; both are
// at most 64, so margin / 64 + 1 elements fit whatever they are.
inline constexpr int64_t maxStep = 64;

// The offset bias of an element that must always leave the loop: offset -
// m is then negative, above 2^63 as an unsigned number, and the comparison
// with d - m (below 2^32) always fails.
inline constexpr int32_t neverTaken = INT32_MIN;

// Eight bytes, so that the table is indexed by the tag in the load itself.
struct Tag {
  int32_t offsetBias;     // offset bits held in the tag, less m
  uint16_t offsetMask;    // the offset bits among the 32 bits after the tag
  uint8_t length;         // output length
  int8_t minusMinOffset;  // -m: m is min(length, W) for a copy, 0 otherwise
};
static_assert(sizeof(Tag) == 8);

struct TagTable {
  Tag tags[256];
};

constexpr TagTable makeTagTable(int64_t width) {
  TagTable t{};
  for (uint32_t tag = 0; tag < 256; tag++) {
    Tag& e = t.tags[tag];
    e.offsetBias = neverTaken;
    switch (tag & 3) {
      case tagLiteral:
        e.length = static_cast<uint8_t>((tag >> 2) + 1);
        if (e.length <= 60) {
          e.offsetBias = 0;  // offset 0, m 0: passes for any d >= 0
        }
        break;
      case tagCopy1:
        e.length = static_cast<uint8_t>(4 + ((tag >> 2) & 7));
        e.minusMinOffset = static_cast<int8_t>(-std::min<int64_t>(e.length, width));
        e.offsetMask = 0xff;
        e.offsetBias = static_cast<int32_t>((tag >> 5) << 8) + e.minusMinOffset;
        break;
      case tagCopy2:
        e.length = static_cast<uint8_t>((tag >> 2) + 1);
        e.minusMinOffset = static_cast<int8_t>(-std::min<int64_t>(e.length, width));
        e.offsetMask = 0xffff;
        e.offsetBias = e.minusMinOffset;
        break;
      default:
        break;
    }
  }
  return t;
}

template <int W>
inline constexpr TagTable tagTable = makeTagTable(W);

// W bytes held in one vector register: a plain byte array would be copied
// through the stack.
template <int W>
struct Vector;
template <>
struct Vector<16> {
  using type = uint8_t __attribute__((vector_size(16)));
};
template <>
struct Vector<32> {
  using type = uint8_t __attribute__((vector_size(32)));
};

// 32 bytes in moves of W bytes, each load after the store before it.
template <int W>
[[gnu::always_inline]] inline void move32(uint8_t* to, const uint8_t* from) noexcept {
  static_assert(32 % W == 0);
  for (int k = 0; k < 32; k += W) {
    typename Vector<W>::type v;
    std::memcpy(&v, from + k, W);
    std::memcpy(to + k, &v, W);
  }
}

// The largest index: tag >> 2 of a literal tag.
inline constexpr int64_t maxTagIndex = 63;
static_assert(2 + maxTagIndex < inputMargin, "the next tag lies inside the input margin");

// Where the next tag is, and the element's source bytes. `q` is the
// position two bytes past the tag. The next tag is at q + (tag >> 2) after a
// literal and at q + kind - 1 after a copy, which is q + countr_zero(tag)
// for the two copy kinds the loop takes (tagCopy1 ends in binary 01,
// tagCopy2 in 10). So one conditional move picks the index and one load at
// q plus that index fetches the next tag: on the loop-carried chain that
// is a shift or a bit count, a conditional move and a load without a
// displacement, which costs a cycle less than a load with one. The kind is
// as good as random, and a branch on it would be mispredicted about every
// other time, so a second conditional move picks the source: the literal's
// bytes at q - 1 or the copy's at `copyFrom`.
struct Step {
  uint64_t index;  // the next tag is at q + index
  uint64_t tag;    // the next tag
  const uint8_t* from;
};

// The plain C++ form of stepFrom, for other targets; the tests check that
// both give the same step for every tag.
[[gnu::always_inline]] inline Step stepFromPortable(const uint8_t* q, uint64_t tag,
                                                    const uint8_t* copyFrom) noexcept {
  const bool copy = (tag & 3) != 0;
  const uint64_t index = copy ? static_cast<uint64_t>(std::countr_zero(tag)) : tag >> 2;
  return {index, q[index], copy ? copyFrom : q - 1};
}

[[gnu::always_inline]] inline Step stepFrom(const uint8_t* q, uint64_t tag,
                                            const uint8_t* copyFrom) noexcept {
#if defined(__x86_64__)
  // Plain locals for the outputs: written into a struct's fields, they
  // would be stored to the stack on every element.
  uint64_t index;
  uint64_t literalIndex;
  uint64_t nextTag;
  const uint8_t* from = q - 1;
  // tzcnt runs as bsf on CPUs without it; the two agree on every tag whose
  // count is kept (a copy tag is never zero). Early-clobber outputs: each
  // is written while later instructions still read the inputs.
  asm("tzcnt %[tag], %[index]\n\t"
      "mov %[tag], %[literal]\n\t"
      "shr $2, %[literal]\n\t"
      "test $3, %b[tag]\n\t"
      "cmovz %[literal], %[index]\n\t"
      "cmovnz %[copyFrom], %[from]\n\t"
      "movzbl (%[q],%[index]), %k[next]"
      :
      [index] "=&r"(index), [literal] "=&r"(literalIndex), [next] "=r"(nextTag), [from] "+&r"(from)
      : [tag] "r"(tag), [q] "r"(q), [copyFrom] "r"(copyFrom),
        "m"(*reinterpret_cast<const uint8_t(*)[maxTagIndex + 1]>(q))
      : "cc");
  return {index, nextTag, from};
#else
  return stepFromPortable(q, tag, copyFrom);
#endif
}

template <int W>
[[gnu::always_inline]] inline void loop(uint8_t* out, int64_t dEnd, const uint8_t* in, int64_t sEnd,
                                        DecodeCursor& c) noexcept {
  int64_t d = c.d;
  const int64_t dLimit = dEnd - outputMargin;
  const int64_t sLimit = sEnd - inputMargin;
  // d >= W keeps d - m from going negative, where the unsigned comparison
  // would let any offset through.
  if (d < W || d > dLimit || c.s > sLimit) {
    return;
  }
  const TagTable& table = tagTable<W>;
  // Two bytes past the tag: the next tag's position is then q plus an index
  // with no displacement (see stepFrom).
  const uint8_t* q = in + c.s + 2;
  const uint8_t* const qLimit = in + sLimit + 2;
  uint64_t tag = q[-2];
  // One element: false, with nothing changed, if the loop does not take it.
  const auto step = [&]() __attribute__((always_inline)) {
    const Tag& t = table.tags[tag];
    // offset - m, and d - m: the element is taken when the first is at
    // most the second, as unsigned numbers.
    const int64_t ahead = static_cast<int64_t>(load32(q - 1) & t.offsetMask) + t.offsetBias;
    const int64_t reach = d + t.minusMinOffset;
    if (static_cast<uint64_t>(ahead) > static_cast<uint64_t>(reach)) {
      return false;
    }
    // For a copy, reach - ahead is d - offset. The next tag is loaded before
    // any byte moves and before the branch on long elements, so the chain
    // runs on while that branch is mispredicted.
    const Step next = stepFrom(q, tag, out + (reach - ahead));
    q += next.index + 2;
    tag = next.tag;
    const int64_t length = t.length;
    move32<W>(out + d, next.from);
    if (length > 32) {
      move32<W>(out + d + 32, next.from + 32);
    }
    d += length;
    return true;
  };
  do {
    // So many elements fit in the margins whatever they are.
    int64_t n = static_cast<int64_t>(
                    static_cast<uint64_t>(std::min<int64_t>(dLimit - d, qLimit - q)) / maxStep) +
                1;
    // Two at a time, so that the loop-carried values can alternate between
    // registers instead of being moved back at the end of each element.
    for (; n >= 2; n -= 2) {
      if (!step() || !step()) {
        goto done;
      }
    }
    if (n == 1 && !step()) {
      goto done;
    }
  } while (d <= dLimit && q <= qLimit);
done:
  c.d = d;
  c.s = q - 2 - in;
}

}  // namespace fast
}  // namespace quazel

#endif  // QUAZEL_SRC_BLOCK_DECODE_FAST_H_
