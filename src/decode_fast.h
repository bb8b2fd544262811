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
//   the next tag's position (s + 2 + (tag >> 2) after a literal, s + 1 +
//   kind after a copy) are each picked by a conditional move. The next
//   position depends only on the tag, not on the table, which keeps the
//   loop-carried chain (tag, position, next tag) as short as it can be.
// - Loading the next tag before the moves and before the branch on long
//   elements lets the chain run on while that branch is mispredicted.
#ifndef QUAZEL_SRC_DECODE_FAST_H_
#define QUAZEL_SRC_DECODE_FAST_H_

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "block_internal.h"
#include "decode_core.h"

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

// What one element leads to: its source bytes, the next tag's position and
// the next tag. One test of the kind picks the copy's or the literal's
// values by conditional moves; the kind is as good as random, and a branch
// on it would be mispredicted about every other time.
struct Step {
  const uint8_t* from;
  const uint8_t* next;
  uint64_t tag;
};

[[gnu::always_inline]] inline Step selectByKind(uint64_t kind, Step copy, Step literal) noexcept {
#if defined(__x86_64__)
  // Early-clobber outputs: each is written before the later moves read
  // their inputs, so none may share a register with an input (the caller
  // passes one value as both a copy's next position and a literal's
  // source).
  asm("test %k[kind], %k[kind]\n\t"
      "cmovnz %[cFrom], %[lFrom]\n\t"
      "cmovnz %[cNext], %[lNext]\n\t"
      "cmovnz %[cTag], %[lTag]"
      : [lFrom] "+&r"(literal.from), [lNext] "+&r"(literal.next), [lTag] "+&r"(literal.tag)
      : [kind] "r"(kind), [cFrom] "r"(copy.from), [cNext] "r"(copy.next), [cTag] "r"(copy.tag)
      : "cc");
  return literal;
#else
  return kind != 0 ? copy : literal;
#endif
}

// Loads the two candidates for the next tag, p[2 + (tag >> 2)] and
// p[1 + kind]. On x86-64 each is one load whose address adds the tag's bits
// to p; left to itself the compiler adds them first, a cycle more on the
// loop's chain.
[[gnu::always_inline]] inline void loadNextTags(const uint8_t* p, uint64_t tag, uint64_t kind,
                                                uint64_t& afterLiteral,
                                                uint64_t& afterCopy) noexcept {
#if defined(__x86_64__)
  const uint64_t x = tag >> 2;
  const uint64_t k = kind;
  // A 32-bit destination clears the upper half: the results are 64-bit.
  asm("movzbl 2(%[p],%[x]), %k[lit]\n\t"
      "movzbl 1(%[p],%[k]), %k[copy]"
      : [lit] "=&r"(afterLiteral), [copy] "=r"(afterCopy)
      : [p] "r"(p), [x] "r"(x), [k] "r"(k),
        "m"(*reinterpret_cast<const uint8_t(*)[inputMargin]>(p)));
#else
  afterLiteral = p[2 + (tag >> 2)];
  afterCopy = p[1 + kind];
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
  // The input position as a pointer, so that the next tag's address is the
  // tag's own bits added to it in the load itself.
  const uint8_t* p = in + c.s;
  const uint8_t* const pLimit = in + sLimit;
  uint64_t tag = *p;
  // One element: false, with nothing changed, if the loop does not take it.
  const auto step = [&]() __attribute__((always_inline)) {
    const Tag& t = table.tags[tag];
    // offset - m, and d - m: the element is taken when the first is at
    // most the second, as unsigned numbers.
    const int64_t ahead = static_cast<int64_t>(load32(p + 1) & t.offsetMask) + t.offsetBias;
    const int64_t reach = d + t.minusMinOffset;
    if (static_cast<uint64_t>(ahead) > static_cast<uint64_t>(reach)) {
      return false;
    }
    const uint64_t kind = tag & 3;
    // Both candidates for the next tag are loaded, and one is kept: the
    // chain from one tag to the next is then a shift, a load and a
    // conditional move.
    const uint8_t* const afterLiteral = p + 2 + (tag >> 2);
    const uint8_t* const afterCopy = p + 1 + kind;
    uint64_t tagAfterLiteral;
    uint64_t tagAfterCopy;
    loadNextTags(p, tag, kind, tagAfterLiteral, tagAfterCopy);
    // For a copy, reach - ahead is d - offset.
    // A literal's data begins where a copy's tag would end: at p + 1 + 0.
    const Step picked = selectByKind(kind, {out + (reach - ahead), afterCopy, tagAfterCopy},
                                     {afterCopy, afterLiteral, tagAfterLiteral});
    const uint8_t* const from = picked.from;
    p = picked.next;
    tag = picked.tag;
    const int64_t length = t.length;
    move32<W>(out + d, from);
    if (length > 32) {
      move32<W>(out + d + 32, from + 32);
    }
    d += length;
    return true;
  };
  do {
    // So many elements fit in the margins whatever they are.
    int64_t n =
        static_cast<int64_t>(static_cast<uint64_t>(std::min(dLimit - d, pLimit - p)) / maxStep) + 1;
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
  } while (d <= dLimit && p <= pLimit);
done:
  c.d = d;
  c.s = p - in;
}

}  // namespace fast
}  // namespace quazel

#endif  // QUAZEL_SRC_DECODE_FAST_H_
