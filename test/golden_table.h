// The golden extendMatch cases: every call of extendMatch that the encoder
// makes while encoding testdata/Quillfeather.txt, with its result.
#ifndef QUAZEL_TEST_GOLDEN_TABLE_H_
#define QUAZEL_TEST_GOLDEN_TABLE_H_

#include <vector>

#include "block/block_internal.h"

namespace quazel_test {

// One row: extendMatch(text, i, j) returns want. The encoder's recording of
// its calls (quazel::encodeBlockRecording) has the same shape.
using ExtendMatchCase = quazel::ExtendMatchCall;

extern const std::vector<ExtendMatchCase> extendMatchGoldenTestCases;

}  // namespace quazel_test

#endif  // QUAZEL_TEST_GOLDEN_TABLE_H_
