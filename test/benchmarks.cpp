/*
 * Times block encoding, block decoding and extendMatch under the benchmark harness. The word,
 * corpus-file and random benchmarks first build their input, then pass it to one of two shared
 * loops, one for each direction of the codec. Each loop sets the byte count and restarts the timer
 * after its own setup, so file reads, downloads and the first encoding come before the timed part.
 */
#include "benchmarks.h"

#include <benchmark/benchmark.h>

#include <random>
#include <string>
#include <vector>

#include "block/block_internal.h"
#include "checks.h"
#include "corpus.h"
#include "golden_table.h"
#include "quazel/block.h"
#include "test_util.h"

namespace quazel_test {

void benchDecode(harness::BenchContext& b, std::span<uint8_t> src) {
  const quazel::Bytes encoded = quazel::Encode({}, src);
  b.SetBytes(static_cast<int64_t>(src.size()));
  b.ResetTimer();
  for (int64_t k = 0; k < b.Iterations(); k++) {
    // src has exactly the decoded length, so Decode writes into it and
    // allocates nothing.
    const quazel::DecodeResult r = quazel::Decode(src, encoded);
    benchmark::DoNotOptimize(r.data.data());
  }
}

void benchEncode(harness::BenchContext& b, std::span<const uint8_t> src) {
  b.SetBytes(static_cast<int64_t>(src.size()));
  // Sized for the worst case and reused by each iteration, so a block that fits the bound does not
  // need a new buffer.
  std::vector<uint8_t> dst(
      static_cast<size_t>(quazel::MaxEncodedLen(static_cast<int64_t>(src.size()))));
  b.ResetTimer();
  for (int64_t k = 0; k < b.Iterations(); k++) {
    const quazel::Bytes out = quazel::Encode(dst, src);
    benchmark::DoNotOptimize(out.data());
  }
}

void benchWords(harness::BenchContext& b, size_t n, bool decode) {
  const std::vector<uint8_t> words = readFile(b, wordsPath);
  std::vector<uint8_t> src = expand(words, n);
  if (decode) {
    benchDecode(b, src);
  } else {
    benchEncode(b, src);
  }
}

void benchFile(harness::BenchContext& b, size_t i, bool decode) {
  const TestFile& file = testFiles[i];
  if (quazel::Error err = downloadBenchmarkFiles(b, file.filename)) {
    b.ReportFatal("failed to download testdata: %s", err);
  }
  std::vector<uint8_t> src = readFile(b, joinPath(corpusDir, file.filename));
  // A limit of zero or less means the whole file. Testing the size first means that resize can
  // only cut; it does not pad a short file with zeros.
  if (file.sizeLimit > 0 && static_cast<uint64_t>(file.sizeLimit) < src.size()) {
    src.resize(static_cast<size_t>(file.sizeLimit));
  }
  if (decode) {
    benchDecode(b, src);
  } else {
    benchEncode(b, src);
  }
}

void BenchmarkRandomEncode(BenchContext& b) {
  // The fixed seed repeats the same bytes from run to run, so timings can be compared.
  std::mt19937 rng(1);
  std::uniform_int_distribution<int> byte(0, 255);
  std::vector<uint8_t> src(randomInputSize);
  for (uint8_t& c : src) {
    c = static_cast<uint8_t>(byte(rng));
  }
  benchEncode(b, src);
}

void BenchmarkExtendMatch(BenchContext& b) {
  std::vector<uint8_t> src;
  if (quazel::Error err = readWholeFile("testdata/Quillfeather.txt", src)) {
    b.ReportFatal("ReadFile: %v", err);
  }
  // extendMatch trusts its caller with 0 <= i < j <= len(src); a text that
  // does not fit the table must not send it outside the buffer.
  const auto n = static_cast<int64_t>(src.size());
  for (size_t row = 0; row < extendMatchGoldenTestCases.size(); row++) {
    const ExtendMatchCase& c = extendMatchGoldenTestCases[row];
    if (c.i < 0 || c.i >= c.j || c.j > n) {
      b.ReportFatal("row %d: i=%d, j=%d do not fit the %d-byte text", row, c.i, c.j, n);
    }
  }
  b.ResetTimer();
  for (int64_t k = 0; k < b.Iterations(); k++) {
    // One iteration is a pass over the whole table, so the reported time is for all rows together,
    // not for one match.
    for (const ExtendMatchCase& c : extendMatchGoldenTestCases) {
      benchmark::DoNotOptimize(quazel::extendMatch(src, c.i, c.j));
    }
  }
}

}  // namespace quazel_test
