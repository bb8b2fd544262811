// The fast parse of the lowest levels above 1: level 1's single-pass
// matcher, with a window across the whole input, a larger table of 32-bit
// positions, matches extended backwards into the literals before them, and
// more positions entered after each copy.
#include <vector>

#include "block/encode_levels.h"

namespace quazel {

namespace {

// Buckets of two positions: 2^15 of them hold 65536 positions, a window's
// worth.
constexpr int maxFastTableBits = 15;

int fastTableBits(size_t n) noexcept {
  int bits = 7;
  while (bits < maxFastTableBits && (size_t{2} << bits) < n) {
    ++bits;
  }
  return bits;
}

class FastTable {
 public:
  explicit FastTable(size_t n) : bits_(fastTableBits(n)), slots_(size_t{2} << bits_, 0) {}

  [[nodiscard]] uint32_t hash(const uint8_t* p) const noexcept {
    return (load32(p) * 0x9e3779b1U) >> (32 - bits_);
  }
  // Stores `pos` under hash `h` and returns the two latest positions that
  // were there, the latest first. Positions are kept modulo 65536, which
  // keeps the table small enough for the first-level cache: read back, a
  // position names the latest one below `pos` with the same low 16 bits.
  // That may be a later position than the one stored once the input is
  // longer than 65536 bytes; the callers compare the bytes anyway, so any
  // earlier position within the window is a fair candidate.
  std::pair<int64_t, int64_t> exchange(uint32_t h, int64_t pos) noexcept {
    uint16_t* slot = &slots_[2 * size_t{h}];
    const auto back = [pos](uint16_t stored) {
      return pos - static_cast<uint16_t>(static_cast<uint16_t>(pos) - stored);
    };
    const std::pair<int64_t, int64_t> old{back(slot[0]), back(slot[1])};
    slot[1] = slot[0];
    slot[0] = static_cast<uint16_t>(pos);
    return old;
  }

 private:
  int bits_;
  std::vector<uint16_t> slots_;
};

}  // namespace

int64_t encodeFast(uint8_t* dst, std::span<const uint8_t> src, const LevelParams& params) {
  ElementWriter out(dst, src);
  const uint8_t* in = src.data();
  const auto n = static_cast<int64_t>(src.size());
  // Every probe reads 4 bytes at the next position too.
  const int64_t limit = n - 8;
  if (limit <= 1) {
    return out.finish();
  }
  FastTable table(src.size());
  // The better of the two candidates the table gave for position s.
  const auto bestAt = [&](int64_t s, std::pair<int64_t, int64_t> candidates) {
    Match m;
    const uint32_t word = load32(in + s);
    const auto [c0, c1] = candidates;
    if (c0 != s && load32(in + c0) == word) {
      m = {extendMatchInline(in, n, c0 + 4, s + 4) - s, s - c0};
    }
    // To be better, the older candidate must match at least one byte
    // further.
    if (c1 == s || load32(in + c1) != word ||
        (m.length != 0 && (s + m.length == n || in[c1 + m.length] != in[s + m.length]))) {
      return m;
    }
    const Match older{extendMatchInline(in, n, c1 + 4, s + 4) - s, s - c1};
    return savings(older) > savings(m) ? older : m;
  };

  int64_t s = 1;
  for (;;) {
    // Probe ever more sparsely while nothing matches.
    Match m;
    const int64_t searchStart = s;
    for (;;) {
      if (s > limit) {
        return out.finish();
      }
      m = bestAt(s, table.exchange(table.hash(in + s), s));
      if (m.length != 0) {
        break;
      }
      s += 1 + ((s - searchStart) >> params.skipShift);
    }
    // One position later there may be a match that saves more.
    if (s + 1 <= limit) {
      const Match later = bestAt(s + 1, table.exchange(table.hash(in + s + 1), s + 1));
      if (savings(later) > savings(m) + 1) {
        m = later;
        ++s;
      }
    }
    // The match may begin before where it was found.
    while (s > out.literalStart() && s > m.offset && in[s - 1] == in[s - 1 - m.offset]) {
      --s;
      ++m.length;
    }
    // Copies, back to back while the position after each one matches too.
    for (;;) {
      out.copy(s, m.length, m.offset);
      s += m.length;
      if (s > limit) {
        return out.finish();
      }
      table.exchange(table.hash(in + s - 2), s - 2);
      table.exchange(table.hash(in + s - 1), s - 1);
      m = bestAt(s, table.exchange(table.hash(in + s), s));
      if (m.length == 0) {
        ++s;
        break;
      }
    }
  }
}

}  // namespace quazel
