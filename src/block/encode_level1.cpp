// The encoder core: a single-pass, hash-table driven LZ77 matcher over one
// piece of at most 65536 bytes, and the element emitters it writes through.
//
// The output bytes are fixed exactly by the rules below (table size, hash,
// skip rule, search limit, order of table updates), so that every encoder
// of the format produces the same blocks; change nothing here that could
// change a byte.
#include <bit>
#include <cstring>

#include "block/block_internal.h"
#include "block/branchless.h"

namespace quazel {

namespace {

// The primitives' bodies, inlined into the encoder core; the exported
// functions below are thin wrappers over them.
[[gnu::always_inline]] inline int64_t emitLiteralBody(uint8_t* dst, const uint8_t* lit,
                                                      int64_t length) noexcept {
  const auto n = static_cast<uint32_t>(length - 1);
  int64_t i;
  if (n < 60) {
    dst[0] = static_cast<uint8_t>(n << 2);
    i = 1;
  } else if (n < 256) {
    dst[0] = 60 << 2;
    dst[1] = static_cast<uint8_t>(n);
    i = 2;
  } else {
    dst[0] = 61 << 2;
    dst[1] = static_cast<uint8_t>(n);
    dst[2] = static_cast<uint8_t>(n >> 8);
    i = 3;
  }
  std::memcpy(dst + i, lit, static_cast<size_t>(length));
  return i + length;
}

}  // namespace

// Kept out of line: long copies are rare, and the encoders' loops inline
// only the one-element cases (emitCopyInline).
[[gnu::noinline]] int64_t emitLongCopy(uint8_t* dst, int64_t offset, int64_t length) noexcept {
  const auto lo = static_cast<uint8_t>(offset);
  const auto hi = static_cast<uint8_t>(offset >> 8);
  int64_t i = 0;
  // Pieces of 64 while at least 68 remain, so that the last piece still
  // covers at least 4 bytes; 65..67 become 60 and then 5..7.
  while (length >= 68) {
    dst[i] = 63 << 2 | tagCopy2;
    dst[i + 1] = lo;
    dst[i + 2] = hi;
    i += 3;
    length -= 64;
  }
  if (length > 64) {
    dst[i] = 59 << 2 | tagCopy2;
    dst[i + 1] = lo;
    dst[i + 2] = hi;
    i += 3;
    length -= 60;
  }
  if (length < 12 && offset < 2048) {
    dst[i] = static_cast<uint8_t>((offset >> 8) << 5 | (length - 4) << 2 | tagCopy1);
    dst[i + 1] = lo;
    return i + 2;
  }
  dst[i] = static_cast<uint8_t>((length - 1) << 2 | tagCopy2);
  dst[i + 1] = lo;
  dst[i + 2] = hi;
  return i + 3;
}

namespace {

// emitCopyInline for the encoder core, which may write scratch bytes past
// the element it writes: a copy of up to 64 bytes is one tagCopy1 or
// tagCopy2 element, chosen without a branch (the two are about equally
// common) and written with one 4-byte store, of which the last 1 or 2 bytes
// are scratch.
[[gnu::always_inline]] inline int64_t emitCopyWithScratch(uint8_t* dst, int64_t offset,
                                                          int64_t length) noexcept {
  if (length > 64) {
    return emitLongCopy(dst, offset, length);
  }
  const auto off = static_cast<uint32_t>(offset);
  const auto len = static_cast<uint32_t>(length);
  const uint32_t copy1 = (off >> 8) << 5 | (len - 4) << 2 | tagCopy1 | (off & 0xff) << 8;
  const uint32_t copy2 = (len - 1) << 2 | tagCopy2 | off << 8;
  const uint32_t short1 = (len < 12) & (off < 2048);
  const uint32_t word = selectIf(short1, copy1, copy2);
  std::memcpy(dst, &word, sizeof word);
  return 3 - static_cast<int64_t>(short1);
}

}  // namespace

int64_t emitLiteral(uint8_t* dst, std::span<const uint8_t> lit) noexcept {
  return emitLiteralBody(dst, lit.data(), static_cast<int64_t>(lit.size()));
}

int64_t emitCopy(uint8_t* dst, int64_t offset, int64_t length) noexcept {
  return emitCopyInline(dst, offset, length);
}

int64_t extendMatch(std::span<const uint8_t> src, int64_t i, int64_t j) noexcept {
  return extendMatchInline(src.data(), static_cast<int64_t>(src.size()), i, j);
}

namespace {

struct NoRecorder {
  void operator()(int64_t, int64_t, int64_t) const noexcept {}
};

// Table sizes run from 256 to 16384 entries of 16-bit positions.
constexpr int maxTableBits = 14;
constexpr int64_t maxTableSize = int64_t{1} << maxTableBits;
// No probe beyond L - inputMargin, so that the 4-, 8- and 16-byte reads of
// the search, and the 16-byte move of a short literal, stay in the piece.
constexpr int64_t inputMargin = 15;

inline uint32_t hash(uint32_t u, int shift) noexcept { return (u * 0x1e35a7bdU) >> shift; }

// FixedShift, when not 0, is the table's shift known at compile time: every
// piece of more than 8192 bytes uses the full table, so the hash of most
// positions shifts by a constant.
template <int FixedShift, typename Recorder>
int64_t encodeBlockImpl(uint8_t* dst, std::span<const uint8_t> block, Recorder record) noexcept {
  const uint8_t* src = block.data();
  const auto len = static_cast<int64_t>(block.size());

  int shift = 32 - 8;
  int64_t tableSize = 256;
  while (tableSize < maxTableSize && tableSize < len) {
    tableSize *= 2;
    shift--;
  }
  if constexpr (FixedShift > 0) {
    shift = FixedShift;
  }
  uint16_t table[maxTableSize];
  std::memset(table, 0, static_cast<size_t>(tableSize) * sizeof table[0]);

  const int64_t sLimit = len - inputMargin;
  int64_t nextEmit = 0;
  int64_t s = 1;
  uint32_t nextHash = hash(load32(src + s), shift);
  int64_t d = 0;

  for (;;) {
    // Probe ever more sparsely while nothing matches: the step grows by one
    // every 32 probes.
    int64_t skip = 32;
    int64_t nextS = s;
    int64_t candidate = 0;
    for (;;) {
      s = nextS;
      const int64_t step = skip >> 5;
      nextS = s + step;
      skip += step;
      if (nextS > sLimit) {
        goto emitRemainder;
      }
      candidate = table[nextHash];
      table[nextHash] = static_cast<uint16_t>(s);
      nextHash = hash(load32(src + nextS), shift);
      if (load32(src + s) == load32(src + candidate)) {
        break;
      }
    }

    // The bytes since the last element become one literal. Up to 16 of
    // them go out with one fixed 16-byte move; the surplus is scratch that
    // the next element overwrites.
    {
      const int64_t count = s - nextEmit;
      if (count <= 16) {
        dst[d] = static_cast<uint8_t>((count - 1) << 2);
        std::memcpy(dst + d + 1, src + nextEmit, 16);
        d += 1 + count;
      } else {
        d += emitLiteralBody(dst + d, src + nextEmit, count);
      }
    }

    // Copies, back to back while the position after each one matches too.
    for (;;) {
      const int64_t base = s;
      s = extendMatchInline(src, len, candidate + 4, s + 4);
      record(candidate + 4, base + 4, s);
      d += emitCopyWithScratch(dst + d, base - candidate, s - base);
      nextEmit = s;
      if (s >= sLimit) {
        goto emitRemainder;
      }
      // One 8-byte load gives the words at s - 1, s and s + 1. The entry for
      // s - 1 is written first, so equal hashes yield s - 1 as candidate.
      const uint64_t x = load64(src + s - 1);
      table[hash(static_cast<uint32_t>(x), shift)] = static_cast<uint16_t>(s - 1);
      const uint32_t currHash = hash(static_cast<uint32_t>(x >> 8), shift);
      candidate = table[currHash];
      table[currHash] = static_cast<uint16_t>(s);
      if (static_cast<uint32_t>(x >> 8) != load32(src + candidate)) {
        nextHash = hash(static_cast<uint32_t>(x >> 16), shift);
        s++;
        break;
      }
    }
  }

emitRemainder:
  if (nextEmit < len) {
    d += emitLiteralBody(dst + d, src + nextEmit, len - nextEmit);
  }
  return d;
}

}  // namespace

int64_t encodeBlock(uint8_t* dst, std::span<const uint8_t> src) noexcept {
  if (src.size() > maxTableSize / 2) {
    return encodeBlockImpl<32 - maxTableBits>(dst, src, NoRecorder{});
  }
  return encodeBlockImpl<0>(dst, src, NoRecorder{});
}

int64_t encodeBlockRecording(uint8_t* dst, std::span<const uint8_t> src,
                             std::vector<ExtendMatchCall>& calls) {
  return encodeBlockImpl<0>(dst, src, [&calls](int64_t i, int64_t j, int64_t got) {
    calls.push_back({i, j, got});
  });
}

}  // namespace quazel
