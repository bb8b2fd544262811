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
#include <algorithm>
#include <bit>
#include <limits>
#include <vector>

#include "encode_levels.h"

namespace quazel {

namespace {

constexpr int64_t stretchLen = 4096;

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
// walk itself re-inserts the new position as the root. Children live in
// two arrays indexed by position modulo 65536; a link to a position more
// than 65535 bytes back ends the walk, so stale slots are never read.
class BinaryTree {
 public:
  explicit BinaryTree(std::span<const uint8_t> src)
      : src_(src.data()),
        n_(static_cast<int64_t>(src.size())),
        hashBits_(tableBits(src.size())),
        head_(size_t{1} << hashBits_, none),
        smaller_(windowSlots(src.size())),
        larger_(windowSlots(src.size())),
        slotMask_(static_cast<int64_t>(windowSlots(src.size())) - 1) {}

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

  static int tableBits(size_t n) noexcept {
    int bits = 8;
    while (bits < 16 && (size_t{1} << bits) < n) {
      ++bits;
    }
    return bits;
  }
  static size_t windowSlots(size_t n) noexcept {
    return std::bit_ceil(std::clamp<size_t>(n, 256, 65536));
  }
  uint32_t& smallerOf(int64_t pos) noexcept {
    return smaller_[static_cast<size_t>(pos & slotMask_)];
  }
  uint32_t& largerOf(int64_t pos) noexcept { return larger_[static_cast<size_t>(pos & slotMask_)]; }

  // Inserts p as the root of its hash's tree, splitting the old tree into
  // the positions whose bytes sort below p's and those above; on the way,
  // records the matches found into `out` when it is not null.
  int walk(int64_t p, int depth, int64_t niceLen, Match* out) noexcept {
    const uint32_t h = (load32(src_ + p) * 0x9e3779b1U) >> (32 - hashBits_);
    uint32_t cur = head_[h];
    head_[h] = static_cast<uint32_t>(p);
    uint32_t* smallerLink = &smallerOf(p);
    uint32_t* largerLink = &largerOf(p);
    // Bytes known to agree with p's on the smaller and the larger side.
    int64_t smallerLen = 0;
    int64_t largerLen = 0;
    int64_t longest = minMatchLen - 1;
    int count = 0;
    const int64_t limit = n_ - p;  // no match runs past the input
    while (cur != none && p - cur <= maxCopyOffset && depth-- > 0) {
      const int64_t c = cur;
      int64_t len = std::min(smallerLen, largerLen);
      len = extendMatchInline(src_, n_, c + len, p + len) - p;
      if (out != nullptr) {
        if (len > longest && count < maxCollected) {
          longest = len;
          out[count++] = {len, p - c};
        } else if (len == longest && count > 0 && p - c < out[count - 1].offset) {
          out[count - 1].offset = p - c;
        }
      }
      if (len >= niceLen || len == limit) {
        // As good as it gets, or no byte left to order by: c's subtrees
        // take its place.
        *smallerLink = smallerOf(c);
        *largerLink = largerOf(c);
        return count;
      }
      if (src_[c + len] < src_[p + len]) {
        *smallerLink = cur;
        smallerLink = &largerOf(c);
        cur = *smallerLink;
        smallerLen = len;
      } else {
        *largerLink = cur;
        largerLink = &smallerOf(c);
        cur = *largerLink;
        largerLen = len;
      }
    }
    *smallerLink = none;
    *largerLink = none;
    return count;
  }

  const uint8_t* src_;
  int64_t n_;
  int hashBits_;
  std::vector<uint32_t> head_;
  std::vector<uint32_t> smaller_;
  std::vector<uint32_t> larger_;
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
  void relax(int64_t k, uint32_t price, uint32_t litRun, uint32_t length, uint32_t offset) {
    // Nodes are marked unreached as the stretch first gets to them: a
    // stretch that a long match ends early touches few.
    for (; reached_ <= k; ++reached_) {
      nodes_[static_cast<size_t>(reached_)].price = unreached;
    }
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
