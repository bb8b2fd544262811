// The greedy and lazy parse of levels 3 to 7 over hash chains.
//
// At each position the best match among the chain's candidates is taken,
// unless (lazy matching) one of the next positions offers a match that
// saves more than the literals it leaves behind cost. The later positions
// may look at fewer candidates: a match there must beat one in hand, and
// half the depth finds nearly all that do for much less time. A match is extended
// backwards into the literals before it, where the bytes before both ends
// agree. Where nothing matches for a while, the lowest levels probe ever
// more sparsely, as level 1 does, so that incompressible data passes
// quickly.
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

}  // namespace

int64_t encodeLazy(uint8_t* dst, std::span<const uint8_t> src, const LevelParams& params) {
  ElementWriter out(dst, src);
  HashChains chains(src);
  const uint8_t* in = src.data();
  const int64_t end = chains.searchEnd();
  int64_t p = 0;
  while (p < end) {
    Match m = chains.best(p, params.depth, params.niceLen);
    if (m.length == 0) {
      const int64_t missed = p - out.literalStart();
      p += params.skipShift == 0 ? 1 : 1 + (missed >> params.skipShift);
      continue;
    }
    // A match one or two positions on must save more than the literals
    // the wait costs; the steps go on from the one taken.
    for (bool moved = true; moved && m.length < params.niceLen;) {
      moved = false;
      for (int64_t step = 1; step <= params.lazySteps && p + step < end; ++step) {
        const Match later = chains.best(p + step, params.lazyDepth, params.niceLen);
        if (savings(later) > savings(m) + literalsCost(p, out.literalStart(), step)) {
          m = later;
          p += step;
          moved = true;
          break;
        }
      }
    }
    // The match may begin before where it was found.
    while (p > out.literalStart() && p > m.offset && in[p - 1] == in[p - 1 - m.offset]) {
      --p;
      ++m.length;
    }
    out.copy(p, m.length, m.offset);
    p += m.length;
  }
  return out.finish();
}

}  // namespace quazel
