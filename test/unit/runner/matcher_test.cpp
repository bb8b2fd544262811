// The name matcher and its one-entry cache, and the selections the runner's
// registry gets from it.
#include "matcher.h"

#include <gtest/gtest.h>

#include <span>
#include <string>
#include <vector>

#include "registry.h"

namespace {

using quazel_test::matchCompiles;
using quazel_test::matchPat;
using quazel_test::matchRe;
using quazel_test::matchString;

// The matcher keeps its cache in globals that outlive a test. Without this reset, a pattern left
// over from an earlier test could save a compilation and upset the counts checked below.
class MatcherTest : public ::testing::Test {
 protected:
  void SetUp() override {
    matchPat.clear();
    matchRe.reset();
    matchCompiles = 0;
  }
};

// Collects the names that the pattern selects, in table order, so the tests can compare whole
// lists. An error from the matcher fails the test but does not end the loop.
template <typename Entry>
std::vector<std::string> Selected(std::string_view pat, std::span<const Entry> entries) {
  std::vector<std::string> names;
  for (const Entry& e : entries) {
    harness::MatchResult m = matchString(pat, e.name);
    EXPECT_FALSE(m.err) << m.err.message();
    if (m.result) names.emplace_back(e.name);
  }
  return names;
}

TEST_F(MatcherTest, InvalidPatternFailsAndIsCompiledAgain) {
  harness::MatchResult first = matchString("(", "TestDecode");
  EXPECT_FALSE(first.result);
  ASSERT_TRUE(first.err);
  EXPECT_NE(first.err.message().find("\"(\""), std::string_view::npos) << first.err.message();
  // A failed compilation still records the pattern but leaves no compiled expression. The next
  // call with the same text therefore cannot be served from the cache: it must compile again and
  // report the error again, which brings the count to 2.
  EXPECT_EQ(matchPat, "(");
  EXPECT_EQ(matchRe, nullptr);

  harness::MatchResult second = matchString("(", "TestDecode");
  EXPECT_FALSE(second.result);
  EXPECT_TRUE(second.err);
  EXPECT_EQ(matchCompiles, 2);

  harness::MatchResult valid = matchString("Decode", "TestDecode");
  EXPECT_TRUE(valid.result);
  EXPECT_FALSE(valid.err);
  EXPECT_EQ(matchPat, "Decode");
  EXPECT_NE(matchRe, nullptr);
  EXPECT_EQ(matchCompiles, 3);
}

// Both tables are searched with one pattern, and the whole walk costs a single compilation.
TEST_F(MatcherTest, SamePatternCompilesOnce) {
  Selected<harness::BenchEntry>("Flat", quazel_test::benchmarks);
  Selected<harness::TestEntry>("Flat", quazel_test::tests);
  EXPECT_EQ(matchCompiles, 1);
}

// The cache holds only the latest pattern. The third call repeats the first pattern, but the
// second has displaced it by then, so four calls cost four compilations.
TEST_F(MatcherTest, AlternatingPatternsCompileEveryTime) {
  EXPECT_TRUE(matchString("Encode", "TestEncodeGoldenInput").result);
  EXPECT_FALSE(matchString("Reader", "TestEncodeGoldenInput").result);
  EXPECT_TRUE(matchString("Encode", "TestEncodeGoldenInput").result);
  EXPECT_TRUE(matchString("Reader", "TestReaderReset").result);
  EXPECT_EQ(matchCompiles, 4);
}

TEST_F(MatcherTest, EmptyPatternSelectsEverything) {
  // These are the sizes of the whole tables, so adding or removing a registry entry means changing
  // the number here.
  EXPECT_EQ(Selected<harness::TestEntry>("", quazel_test::tests).size(), 29u);
  EXPECT_EQ(Selected<harness::BenchEntry>("", quazel_test::benchmarks).size(), 38u);
}

TEST_F(MatcherTest, SearchIsUnanchored) {
  EXPECT_EQ(
      Selected<harness::TestEntry>("Decode", quazel_test::tests),
      (std::vector<std::string>{"TestDecode", "TestDecodeLengthOffset", "TestDecodeGoldenInput"}));
  // Anchors in the pattern narrow the search: of the three names found by "Decode", only the exact
  // one remains.
  EXPECT_EQ(Selected<harness::TestEntry>("^TestDecode$", quazel_test::tests),
            (std::vector<std::string>{"TestDecode"}));
  EXPECT_EQ(Selected<harness::TestEntry>("Reset$", quazel_test::tests),
            (std::vector<std::string>{"TestReaderReset", "TestWriterReset"}));
}

// The pattern also matches where more digits follow, so 10 and 11 are selected along with 1.
TEST_F(MatcherTest, Flat1SelectsSixBenchmarks) {
  EXPECT_EQ(
      Selected<harness::BenchEntry>("Flat1", quazel_test::benchmarks),
      (std::vector<std::string>{"Benchmark_UFlat1", "Benchmark_UFlat10", "Benchmark_UFlat11",
                                "Benchmark_ZFlat1", "Benchmark_ZFlat10", "Benchmark_ZFlat11"}));
}

}  // namespace
