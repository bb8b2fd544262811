// The encoders of levels 2 and above: what they share.
//
// Level 1 is encodeBlock, whose bytes are fixed. The higher levels write
// the same kinds of elements (literals with 0-, 1- or 2-byte lengths,
// tagCopy1 and tagCopy2 copies, never tagCopy4) but choose them with more
// effort. They see the whole input as one window: a copy may reach back
// across the 65536-byte pieces of level 1, as far as a 2-byte offset goes
// (65535 bytes). Their output is a pure function of the input and the
// level.
//
// The pieces here: the price of an element in output bytes, the writer of
// elements, and a hash-chain match finder.
#ifndef QUAZEL_SRC_BLOCK_ENCODE_LEVELS_H_
#define QUAZEL_SRC_BLOCK_ENCODE_LEVELS_H_

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <span>

#include "block/block_internal.h"

namespace quazel {

// How hard one level works. The fast parse keeps two positions per hash;
// the lazy parse walks `depth` chain entries and tries `lazySteps` later
// positions, `lazyDepth` entries each; the optimal parse prices every match length it finds, among
// `depth` candidates of the hash chains or of a binary tree.
enum class Parse { fast, lazy, optimal, optimalTree };

struct LevelParams {
  Parse parse;
  int depth;         // chain entries looked at per position
  int lazySteps;     // positions after a match tried for a better one (0..2)
  int64_t niceLen;   // a match at least this long is taken at once
  int skipShift;     // probe step grows by 1 per 2^skipShift missed bytes; 0: never
                     // (lazy parse only; the fast parse always skips)
  int64_t coverLen;  // the optimal parse searches no position inside a match this
                     // long; 0: searches every position
  int lazyDepth;     // chain entries looked at for a later position (lazy parse)
};

// The parameters of `level`, MinEncodeLevel < level <= MaxEncodeLevel.
const LevelParams& levelParams(int level) noexcept;

// The farthest a copy reaches: the largest 2-byte offset.
inline constexpr int64_t maxCopyOffset = 65535;
// The farthest a tagCopy1 reaches, and its longest length.
inline constexpr int64_t maxCopy1Offset = 2047;
inline constexpr int64_t maxCopy1Len = 11;
// The shortest copy any level writes.
inline constexpr int64_t minMatchLen = 4;
// The longest literal one element holds, with a 2-byte length.
inline constexpr int64_t maxLiteralElementLen = 65536;

// The bytes emitCopy writes for a copy of `length` (>= 4) at `offset`.
// emitCopy splits a long copy into 64-byte tagCopy2 elements and ends with
// one tagCopy1 where the offset and the remainder allow, which is the
// cheapest split there is: 3 bytes per 64, and for the remainder r (if
// any) 2 bytes when r < 12 and the offset is short, else 3. A remainder of
// 1..3 goes with the last 64 as 60 + (5..7), so it also costs 2 or 3.
inline int64_t copyCost(int64_t length, int64_t offset) noexcept {
  const int64_t full = 3 * (length >> 6);
  const int64_t rest = length & 63;
  if (rest == 0) {
    return full;
  }
  return full + ((rest <= maxCopy1Len && offset <= maxCopy1Offset) ? 2 : 3);
}

// The longest copy length from `length` (>= 4) on that costs what `length`
// costs at `offset` (see copyCost): the end of a short offset's 2-byte
// tail of up to 11, or else the next multiple of 64.
inline int64_t lastOfSamePrice(int64_t length, int64_t offset) noexcept {
  const int64_t rest = length & 63;
  if (rest == 0) {
    return length;
  }
  if (rest <= maxCopy1Len && offset <= maxCopy1Offset) {
    return length - rest + maxCopy1Len;
  }
  return (length | 63) + 1;
}

// The bytes a literal run of `run` bytes costs beyond its data when it
// grows by one byte: a new element's tag at each 65536, one length byte
// more past 60 and past 256.
inline int64_t literalHeaderGrowth(int64_t run) noexcept {
  const int64_t inElement = run % maxLiteralElementLen;
  return (inElement == 0 || inElement == 60 || inElement == 256) ? 1 : 0;
}

// Writes elements one after the other into a destination with room for
// MaxEncodedLen of the input. Literal bytes are gathered and go out, split
// into elements of at most 65536, when the next copy comes or at the end.
//
// Short literals and copies are written inline. A literal of up to 16
// bytes that does not end the input goes out with one 16-byte move, whose
// surplus is scratch that the next element overwrites: the output so far
// is never longer than the input so far plus its literal headers, so the
// MaxEncodedLen bound always leaves room for those 16 bytes.
class ElementWriter {
 public:
  ElementWriter(uint8_t* dst, std::span<const uint8_t> src) noexcept : dst_(dst), src_(src) {}

  // A copy of the `length` bytes at `pos`, `offset` bytes back; the bytes
  // since the last copy become literals first.
  void copy(int64_t pos, int64_t length, int64_t offset) noexcept {
    flushLiterals(pos);
    d_ += emitCopyInline(dst_ + d_, offset, length);
    literalStart_ = pos + length;
  }

  // The bytes after the last copy, as literals; returns the bytes written.
  int64_t finish() noexcept {
    flushLiterals(static_cast<int64_t>(src_.size()));
    return d_;
  }

  // Where the current literal run began.
  [[nodiscard]] int64_t literalStart() const noexcept { return literalStart_; }

 private:
  void flushLiterals(int64_t end) noexcept {
    const int64_t count = end - literalStart_;
    if (count > 0 && count <= 16 && literalStart_ + 16 <= static_cast<int64_t>(src_.size())) {
      dst_[d_] = static_cast<uint8_t>((count - 1) << 2 | tagLiteral);
      std::memcpy(dst_ + d_ + 1, src_.data() + literalStart_, 16);
      d_ += 1 + count;
      literalStart_ = end;
      return;
    }
    while (literalStart_ < end) {
      const int64_t n = std::min(end - literalStart_, maxLiteralElementLen);
      d_ += emitLiteral(dst_ + d_,
                        src_.subspan(static_cast<size_t>(literalStart_), static_cast<size_t>(n)));
      literalStart_ += n;
    }
  }

  uint8_t* dst_;
  std::span<const uint8_t> src_;
  int64_t d_ = 0;
  int64_t literalStart_ = 0;
};

// A match: `length` bytes at `offset` back. length 0 means none.
struct Match {
  int64_t length = 0;
  int64_t offset = 0;
};

// The bytes a match saves against writing its bytes as literals (without
// the literal headers): what the parsers compare matches by.
inline int64_t savings(const Match& m) noexcept {
  return m.length == 0 ? 0 : m.length - copyCost(m.length, m.offset);
}

// The hash bits of a match finder's table for an input of n bytes: a
// little over one entry per position, up to 2^16.
inline int matchTableBits(size_t n) noexcept {
  int bits = 8;
  while (bits < 16 && (size_t{1} << bits) < n) {
    ++bits;
  }
  return bits;
}

// The per-position slots of a match finder's window (positions modulo the
// result): a power of two covering the input, 256 to 65536.
inline size_t matchWindowSlots(size_t n) noexcept {
  return std::bit_ceil(std::clamp<size_t>(n, 256, 65536));
}

// Hash chains over the whole input, with a window of 65535 bytes. `head`
// holds, per hash of 4 bytes, the latest position entered plus one (0 for
// none); `chain` holds, per position modulo 65536, the distance back to
// the previous position with the same hash (0 for none or too far).
// Positions are entered in increasing order, each at most once.
class HashChains {
 public:
  explicit HashChains(std::span<const uint8_t> src)
      : src_(src.data()),
        n_(static_cast<int64_t>(src.size())),
        hashBits_(matchTableBits(src.size())),
        head_(std::make_unique<uint32_t[]>(size_t{1} << hashBits_)),
        chain_(std::make_unique<uint16_t[]>(matchWindowSlots(src.size()))),
        chainMask_(static_cast<int64_t>(matchWindowSlots(src.size())) - 1) {}

  // The last position that has 4 bytes after it, plus one: matches start
  // below this.
  [[nodiscard]] int64_t searchEnd() const noexcept { return n_ - minMatchLen + 1; }

  // Enters every position from the next one not yet entered up to `end`
  // (exclusive, and never beyond searchEnd()).
  void enterUpTo(int64_t end) noexcept {
    end = std::min(end, searchEnd());
    for (; next_ < end; ++next_) {
      enter(next_);
    }
  }

  // Calls found(length, candidate) for the earlier positions whose match
  // with p is at least `minLen` (>= minMatchLen) long and longer than
  // every one before, nearest first, among at most `depth` candidates and
  // none farther back than 65535 bytes, until found returns false. Enters
  // every position up to and including p first. Requires p < searchEnd().
  //
  // A match longer than `length` at an earlier candidate c' agrees with p
  // at every offset k below length - 3, so c' + k has the 4 bytes of p + k
  // and lies on the chain of the candidate c + k that matched there. When
  // a candidate c matches `length` bytes, the walk goes on along the chain
  // of whichever c + k leads farthest back, and all the candidates it
  // leaps over match at most `length` bytes: a long match found early
  // takes the walk past many short ones. It leaps only while many
  // candidates are left (see minLeapDepth).
  template <typename Found>
  void forEachLonger(int64_t p, int depth, int64_t minLen, Found found) noexcept {
    int64_t c = firstCandidate(p);
    if (c < 0) {
      return;
    }
    int64_t longest = minLen - 1;
    int64_t chainPos = 0;  // the chain followed is that of c + chainPos
    const uint32_t first = load32(src_ + p);
    // Following the chain of c + chainPos can lead up to chainPos bytes
    // before the input: no match starts there.
    while (depth-- > 0 && c >= 0 && p - c <= maxCopyOffset) {
      // A candidate must beat the longest so far, so its byte there must
      // match before anything else is compared.
      if ((p + longest >= n_ || src_[c + longest] == src_[p + longest]) &&
          load32(src_ + c) == first) {
        const int64_t len = extendMatchInline(src_, n_, c + 4, p + 4) - p;
        if (len > longest) {
          longest = len;
          if (!found(len, c)) {
            return;
          }
          // The chains of c + k for k < len - 3, each position entered
          // (c + k <= p): the one that goes farthest back. Only while
          // enough candidates are left to pay for the scan.
          if (depth >= minLeapDepth) {
            const int64_t last = std::min({len - minMatchLen, p - c, maxLeapScan});
            int64_t farthest = 0;
            for (int64_t k = 0; k <= last; ++k) {
              const int64_t back = chain_[static_cast<size_t>((c + k) & chainMask_)];
              if (back == 0) {
                return;  // no earlier position within reach agrees at k
              }
              if (back > farthest) {
                farthest = back;
                chainPos = k;
              }
            }
            c -= farthest;
            continue;
          }
        }
      }
      const uint16_t back = chain_[static_cast<size_t>((c + chainPos) & chainMask_)];
      if (back == 0) {
        return;
      }
      c -= back;
    }
  }

  // The longest match at p (requires p < searchEnd()) among `depth`
  // candidates, preferring the one that saves the most bytes, and among
  // equals the nearest. Stops looking once one reaches `niceLen`. Matches
  // shorter than `minLen` are not looked at: a candidate must agree with
  // p's byte at minLen - 1 before anything else is compared.
  Match best(int64_t p, int depth, int64_t niceLen, int64_t minLen = minMatchLen) noexcept {
    Match m;
    int64_t bestSavings = 0;
    forEachLonger(p, depth, minLen, [&](int64_t len, int64_t c) {
      const Match cand{len, p - c};
      if (savings(cand) > bestSavings) {
        m = cand;
        bestSavings = savings(cand);
      }
      return len < niceLen;
    });
    return m;
  }

  // Stores into `out` (room for 64) the matches at p that are each longer
  // than the one before, nearest first; returns their count.
  int collect(int64_t p, int depth, int64_t niceLen, Match* out) noexcept {
    int count = 0;
    forEachLonger(p, depth, minMatchLen, [&](int64_t len, int64_t c) {
      out[count++] = {len, p - c};
      return len < niceLen && count < maxCollected;
    });
    return count;
  }

  static constexpr int maxCollected = 64;

 private:
  // The farthest into a match the walk looks for a chain to go on along,
  // and the candidates that must be left for the look to pay: each leap
  // lands farther back, on bytes less likely in the cache. Leaping in
  // walks of 8 to 32 candidates (levels 4 to 6) made them about 15 %
  // slower for 0.1 to 0.3 % in size; level 7's walk of 128 gets smaller
  // and faster.
  static constexpr int64_t maxLeapScan = 16;
  static constexpr int minLeapDepth = 32;

  // The nearest earlier position with p's hash, or -1 for none; enters
  // every position up to and including p.
  int64_t firstCandidate(int64_t p) noexcept {
    if (p < next_) {
      // Entered already (a lazy parse looks at some positions twice): its
      // chain leads to the earlier ones.
      const uint16_t back = chain_[static_cast<size_t>(p & chainMask_)];
      return back == 0 ? -1 : p - back;
    }
    enterUpTo(p);
    const uint32_t h = hashAt(p);
    const uint32_t latest = head_[h];
    enterAt(p, h);
    next_ = p + 1;
    return latest == 0 ? -1 : static_cast<int64_t>(latest) - 1;
  }

  uint32_t hashAt(int64_t p) const noexcept {
    return (load32(src_ + p) * 0x9e3779b1U) >> (32 - hashBits_);
  }
  void enter(int64_t p) noexcept { enterAt(p, hashAt(p)); }
  void enterAt(int64_t p, uint32_t h) noexcept {
    const uint32_t prev = head_[h];
    const int64_t back = prev == 0 ? 0 : p - (static_cast<int64_t>(prev) - 1);
    chain_[static_cast<size_t>(p & chainMask_)] =
        static_cast<uint16_t>(back <= maxCopyOffset ? back : 0);
    head_[h] = static_cast<uint32_t>(p + 1);
  }

  const uint8_t* src_;
  int64_t n_;
  int hashBits_;
  std::unique_ptr<uint32_t[]> head_;
  std::unique_ptr<uint16_t[]> chain_;
  int64_t chainMask_;
  int64_t next_ = 0;
};

// The elements of all of `src` (no preamble) at a level above 1, written
// to `dst`, which has room for MaxEncodedLen(src.size()); returns the
// bytes written.
int64_t encodeFast(uint8_t* dst, std::span<const uint8_t> src, const LevelParams& params);
int64_t encodeLazy(uint8_t* dst, std::span<const uint8_t> src, const LevelParams& params);
int64_t encodeOptimal(uint8_t* dst, std::span<const uint8_t> src, const LevelParams& params);

}  // namespace quazel

#endif  // QUAZEL_SRC_BLOCK_ENCODE_LEVELS_H_
