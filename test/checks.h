// The declarations of every check and of every benchmark with a body of its
// own, made from the lists in registry.h. Each check file includes this
// header, so a definition that does not match the list fails to compile.
#ifndef QUAZEL_TEST_CHECKS_H_
#define QUAZEL_TEST_CHECKS_H_

#include "harness/harness.h"
#include "registry.h"

namespace quazel_test {

using harness::BenchContext;
using harness::CheckContext;

#define QUAZEL_DECLARE_CHECK(fn) void fn(CheckContext& t);
#define QUAZEL_DECLARE_BENCHMARK(fn) void fn(BenchContext& b);
#define QUAZEL_DECLARE_NOTHING(...)
QUAZEL_CHECKS(QUAZEL_DECLARE_CHECK)
QUAZEL_BENCHMARKS(QUAZEL_DECLARE_BENCHMARK, QUAZEL_DECLARE_NOTHING, QUAZEL_DECLARE_NOTHING)
#undef QUAZEL_DECLARE_CHECK
#undef QUAZEL_DECLARE_BENCHMARK
#undef QUAZEL_DECLARE_NOTHING

}  // namespace quazel_test

#endif  // QUAZEL_TEST_CHECKS_H_
