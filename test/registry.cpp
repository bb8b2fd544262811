#include "registry.h"

#include "benchmarks.h"
#include "checks.h"
#include "corpus.h"

namespace quazel_test {
namespace {

// The word and corpus benchmarks only hand their parameters to the shared
// bodies; an instance of these templates stands for each of them.
template <size_t N, bool Decode>
void benchmarkWords(BenchContext& b) {
  benchWords(b, N, Decode);
}

template <size_t Row, bool Decode>
void benchmarkFile(BenchContext& b) {
  benchFile(b, Row, Decode);
}

static_assert(corpusRowCount == std::size(testFiles), "one pair of benchmarks per corpus row");

}  // namespace

// An entry named after its function.
#define QUAZEL_ENTRY(fn) {#fn, fn},
// The entries of one direction over every word-list size or corpus row.
#define QUAZEL_WORDS_ENTRY(size, direction, decode) \
  {"BenchmarkWords" #direction #size, benchmarkWords<static_cast<size_t>(size), decode>},
#define QUAZEL_WORDS(direction, decode) QUAZEL_WORD_SIZES(QUAZEL_WORDS_ENTRY, direction, decode)
#define QUAZEL_CORPUS_ENTRY(row, letter, decode) \
  {"Benchmark_" #letter "Flat" #row, benchmarkFile<row, decode>},
#define QUAZEL_CORPUS(letter, decode) QUAZEL_CORPUS_ROWS(QUAZEL_CORPUS_ENTRY, letter, decode)

const std::array<harness::TestEntry, checkCount> tests = {{QUAZEL_CHECKS(QUAZEL_ENTRY)}};

const std::array<harness::BenchEntry, benchmarkCount> benchmarks = {
    {QUAZEL_BENCHMARKS(QUAZEL_ENTRY, QUAZEL_WORDS, QUAZEL_CORPUS)}};

#undef QUAZEL_ENTRY
#undef QUAZEL_WORDS_ENTRY
#undef QUAZEL_WORDS
#undef QUAZEL_CORPUS_ENTRY
#undef QUAZEL_CORPUS

const std::span<const harness::ExampleEntry> examples;

}  // namespace quazel_test
