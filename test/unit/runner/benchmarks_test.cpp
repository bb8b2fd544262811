// The benchmark bodies: what each one measures, and that their timed loops
// allocate nothing.
#include "benchmarks.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "alloc_counter.h"
#include "checks.h"
#include "corpus.h"
#include "flags.h"
#include "harness/harness.h"
#include "loopback.h"
#include "registry.h"
#include "scratch_dir.h"
#include "test_util.h"

namespace quazel_test {
namespace {

namespace fs = std::filesystem;

using BenchFn = std::function<void(harness::BenchContext&)>;

// The registered benchmark of that name.
void (*benchmarkNamed(std::string_view name))(harness::BenchContext&) {
  for (const harness::BenchEntry& e : benchmarks) {
    if (name == e.name) {
      return e.fn;
    }
  }
  ADD_FAILURE() << name << " is not registered";
  // ADD_FAILURE records the error but does not return, and callers invoke the result at once, so
  // they need something callable. The lambda captures nothing and therefore converts to the plain
  // function pointer.
  return [](harness::BenchContext& b) { b.ReportFatal("not registered"); };
}

// Runs `fn` with `iterations` and returns the allocations it made.
int64_t allocationsOf(const BenchFn& fn, int64_t iterations) {
  // Built before the counting scope opens, so allocations made while constructing the context are
  // not counted.
  harness::BenchContext b(iterations);
  const alloc_counter::Scope scope;
  fn(b);
  // Read before the expectation below, whose message may allocate strings of its own.
  const auto made = static_cast<int64_t>(scope.Calls());
  EXPECT_FALSE(b.failed() || b.skipped()) << (b.messages().empty() ? "" : b.messages().back());
  return made;
}

// Compressible input with some noise, so both literals and copies occur.
std::vector<uint8_t> mixedInput(size_t n) {
  std::vector<uint8_t> src = expand(bytesOf("the quick brown fox jumps over the lazy dog. "), n);
  uint32_t x = 12345;
  // Every seventh byte is replaced by the top byte of a linear congruential sequence, whose
  // unsigned arithmetic wraps. The fixed start value gives the same input on every run, and the
  // six untouched bytes between two changes leave short matches to copy.
  for (size_t k = 0; k < n; k += 7) {
    x = x * 1103515245 + 12345;
    src[k] = static_cast<uint8_t>(x >> 24);
  }
  return src;
}

TEST(BenchmarkBodiesTest, TimedLoopsAllocateNothing) {
  std::vector<uint8_t> src = mixedInput(300000);  // several 65536-byte pieces
  const struct {
    const char* name;
    BenchFn fn;
  } cases[] = {
      {"decode", [&](harness::BenchContext& b) { benchDecode(b, src); }},
      {"encode", [&](harness::BenchContext& b) { benchEncode(b, src); }},
      {"random encode", [](harness::BenchContext& b) { BenchmarkRandomEncode(b); }},
  };
  for (const auto& c : cases) {
    // Preparation allocates the same in both runs; the loop adds nothing.
    EXPECT_EQ(allocationsOf(c.fn, 1), allocationsOf(c.fn, 40)) << c.name;
  }
}

TEST(BenchmarkBodiesTest, DecodeLeavesItsInputUnchanged) {
  for (const size_t n : {size_t{1}, size_t{16}, size_t{1000}, size_t{200000}}) {
    std::vector<uint8_t> src = mixedInput(n);
    // A separate copy, as comparing src with itself afterwards would prove nothing. The sizes run
    // from a single byte to several pieces.
    const std::vector<uint8_t> before = src;
    harness::BenchContext b(3);
    benchDecode(b, src);
    EXPECT_EQ(src, before) << n;
    // The byte count refers to the uncompressed data, so it equals n and not the length of the
    // encoded block.
    EXPECT_EQ(b.bytes(), static_cast<int64_t>(n));
  }
}

TEST(BenchmarkBodiesTest, WordsAreRepeatedOrCutToTheirSize) {
  if (!fs::exists(wordsPath)) {
    GTEST_SKIP() << wordsPath << " is not installed";
  }
  // The smaller size makes the benchmark cut the word list and the larger one is there for
  // repetition; both must report exactly the size asked for.
  for (const size_t n : {size_t{10}, size_t{1000000}}) {
    for (const bool decode : {true, false}) {
      harness::BenchContext b(1);
      benchWords(b, n, decode);
      EXPECT_EQ(b.bytes(), static_cast<int64_t>(n)) << n << (decode ? " decode" : " encode");
    }
  }
}

TEST(BenchmarkBodiesTest, RandomEncodeCountsOneMebibyte) {
  harness::BenchContext b(1);
  BenchmarkRandomEncode(b);
  EXPECT_EQ(b.bytes(), 1 << 20);
}

// The names the registry generates from its tables, in the order they run.
TEST(BenchmarkRegistryTest, NamesInOrder) {
  // Built in the same nested order as the registry: 12 word benchmarks, the random one, 24 for the
  // corpus files and the match extension, 38 in all. Comparing whole vectors also catches a
  // missing, doubled or moved entry.
  std::vector<std::string> want;
  for (const char* direction : {"Decode", "Encode"}) {
    for (const char* size : {"1e1", "1e2", "1e3", "1e4", "1e5", "1e6"}) {
      want.push_back(std::string("BenchmarkWords") + direction + size);
    }
  }
  want.push_back("BenchmarkRandomEncode");
  for (const char* letter : {"U", "Z"}) {
    for (int row = 0; row < 12; row++) {
      want.push_back(std::string("Benchmark_") + letter + "Flat" + std::to_string(row));
    }
  }
  want.push_back("BenchmarkExtendMatch");
  std::vector<std::string> got;
  for (const harness::BenchEntry& e : benchmarks) {
    got.push_back(e.name);
  }
  EXPECT_EQ(got, want);
}

// Every word benchmark measures the word list at the size its name says.
TEST(BenchmarkRegistryTest, WordBenchmarksUseTheirSize) {
  if (!fs::exists(wordsPath)) {
    GTEST_SKIP() << wordsPath << " is not installed";
  }
  const struct {
    const char* suffix;
    int64_t bytes;
  } sizes[] = {{"1e1", 10},    {"1e2", 100},    {"1e3", 1000},
               {"1e4", 10000}, {"1e5", 100000}, {"1e6", 1000000}};
  for (const auto& size : sizes) {
    for (const char* direction : {"Decode", "Encode"}) {
      const std::string name = std::string("BenchmarkWords") + direction + size.suffix;
      // A fresh context with one iteration for each name, so the byte count read below cannot come
      // from an earlier benchmark.
      harness::BenchContext b(1);
      benchmarkNamed(name)(b);
      EXPECT_EQ(b.bytes(), size.bytes) << name;
    }
  }
}

// Keeps the process-wide download settings from leaking between tests: the flag is saved before
// each test and put back afterwards, and the corpus address is removed from the environment. Tests
// may therefore change both and leave early through a failed ASSERT.
class BenchFileTest : public ::testing::Test {
 protected:
  void SetUp() override { savedDownload_ = FLAGS_download; }
  void TearDown() override {
    FLAGS_download = savedDownload_;
    ::unsetenv("QUAZEL_CORPUS_URL");
  }

  ScratchDir dir_;

 private:
  bool savedDownload_ = false;
};

TEST_F(BenchFileTest, SizeLimitCutsOnlyItsRow) {
  // Rows 2 and 3 both read this file. Row 2 must report all 1000 bytes and row 3 only its limit of
  // 200.
  writeTextFile("testdata/bench/photo.jpeg", std::string(1000, 'j'));
  struct Case {
    size_t row;
    int64_t wantBytes;
  };
  for (const Case c : {Case{2, 1000}, Case{3, 200}}) {
    for (const bool decode : {true, false}) {
      harness::BenchContext b(1);
      benchFile(b, c.row, decode);
      EXPECT_EQ(b.bytes(), c.wantBytes) << "row " << c.row << (decode ? " decode" : " encode");
    }
  }
}

// Every corpus benchmark reads the file of its own row: each file has a
// length of its own, and row 3 takes the first 200 bytes of row 2's file.
TEST_F(BenchFileTest, CorpusBenchmarksUseTheirRow) {
  // Rows 2 and 3 share a file name, so the later write replaces the 1020 bytes of row 2 with 1030.
  // That is why the expected value below comes from the file on disk and not from this formula.
  for (size_t row = 0; row < std::size(testFiles); row++) {
    writeTextFile(fs::path("testdata/bench") / testFiles[row].filename,
                  std::string(1000 + 10 * row, 'c'));
  }
  for (size_t row = 0; row < std::size(testFiles); row++) {
    const auto want = static_cast<int64_t>(
        row == 3 ? 200 : fs::file_size(fs::path("testdata/bench") / testFiles[row].filename));
    for (const char* letter : {"U", "Z"}) {
      const std::string name = std::string("Benchmark_") + letter + "Flat" + std::to_string(row);
      harness::BenchContext b(1);
      benchmarkNamed(name)(b);
      EXPECT_EQ(b.bytes(), want) << name;
    }
  }
}

TEST_F(BenchFileTest, MissingFileWithoutDownloadSkips) {
  FLAGS_download = false;
  harness::BenchContext b(1);
  // The benchmark ends by throwing EndOfCheck, for a skip as well as for a failure, so the context
  // has to be asked afterwards which of the two it was.
  EXPECT_THROW(benchmarkNamed("Benchmark_UFlat0")(b), harness::EndOfCheck);
  EXPECT_TRUE(b.skipped());
  // Needed before back(), which is undefined on an empty vector.
  ASSERT_FALSE(b.messages().empty());
  EXPECT_EQ(b.messages().back(),
            "test data not found; skipping benchmark without the -download flag");
}

TEST_F(BenchFileTest, FailedFetchFailsTheBenchmark) {
  // With nothing listening on this port the fetch fails at once and without outside network
  // access. Port 0 means that no port could be set up, so the test stops there.
  const int port = refusedLoopbackPort();
  ASSERT_NE(port, 0);
  // The trailing slash matters, because the file name is appended to the base directly, as the
  // expected message shows.
  const std::string base = "http://127.0.0.1:" + std::to_string(port) + "/";
  ::setenv("QUAZEL_CORPUS_URL", base.c_str(), 1);
  FLAGS_download = true;

  harness::BenchContext b(1);
  EXPECT_THROW(benchmarkNamed("Benchmark_ZFlat11")(b), harness::EndOfCheck);
  EXPECT_TRUE(b.failed());
  ASSERT_FALSE(b.messages().empty());
  // Only the start is compared, as the text after the colon gives the reason for the failed
  // connection and may differ between systems.
  const std::string prefix =
      "failed to download testdata: failed to download " + base + "lookup-table.bin: ";
  EXPECT_EQ(b.messages().back().substr(0, prefix.size()), prefix);
  // A failed fetch must leave no file behind, or a later run would take it for the real data.
  EXPECT_FALSE(fs::exists("testdata/bench/lookup-table.bin"));
}

TEST_F(BenchFileTest, ExtendMatchNeedsTheGoldenText) {
  harness::BenchContext missing(1);
  EXPECT_THROW(BenchmarkExtendMatch(missing), harness::EndOfCheck);
  EXPECT_TRUE(missing.failed());
  ASSERT_FALSE(missing.messages().empty());
  EXPECT_EQ(missing.messages().back(),
            "ReadFile: open testdata/Quillfeather.txt: " + errnoText(ENOENT));

  // A text too short for the table's positions fails instead of reading
  // outside it.
  writeTextFile("testdata/Quillfeather.txt", "abc");
  // A new context, so the failure and message recorded for the missing file cannot satisfy the
  // checks for the short one.
  harness::BenchContext tooShort(1);
  EXPECT_THROW(BenchmarkExtendMatch(tooShort), harness::EndOfCheck);
  EXPECT_TRUE(tooShort.failed());
  ASSERT_FALSE(tooShort.messages().empty());
  // The rest of the message depends on which table row fails first, so only its beginning is
  // fixed.
  EXPECT_EQ(tooShort.messages().back().substr(0, 4), "row ");
}

}  // namespace
}  // namespace quazel_test
