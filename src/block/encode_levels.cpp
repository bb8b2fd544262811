// Encoding at a chosen level: the level table and the options forms of
// Encode. Level 1 is the plain Encode; the others encode the whole input
// as one sequence of elements (see encode_levels.h).
#include <algorithm>
#include <array>

#include "block/encode_levels.h"

namespace quazel {

namespace {

// Levels 2 to 9, chosen on the two benchmark corpora (doc/bench.md) so that
// each level gains ratio for the speed it gives up. Level 2 keeps two
// positions per hash; 3 and 4 take the best of 4 and 24 chain candidates
// greedily (24 so is smaller and faster than 8 with a lazy step on the
// project corpus, 0.3 % larger and faster on the second); 5 to 7 walk ever
// deeper chains and wait one position for a match that saves more (one lazy
// step gains as much as two for half the time, and more than two since the
// boundary between adjacent copies moves; the later position looks at 8, 8
// and 16 candidates, as a match there must be longer than the one in hand
// and the first few candidates find nearly all such: level 7 looking at 64
// there was 0.07 % smaller and 1.25 times slower). 3 to 7 skip ahead
// through data without matches, 7 only after 256 bytes without one, where
// it costs nothing in size. Level 7's walk leaps along the chain of a later
// byte of each match it finds (see HashChains::forEachLonger). 8 and 9
// price every choice over a binary tree, 8 with 16 candidates, searching no
// position inside a match of 16 bytes or more, 9 with 128 and 32 (the same
// parse over 32 candidates of the leaping hash chains is about 1.3 times as
// fast as level 8 but 0.7 % larger). For 8 and 9 a niceLen of 64 costs
// nothing in size when a match is longer (copies go out in 64-byte elements
// anyway), and not searching inside matches of 32 bytes or more gives up
// about 0.1 % for much time. Level 9 comes within 0.15 % of the optimal
// parse with no budget (quazel_compare's quazel-bound) on both corpora.
constexpr std::array<LevelParams, MaxEncodeLevel - MinEncodeLevel> levelTable = {{
    //  parse              depth lazy nice skip cover lazyDepth
    {Parse::fast, 1, 0, 0, 7, 0, 0},             // 2
    {Parse::lazy, 4, 0, 32, 6, 0, 0},            // 3
    {Parse::lazy, 24, 0, 32, 6, 0, 0},           // 4
    {Parse::lazy, 16, 1, 32, 6, 0, 8},           // 5
    {Parse::lazy, 48, 1, 128, 6, 0, 8},          // 6
    {Parse::lazy, 128, 1, 256, 8, 0, 16},        // 7
    {Parse::optimalTree, 16, 0, 64, 0, 16, 0},   // 8
    {Parse::optimalTree, 128, 0, 64, 0, 32, 0},  // 9
}};

void checkLevel(int level) {
  if (!IsValidEncodeLevel(level)) {
    throw Exception(ErrInvalidLevel);
  }
}

size_t checkedBound(size_t srcLen) {
  const int64_t n = MaxEncodedLen(static_cast<int64_t>(std::min<size_t>(srcLen, INT64_MAX)));
  if (n < 0) {
    throw Exception(ErrTooLarge);
  }
  return static_cast<size_t>(n);
}

// The preamble and the elements of `src` at `level` (> 1) into `dst`,
// which holds MaxEncodedLen(src.size()) bytes; returns the length.
size_t encodeAtLevel(uint8_t* dst, std::span<const uint8_t> src, int level) {
  const size_t d = static_cast<size_t>(putUvarint(dst, src.size()));
  const LevelParams& params = levelParams(level);
  int64_t n = 0;
  switch (params.parse) {
    case Parse::fast:
      n = encodeFast(dst + d, src, params);
      break;
    case Parse::lazy:
      n = encodeLazy(dst + d, src, params);
      break;
    case Parse::optimal:
    case Parse::optimalTree:
      n = encodeOptimal(dst + d, src, params);
      break;
  }
  return d + static_cast<size_t>(n);
}

}  // namespace

const LevelParams& levelParams(int level) noexcept {
  return levelTable[static_cast<size_t>(level - MinEncodeLevel - 1)];
}

Bytes Encode(std::span<uint8_t> dst, std::span<const uint8_t> src, const EncodeOptions& options) {
  checkLevel(options.level);
  if (options.level == 1) {
    return Encode(dst, src);
  }
  const size_t bound = checkedBound(src.size());
  Bytes out = dst.size() >= bound ? Bytes::View(dst) : Bytes::Allocate(bound);
  out.truncate(encodeAtLevel(out.data(), src, options.level));
  return out;
}

std::vector<uint8_t> EncodeToVector(std::span<const uint8_t> src, const EncodeOptions& options) {
  checkLevel(options.level);
  if (options.level == 1) {
    return EncodeToVector(src);
  }
  std::vector<uint8_t> out(checkedBound(src.size()));
  out.resize(encodeAtLevel(out.data(), src, options.level));
  return out;
}

std::string EncodeToString(std::string_view src, const EncodeOptions& options) {
  checkLevel(options.level);
  if (options.level == 1) {
    return EncodeToString(src);
  }
  const std::span<const uint8_t> in(reinterpret_cast<const uint8_t*>(src.data()), src.size());
  std::string out(checkedBound(in.size()), '\0');
  out.resize(encodeAtLevel(reinterpret_cast<uint8_t*>(out.data()), in, options.level));
  return out;
}

}  // namespace quazel
