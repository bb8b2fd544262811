// The optimal parse of the top levels: the cheapest sequence of elements,
// priced in output bytes, over stretches of the input.
//
// For each stretch of up to `stretchLen` positions, every position gets the
// fewest output bytes that reach it from the stretch's start: by one more
// literal byte from the position before (one byte, plus a header byte where
// a literal element starts or its length field grows), or by a copy of any
// length up to the longest match found at an earlier position (priced by
// copyCost, whose split is the one emitCopy writes). The path to the
// stretch's end is then written out. A match of at least `niceLen` bytes
// ends the stretch where it starts and is taken whole: long repeats cost
// little to take and much to price byte by byte.
#include <limits>
#include <vector>

#include "encode_levels.h"

namespace quazel {

namespace {

constexpr int64_t stretchLen = 4096;

// The cheapest way found so far to reach one position of the stretch.
struct Node {
  uint32_t price;    // output bytes from the stretch's start
  uint32_t litRun;   // literal bytes just before this position on that path
  uint32_t length;   // the copy that ends here, or 0 for a literal byte
  uint32_t offset;
};

constexpr uint32_t unreached = std::numeric_limits<uint32_t>::max();

class OptimalParser {
 public:
  OptimalParser(uint8_t* dst, std::span<const uint8_t> src, const LevelParams& params)
      : out_(dst, src),
        chains_(src),
        params_(params),
        n_(static_cast<int64_t>(src.size())),
        nodes_(static_cast<size_t>(stretchLen + params.niceLen + 1)) {}

  int64_t run() {
    const int64_t end = chains_.searchEnd();
    int64_t p = 0;
    while (p < end) {
      const Match taken = priceStretch(p, end);
      writePath(p);
      p += stretchEnd_;
      if (taken.length != 0) {
        out_.copy(p, taken.length, taken.offset);
        p += taken.length;
      }
    }
    return out_.finish();
  }

 private:
  void relax(int64_t k, uint32_t price, uint32_t litRun, uint32_t length, uint32_t offset) {
    Node& node = nodes_[static_cast<size_t>(k)];
    if (price < node.price) {
      node = {price, litRun, length, offset};
    }
  }

  void relaxLiteral(int64_t i) {
    const Node& cur = nodes_[static_cast<size_t>(i)];
    relax(i + 1, cur.price + 1 + static_cast<uint32_t>(literalHeaderGrowth(cur.litRun)),
          cur.litRun + 1, 0, 0);
  }

  // Prices the positions from p on and sets stretchEnd_ (relative to p).
  // Returns the long match that ends the stretch, if one does.
  Match priceStretch(int64_t p, int64_t end) {
    const bool lastStretch = end - p <= stretchLen;
    const int64_t limit = std::min(stretchLen, end - p);
    const int64_t reach = lastStretch ? n_ - p : limit + params_.niceLen;
    for (int64_t k = 0; k <= reach; ++k) {
      nodes_[static_cast<size_t>(k)].price = unreached;
    }
    nodes_[0] = {0, static_cast<uint32_t>(p - out_.literalStart()), 0, 0};
    Match found[HashChains::maxCollected];
    for (int64_t i = 0; i < limit; ++i) {
      const int count = chains_.collect(p + i, params_.depth, params_.niceLen, found);
      if (count > 0 && found[count - 1].length >= params_.niceLen) {
        stretchEnd_ = i;
        return found[count - 1];
      }
      relaxLiteral(i);
      const uint32_t base = nodes_[static_cast<size_t>(i)].price;
      int64_t length = minMatchLen;
      for (int k = 0; k < count; ++k) {
        const Match& m = found[k];
        for (; length <= m.length; ++length) {
          relax(i + length, base + static_cast<uint32_t>(copyCost(length, m.offset)), 0,
                static_cast<uint32_t>(length), static_cast<uint32_t>(m.offset));
        }
      }
    }
    // The last stretch runs to the end of the input: the bytes after the
    // last position a match can start at are literals or inside a copy.
    for (int64_t i = limit; i < reach && lastStretch; ++i) {
      relaxLiteral(i);
    }
    stretchEnd_ = lastStretch ? reach : limit;
    return {};
  }

  // Writes the copies on the cheapest path to stretchEnd_; its literals go
  // out with the copies that follow them.
  void writePath(int64_t p) {
    path_.clear();
    for (int64_t k = stretchEnd_; k > 0;) {
      const Node& node = nodes_[static_cast<size_t>(k)];
      if (node.length == 0) {
        --k;
        continue;
      }
      k -= node.length;
      path_.push_back({k, node.length, node.offset});
    }
    for (auto it = path_.rbegin(); it != path_.rend(); ++it) {
      out_.copy(p + it->start, it->length, it->offset);
    }
  }

  struct Step {
    int64_t start;
    int64_t length;
    int64_t offset;
  };

  ElementWriter out_;
  HashChains chains_;
  const LevelParams& params_;
  const int64_t n_;
  std::vector<Node> nodes_;
  std::vector<Step> path_;
  int64_t stretchEnd_ = 0;
};

}  // namespace

int64_t encodeOptimal(uint8_t* dst, std::span<const uint8_t> src, const LevelParams& params) {
  return OptimalParser(dst, src, params).run();
}

}  // namespace quazel
