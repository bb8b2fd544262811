// The runner's own command-line option, parsed by the harness with its own.
#ifndef QUAZEL_TEST_FLAGS_H_
#define QUAZEL_TEST_FLAGS_H_

#include <gflags/gflags.h>

// "-download": fetch missing corpus files before the benchmarks need them.
DECLARE_bool(download);

#endif  // QUAZEL_TEST_FLAGS_H_
