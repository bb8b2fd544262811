// The shared bodies of the codec benchmarks.
#ifndef QUAZEL_TEST_BENCHMARKS_H_
#define QUAZEL_TEST_BENCHMARKS_H_

#include <cstddef>
#include <cstdint>
#include <span>

#include "harness/harness.h"

namespace quazel_test {

// The system word list the word benchmarks repeat.
inline constexpr const char* wordsPath = "/usr/share/dict/words";
// The random input of BenchmarkRandomEncode.
inline constexpr size_t randomInputSize = size_t{1} << 20;

// Times decoding of the block encoding of `src`, decoding into `src` itself:
// its bytes are rewritten with their own value, so it ends unchanged.
void benchDecode(harness::BenchContext& b, std::span<uint8_t> src);
// Times encoding of `src` into a destination of the worst-case size.
void benchEncode(harness::BenchContext& b, std::span<const uint8_t> src);
// The word list repeated or cut to `n` bytes, decoded or encoded.
void benchWords(harness::BenchContext& b, size_t n, bool decode);
// The corpus file of row `i` of testFiles, cut to its size limit.
void benchFile(harness::BenchContext& b, size_t i, bool decode);

}  // namespace quazel_test

#endif  // QUAZEL_TEST_BENCHMARKS_H_
