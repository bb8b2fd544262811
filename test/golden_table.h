// The golden extendMatch cases: every call of extendMatch that the encoder
// makes while encoding testdata/Quillfeather.txt, with its result.
#ifndef QUAZEL_TEST_GOLDEN_TABLE_H_
#define QUAZEL_TEST_GOLDEN_TABLE_H_

#include <cstdint>
#include <vector>

namespace quazel_test {

struct ExtendMatchCase {
  int64_t i;
  int64_t j;
  int64_t want;
};

extern const std::vector<ExtendMatchCase> extendMatchGoldenTestCases;

}  // namespace quazel_test

#endif  // QUAZEL_TEST_GOLDEN_TABLE_H_
