// The greedy and lazy parse of levels 3 to 7 over hash chains.
//
// At each position the best match among the chain's candidates is taken,
// unless (lazy matching) the next position offers one that saves more
// bytes than the literal it costs. Where nothing matches for a while, the
// lowest levels probe ever more sparsely, as level 1 does, so that
// incompressible data passes quickly.
#include "block/encode_levels.h"

namespace quazel {

namespace {

// Whether the match at the next position is worth a literal more: it must
// save more than the one literal byte it leaves behind.
bool betterLater(const Match& now, const Match& later) noexcept {
  return savings(later) > savings(now) + 1;
}

}  // namespace

int64_t encodeLazy(uint8_t* dst, std::span<const uint8_t> src, const LevelParams& params) {
  ElementWriter out(dst, src);
  HashChains chains(src);
  const int64_t end = chains.searchEnd();
  int64_t p = 0;
  while (p < end) {
    Match m = chains.best(p, params.depth, params.niceLen);
    if (m.length == 0) {
      const int64_t missed = p - out.literalStart();
      p += params.skipShift == 0 ? 1 : 1 + (missed >> params.skipShift);
      continue;
    }
    for (int step = 0; step < params.lazySteps && m.length < params.niceLen && p + 1 < end;
         ++step) {
      const Match later = chains.best(p + 1, params.depth, params.niceLen);
      if (!betterLater(m, later)) {
        break;
      }
      m = later;
      ++p;
    }
    out.copy(p, m.length, m.offset);
    p += m.length;
  }
  return out.finish();
}

}  // namespace quazel
