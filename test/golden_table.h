// The golden table of extendMatch results over "testdata/Quillfeather.txt".
#ifndef QUAZEL_TEST_GOLDEN_TABLE_H_
#define QUAZEL_TEST_GOLDEN_TABLE_H_

#include <cstdint>
#include <vector>

namespace quazel_test {

struct ExtendMatchCase {
  int64_t i, j, want;
};
extern const std::vector<ExtendMatchCase> extendMatchGoldenTestCases;

}  // namespace quazel_test

#endif  // QUAZEL_TEST_GOLDEN_TABLE_H_
