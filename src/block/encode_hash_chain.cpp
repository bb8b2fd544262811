// The greedy and lazy parse of levels 3 to 7 over hash chains.
//
// At each position the best match among the chain's candidates is taken,
// unless (lazy matching) one of the next positions offers a match that
// saves more than the literals it leaves behind cost. The later positions
// may look at fewer candidates: a match there must beat one in hand, and
// half the depth finds nearly all that do for much less time. A match is
// extended backwards into the literals before it, where the bytes before
// both ends agree; where it reaches back into the copy before it, the
// boundary between the two goes where they cost least. Where nothing
// matches for a while, the lowest levels probe ever more sparsely, as level
// 1 does, so that incompressible data passes quickly.
#include "block/encode_levels.h"

namespace quazel {

namespace {

// The bytes that `count` more literals cost at p, where the current
// literal run began at `literalStart`: the bytes themselves, a tag if no
// run is open, and a length byte more where the run's length field grows.
int64_t literalsCost(int64_t p, int64_t literalStart, int64_t count) noexcept {
  int64_t cost = count;
  for (int64_t run = p - literalStart; run < p - literalStart + count; ++run) {
    cost += literalHeaderGrowth(run);
  }
  return cost;
}

// A copy chosen: `length` bytes at `start`, `offset` back.
struct Step {
  int64_t start = 0;
  int64_t length = 0;
  int64_t offset = 0;
};

// How many bytes the copy m at p, right after `before`, should take over
// from the end of `before`: as many as it can (its bytes must agree and
// `before` keep minMatchLen), where the two copies cost least, and among
// equals the fewest. Moving the boundary never changes what the pair
// covers, only their costs, as where a copy of up to 11 bytes or a whole
// multiple of 64 costs a byte less than one a little longer.
int64_t bestBoundary(const uint8_t* in, const Step& before, int64_t p, const Match& m) noexcept {
  int64_t reach = 0;
  while (before.length - reach > minMatchLen && p - reach > m.offset &&
         in[p - reach - 1] == in[p - reach - 1 - m.offset]) {
    ++reach;
  }
  int64_t best = 0;
  int64_t bestCost = copyCost(before.length, before.offset) + copyCost(m.length, m.offset);
  for (int64_t shift = 1; shift <= reach; ++shift) {
    const int64_t cost =
        copyCost(before.length - shift, before.offset) + copyCost(m.length + shift, m.offset);
    if (cost < bestCost) {
      best = shift;
      bestCost = cost;
    }
  }
  return best;
}

// The shortest match at a later position that can save more than m of
// `length` plus a literal byte. Up to 64 a copy costs 2 or 3 bytes (a
// whole 64 costs 3), so one no longer than m saves at most one byte more
// than m: the later match must be longer. Past 64 a copy of 64 may save
// more than a longer one.
int64_t laterMinLen(int64_t length) noexcept { return length < 64 ? length + 1 : 64; }

}  // namespace

int64_t encodeLazy(uint8_t* dst, std::span<const uint8_t> src, const LevelParams& params) {
  ElementWriter out(dst, src);
  HashChains chains(src);
  const uint8_t* in = src.data();
  const int64_t end = chains.searchEnd();
  // The copy taken last waits here until the next one is known, so that
  // the boundary between two adjacent copies can move to where the pair
  // costs least.
  Step held;
  const auto literalStart = [&] {
    return held.length == 0 ? out.literalStart() : held.start + held.length;
  };
  int64_t p = 0;
  while (p < end) {
    Match m = chains.best(p, params.depth, params.niceLen);
    if (m.length == 0) {
      const int64_t missed = p - literalStart();
      p += params.skipShift == 0 ? 1 : 1 + (missed >> params.skipShift);
      continue;
    }
    // A match one or two positions on must save more than the literals
    // the wait costs; the steps go on from the one taken.
    for (bool moved = true; moved && m.length < params.niceLen;) {
      moved = false;
      for (int64_t step = 1; step <= params.lazySteps && p + step < end; ++step) {
        const Match later =
            chains.best(p + step, params.lazyDepth, params.niceLen, laterMinLen(m.length));
        if (savings(later) > savings(m) + literalsCost(p, literalStart(), step)) {
          m = later;
          p += step;
          moved = true;
          break;
        }
      }
    }
    // The match may begin before where it was found.
    while (p > literalStart() && p > m.offset && in[p - 1] == in[p - 1 - m.offset]) {
      --p;
      ++m.length;
    }
    if (held.length != 0 && p == held.start + held.length) {
      const int64_t shift = bestBoundary(in, held, p, m);
      held.length -= shift;
      p -= shift;
      m.length += shift;
    }
    if (held.length != 0) {
      out.copy(held.start, held.length, held.offset);
    }
    held = {p, m.length, m.offset};
    p += m.length;
  }
  if (held.length != 0) {
    out.copy(held.start, held.length, held.offset);
  }
  return out.finish();
}

}  // namespace quazel
