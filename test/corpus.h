// The benchmark corpus: the table of sample files, their directory, the
// fetch of a missing file over HTTP (only with -download), and the loading
// helpers the benchmarks and the long-file checks use.
#ifndef QUAZEL_TEST_CORPUS_H_
#define QUAZEL_TEST_CORPUS_H_

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "corpus_files.h"
#include "harness/harness.h"
#include "quazel/errors.h"

namespace quazel_test {

// The URL of the directory that serves the corpus files, ending in "/":
// $QUAZEL_CORPUS_URL when set and not empty (a missing final "/" is added),
// else defaultCorpusBaseURL.
inline constexpr std::string_view defaultCorpusBaseURL =
    "https://quazel.example.org/testdata/bench/";
std::string corpusBaseURL();

// `a` and `b` with exactly one "/" between them (either may be empty).
std::string joinPath(std::string_view a, std::string_view b);

// Makes sure corpusDir/basename is present (exists, not empty). When it is
// missing and -download was not given, ends `b` with SkipCheck. Otherwise
// fetches corpusBaseURL() + basename into it and returns the error of a
// failed fetch, leaving no partial file behind.
quazel::Error downloadBenchmarkFiles(harness::RunContext& b, std::string_view basename);

// The whole content of `filename`, which is never empty: a file that cannot
// be read skips `b`, an empty one fails it.
std::vector<uint8_t> readFile(harness::RunContext& b, const std::string& filename);

// A new buffer of exactly `n` bytes made of copies of `src`, the last one
// cut where the buffer ends. Throws std::invalid_argument when `src` is
// empty and n > 0.
std::vector<uint8_t> expand(std::span<const uint8_t> src, size_t n);

}  // namespace quazel_test

#endif  // QUAZEL_TEST_CORPUS_H_
