// The optimal parse of the top levels: the cheapest sequence of elements,
// priced in output bytes, over stretches of the input.
//
// For each stretch of up to `stretchLen` positions, every position gets the
// fewest output bytes that reach it from the stretch's start: by one more
// literal byte from the position before (one byte, plus a header byte where
// a literal element starts or its length field grows), or by a copy of a
// length up to the longest match found at an earlier position (priced by
// copyCost, whose split is the one emitCopy writes). The path to the
// stretch's end is then written out. A match of at least `niceLen` bytes
// ends the stretch where it starts and is taken as found: long repeats
// cost little to take and much to price byte by byte. (The binary tree
// compares no further than niceLen, so its matches end there and the next
// stretch goes on with the rest.) Inside a match of `coverLen` bytes or
// more no position is searched.
#include <algorithm>
#include <bit>
#include <limits>
#include <vector>

#include "block/encode_levels.h"

namespace quazel {

namespace {

constexpr int64_t stretchLen = 4096;

// The copy lengths up to which every length of a match is priced.
constexpr int64_t fullPriceLen = 64;

// The cheapest way found so far to reach one position of the stretch.
struct Node {
  uint32_t price;   // output bytes from the stretch's start
  uint32_t litRun;  // literal bytes just before this position on that path
  uint32_t length;  // the copy that ends here, or 0 for a literal byte
  uint32_t offset;
};

constexpr uint32_t unreached = std::numeric_limits<uint32_t>::max();

// A binary tree of the positions in the window, per hash of their first 4
// bytes, ordered by the bytes that follow them: walking down from the
// latest position finds the longest matches with few comparisons, and the
// walk itself re-inserts the new position as the root. Every position in
// a subtree is older than the subtree's root, so a node holds its two
// children as distances back, 16 bits each, side by side: one 4-byte slot
// per position modulo 65536 (the window), which keeps the tree small
// enough to stay in cache, and a step reads both children at once. A
// distance of 0 is no child, and so is one past the window: a link to a
// position more than 65535 bytes back ends the walk, so stale slots are
// never read.
class BinaryTree {
 public:
  explicit BinaryTree(std::span<const uint8_t> src)
      : src_(src.data()),
        n_(static_cast<int64_t>(src.size())),
        hashBits_(matchTableBits(src.size())),
        head_(size_t{1} << hashBits_, none),
        children_(matchWindowSlots(src.size())),
        slotMask_(static_cast<int64_t>(matchWindowSlots(src.size())) - 1) {}

  [[nodiscard]] int64_t searchEnd() const noexcept { return n_ - minMatchLen + 1; }

  // Stores into `out` the matches at p that are each longer than the one
  // before, the nearest of each length, and returns their count. Enters
  // every position up to and including p. Requires p < searchEnd().
  int collect(int64_t p, int depth, int64_t niceLen, Match* out) noexcept {
    for (; next_ < p; ++next_) {
      walk(next_, depth, niceLen, nullptr);
    }
    next_ = p + 1;
    return walk(p, depth, niceLen, out);
  }

  static constexpr int maxCollected = HashChains::maxCollected;

 private:
  static constexpr uint32_t none = 0xffffffff;
  // Farther back than any copy reaches: where a missing child "is".
  static constexpr int64_t farBack = 2 * (maxCopyOffset + 1);
  static constexpr int smaller = 0;  // the side of the bytes that sort below
  static constexpr int larger = 1;

  // The children of one node, as distances back (0: none).
  struct Children {
    uint16_t back[2];
  };

  // Where a walk links the next node it keeps on one side: a side of an
  // earlier (newer) node.
  struct Link {
    int64_t owner;
    int side;
  };

  Children& childrenOf(int64_t pos) noexcept {
    return children_[static_cast<size_t>(pos & slotMask_)];
  }
  // The position `back` bytes before `node`; for no child (0), one so far
  // back that the walk ends there. Computed without a branch, as whether
  // a child is there is hard to predict.
  static int64_t childAt(int64_t node, uint16_t back) noexcept {
    return node - back - static_cast<int64_t>(back == 0) * farBack;
  }
  // Makes `child` (older than the link's owner) the child at the link;
  // one beyond the window is stored as none.
  void setLink(const Link& link, int64_t child) noexcept {
    const int64_t back = link.owner - child;
    childrenOf(link.owner).back[link.side] =
        back <= maxCopyOffset ? static_cast<uint16_t>(back) : 0;
  }

  // Inserts p as the root of its hash's tree, splitting the old tree into
  // the positions whose bytes sort below p's and those above; on the way,
  // records the matches found into `out` when it is not null.
  int walk(int64_t p, int depth, int64_t niceLen, Match* out) noexcept {
    const uint32_t h = (load32(src_ + p) * 0x9e3779b1U) >> (32 - hashBits_);
    int64_t cur = head_[h] == none ? p - farBack : static_cast<int64_t>(head_[h]);
    head_[h] = static_cast<uint32_t>(p);
    Link smallerLink{p, smaller};
    Link largerLink{p, larger};
    // Bytes known to agree with p's on the smaller and the larger side.
    int64_t smallerLen = 0;
    int64_t largerLen = 0;
    int64_t longest = minMatchLen - 1;
    int count = 0;
    // No match runs past the input, nor is compared past niceLen: the
    // first such match ends the walk anyway, and in a long run of one byte
    // comparing to the run's end at every position would take time
    // quadratic in its length.
    const int64_t limit = std::min(n_ - p, niceLen);
    while (p - cur <= maxCopyOffset && depth-- > 0) {
      // Both children, read before the bytes decide which one is next.
      const Children kids = childrenOf(cur);
      int64_t len = std::min(smallerLen, largerLen);
      len = extendMatchInline(src_, p + limit, cur + len, p + len) - p;
      // The nodes come ever older, so the first match of a length is the
      // nearest one.
      if (out != nullptr && len > longest && count < maxCollected) {
        longest = len;
        out[count++] = {len, p - cur};
      }
      if (len == limit) {
        // As good as it gets, or no byte left to order by: cur's subtrees
        // take its place.
        setLink(smallerLink, childAt(cur, kids.back[smaller]));
        setLink(largerLink, childAt(cur, kids.back[larger]));
        return count;
      }
      if (src_[cur + len] < src_[p + len]) {
        setLink(smallerLink, cur);
        smallerLink = {cur, larger};
        smallerLen = len;
        cur = childAt(cur, kids.back[larger]);
      } else {
        setLink(largerLink, cur);
        largerLink = {cur, smaller};
        largerLen = len;
        cur = childAt(cur, kids.back[smaller]);
      }
    }
    setLink(smallerLink, p - farBack);
    setLink(largerLink, p - farBack);
    return count;
  }

  const uint8_t* src_;
  int64_t n_;
  int hashBits_;
  std::vector<uint32_t> head_;
  std::vector<Children> children_;
  int64_t slotMask_;
  int64_t next_ = 0;
};

// Finder is HashChains or BinaryTree: collect(p, depth, niceLen, out),
// searchEnd() and maxCollected.
template <typename Finder>
class OptimalParser {
 public:
  OptimalParser(uint8_t* dst, std::span<const uint8_t> src, const LevelParams& params)
      : out_(dst, src),
        finder_(src),
        params_(params),
        n_(static_cast<int64_t>(src.size())),
        nodes_(static_cast<size_t>(stretchLen + params.niceLen + 1)) {}

  int64_t run() {
    const int64_t end = finder_.searchEnd();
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
  // Nodes are marked unreached as the stretch first gets to them: a
  // stretch that a long match ends early touches few.
  void reachUpTo(int64_t k) {
    for (; reached_ <= k; ++reached_) {
      nodes_[static_cast<size_t>(reached_)].price = unreached;
    }
  }

  // Takes the way to node k if it is cheaper; k has been reached.
  void improve(int64_t k, uint32_t price, uint32_t litRun, uint32_t length, uint32_t offset) {
    Node& node = nodes_[static_cast<size_t>(k)];
    if (price < node.price) {
      node = {price, litRun, length, offset};
    }
  }

  void relaxLiteral(int64_t i) {
    reachUpTo(i + 1);
    const Node& cur = nodes_[static_cast<size_t>(i)];
    improve(i + 1, cur.price + 1 + static_cast<uint32_t>(literalHeaderGrowth(cur.litRun)),
            cur.litRun + 1, 0, 0);
  }

  // Relaxes the copies of m from position i (reached up to i + m.length)
  // of the lengths from `shortest` to m's. The lengths cost the same in
  // runs (see copyCost), and the longest of a run gets farthest for the
  // price. Up to fullPriceLen every length is priced too, as a copy cut
  // short may end where a better one starts; past it only the longest of
  // each run is, since the bytes the others could save there are few.
  void relaxCopies(int64_t i, uint32_t base, int64_t shortest, const Match& m) {
    const auto offset = static_cast<uint32_t>(m.offset);
    for (int64_t length = shortest; length <= m.length; ++length) {
      const int64_t last = std::min(lastOfSamePrice(length, m.offset), m.length);
      const uint32_t price = base + static_cast<uint32_t>(copyCost(last, m.offset));
      for (const int64_t end = std::min(last, fullPriceLen); length < end; ++length) {
        improve(i + length, price, 0, static_cast<uint32_t>(length), offset);
      }
      length = last;
      improve(i + length, price, 0, static_cast<uint32_t>(length), offset);
    }
  }

  // After a match of `length` at i, at least coverLen long: the positions
  // inside it up to its last byte are not searched, only stepped over by
  // literals (the finder still enters them). A better match rarely starts
  // inside a long one, and searching and pricing there is most of the
  // time that repetitive data takes. Returns the position before the next
  // one to search.
  int64_t passOver(int64_t i, int64_t length, int64_t limit) {
    const int64_t next = std::min(i + length - 1, limit);
    for (++i; i < next; ++i) {
      relaxLiteral(i);
    }
    return i - 1;
  }

  // Prices the positions from p on and sets stretchEnd_ (relative to p).
  // Returns the long match that ends the stretch, if one does.
  Match priceStretch(int64_t p, int64_t end) {
    const bool lastStretch = end - p <= stretchLen;
    const int64_t limit = std::min(stretchLen, end - p);
    const int64_t reach = lastStretch ? n_ - p : limit + params_.niceLen;
    nodes_[0] = {0, static_cast<uint32_t>(p - out_.literalStart()), 0, 0};
    reached_ = 1;
    Match found[Finder::maxCollected];
    for (int64_t i = 0; i < limit; ++i) {
      const int count = finder_.collect(p + i, params_.depth, params_.niceLen, found);
      if (count > 0 && found[count - 1].length >= params_.niceLen) {
        stretchEnd_ = i;
        return found[count - 1];
      }
      relaxLiteral(i);
      if (count > 0) {
        reachUpTo(i + found[count - 1].length);
      }
      const uint32_t base = nodes_[static_cast<size_t>(i)].price;
      int64_t shortest = minMatchLen;
      for (int k = 0; k < count; ++k) {
        relaxCopies(i, base, shortest, found[k]);
        shortest = found[k].length + 1;
      }
      if (count > 0 && params_.coverLen > 0 && found[count - 1].length >= params_.coverLen) {
        i = passOver(i, found[count - 1].length, limit);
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
  Finder finder_;
  const LevelParams& params_;
  const int64_t n_;
  std::vector<Node> nodes_;
  std::vector<Step> path_;
  int64_t stretchEnd_ = 0;
  int64_t reached_ = 0;  // nodes_ below this are set for the current stretch
};

}  // namespace

int64_t encodeOptimal(uint8_t* dst, std::span<const uint8_t> src, const LevelParams& params) {
  if (params.parse == Parse::optimalTree) {
    return OptimalParser<BinaryTree>(dst, src, params).run();
  }
  return OptimalParser<HashChains>(dst, src, params).run();
}

}  // namespace quazel
