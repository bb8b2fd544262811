// The runner's registry: every check and benchmark, in the order they run.
//
// The lists below are the only place that names them: the declarations of
// the check functions (checks.h), the tables handed to the harness
// (registry.cpp) and their sizes all follow from them.
//
// Adding a check takes two files: write `void TestSomething(CheckContext& t)`
// in namespace quazel_test in the check file of its area (which includes
// "checks.h"), and add `X(TestSomething)` to QUAZEL_CHECKS at the place where
// it should run. Adding a benchmark with a body of its own is the same with
// BenchContext and QUAZEL_BENCHMARKS; a word-list size or a corpus row needs
// only its entry in the tables below (and, for a row, in testFiles of corpus_files.h).
#ifndef QUAZEL_TEST_REGISTRY_H_
#define QUAZEL_TEST_REGISTRY_H_

#include <array>
#include <cstddef>
#include <span>

#include "harness/harness.h"

// The checks, in the order they run.
#define QUAZEL_CHECKS(X)                 \
  X(TestMaxEncodedLenOfMaxBlockSize)     \
  X(TestEmpty)                           \
  X(TestSmallCopy)                       \
  X(TestSmallRand)                       \
  X(TestSmallRegular)                    \
  X(TestInvalidVarint)                   \
  X(TestDecode)                          \
  X(TestDecodeLengthOffset)              \
  X(TestDecodeGoldenInput)               \
  X(TestEncodeGoldenInput)               \
  X(TestExtendMatchGoldenInput)          \
  X(TestExtendMatch)                     \
  X(TestSameEncodingAsCppShortCopies)    \
  X(TestSameEncodingAsCppLongFiles)      \
  X(TestSlowForwardCopyOverrun)          \
  X(TestEncodeNoiseThenRepeats)          \
  X(TestFramingFormat)                   \
  X(TestWriterGoldenOutput)              \
  X(TestEmitLiteral)                     \
  X(TestEmitCopy)                        \
  X(TestNewBufferedWriter)               \
  X(TestFlush)                           \
  X(TestReaderUncompressedDataOK)        \
  X(TestReaderUncompressedDataNoPayload) \
  X(TestReaderUncompressedDataTooLong)   \
  X(TestReaderReset)                     \
  X(TestWriterReset)                     \
  X(TestWriterResetWithoutFlush)         \
  X(TestNumUnderlyingWrites)

// The benchmarks, in the order they run. OWN(name) is a benchmark with a
// body of its own. WORDS(Direction, decode) stands for one benchmark per
// entry of QUAZEL_WORD_SIZES, BenchmarkWords<Direction><size>, and
// CORPUS(Letter, decode) for one per row of testFiles (corpus_files.h),
// Benchmark_<Letter>Flat<row>; `decode` selects decoding or encoding.
#define QUAZEL_BENCHMARKS(OWN, WORDS, CORPUS) \
  WORDS(Decode, true)                         \
  WORDS(Encode, false)                        \
  OWN(BenchmarkRandomEncode)                  \
  CORPUS(U, true)                             \
  CORPUS(Z, false)                            \
  OWN(BenchmarkExtendMatch)

// The sizes the word list is repeated or cut to, as written at the end of
// the benchmark names; each is also the floating-point literal of its byte
// count (1e3 is 1000 bytes). The arguments after X are handed on to it.
// clang-format off
#define QUAZEL_WORD_SIZES(X, ...) \
  X(1e1, __VA_ARGS__)             \
  X(1e2, __VA_ARGS__)             \
  X(1e3, __VA_ARGS__)             \
  X(1e4, __VA_ARGS__)             \
  X(1e5, __VA_ARGS__)             \
  X(1e6, __VA_ARGS__)

// The row numbers of testFiles, handing on the arguments after X.
#define QUAZEL_CORPUS_ROWS(X, ...) \
  X(0, __VA_ARGS__)                \
  X(1, __VA_ARGS__)                \
  X(2, __VA_ARGS__)                \
  X(3, __VA_ARGS__)                \
  X(4, __VA_ARGS__)                \
  X(5, __VA_ARGS__)                \
  X(6, __VA_ARGS__)                \
  X(7, __VA_ARGS__)                \
  X(8, __VA_ARGS__)                \
  X(9, __VA_ARGS__)                \
  X(10, __VA_ARGS__)               \
  X(11, __VA_ARGS__)
// clang-format on

namespace quazel_test {

// The sizes of the lists, counted from them.
#define QUAZEL_COUNT_ONE(...) +1
#define QUAZEL_COUNT_WORDS(...) +wordSizeCount
#define QUAZEL_COUNT_CORPUS(...) +corpusRowCount
inline constexpr size_t checkCount = 0 QUAZEL_CHECKS(QUAZEL_COUNT_ONE);
inline constexpr size_t wordSizeCount = 0 QUAZEL_WORD_SIZES(QUAZEL_COUNT_ONE, );
inline constexpr size_t corpusRowCount = 0 QUAZEL_CORPUS_ROWS(QUAZEL_COUNT_ONE, );
inline constexpr size_t benchmarkCount =
    0 QUAZEL_BENCHMARKS(QUAZEL_COUNT_ONE, QUAZEL_COUNT_WORDS, QUAZEL_COUNT_CORPUS);
#undef QUAZEL_COUNT_ONE
#undef QUAZEL_COUNT_WORDS
#undef QUAZEL_COUNT_CORPUS

// The runner's contract: the harness is handed exactly these numbers of
// entries. A change here is a change of what the runner is.
static_assert(checkCount == 29, "the runner registers 29 checks");
static_assert(benchmarkCount == 38, "the runner registers 38 benchmarks");

extern const std::array<harness::TestEntry, checkCount> tests;
extern const std::array<harness::BenchEntry, benchmarkCount> benchmarks;
extern const std::span<const harness::ExampleEntry> examples;  // none

}  // namespace quazel_test

#endif  // QUAZEL_TEST_REGISTRY_H_
