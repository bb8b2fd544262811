// Encoding at a chosen level: the level table and the options forms of
// Encode. Level 1 is the plain Encode; the others encode the whole input
// as one sequence of elements (see encode_levels.h).
#include <algorithm>
#include <array>

#include "block/encode_levels.h"

namespace quazel {

namespace {

// Levels 2 to 9, chosen on the benchmark corpus so that each level gains
// ratio for the speed it gives up. Level 2 keeps two positions per hash;
// 3 to 6 take the best of ever more chain candidates greedily (deeper
// chains gain more than lazy matching for the same time), still skipping
// ahead through data without matches at 3 and 4; 7 adds two lazy steps; 8
// and 9 price every choice, over hash chains and over a binary tree. For
// 8 and 9 a niceLen of 64 costs nothing in size when a match is longer
// (copies go out in 64-byte elements anyway), and not searching inside
// matches of 32 bytes or more gives up about 0.1 % for much time.
constexpr std::array<LevelParams, MaxEncodeLevel - MinEncodeLevel> levelTable = {{
    //  parse              depth lazy nice skip cover
    {Parse::fast, 1, 0, 0, 7, 0},             // 2
    {Parse::lazy, 4, 0, 32, 6, 0},            // 3
    {Parse::lazy, 8, 0, 32, 6, 0},            // 4
    {Parse::lazy, 16, 0, 64, 0, 0},           // 5
    {Parse::lazy, 32, 0, 128, 0, 0},          // 6
    {Parse::lazy, 64, 2, 256, 0, 0},          // 7
    {Parse::optimal, 16, 0, 64, 0, 32},       // 8
    {Parse::optimalTree, 128, 0, 64, 0, 32},  // 9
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
