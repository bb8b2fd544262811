// The runner's registry: every check and benchmark, in the order they run.
#ifndef QUAZEL_TEST_REGISTRY_H_
#define QUAZEL_TEST_REGISTRY_H_

#include <array>
#include <span>

#include "harness/harness.h"

namespace quazel_test {

extern const std::array<harness::TestEntry, 29> tests;
extern const std::array<harness::BenchEntry, 38> benchmarks;
extern const std::span<const harness::ExampleEntry> examples;  // none

}  // namespace quazel_test

#endif  // QUAZEL_TEST_REGISTRY_H_
