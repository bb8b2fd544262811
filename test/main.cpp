// The check runner: hands the registry and the name matcher to the harness,
// which parses the command line, runs what it selects and gives the status.
// It runs in its own directory, the build directory, where its data lies.
#include <cstdio>

#include "harness/harness.h"
#include "matcher.h"
#include "registry.h"
#include "test_util.h"

int main(int argc, char** argv) {
  using namespace quazel_test;
  if (const quazel::Error err = enterProgramDirectory()) {
    // The data may still be in the working directory; a check that misses
    // it says so.
    std::fprintf(stderr, "quazel_test: %s; staying in the working directory\n",
                 std::string(err.message()).c_str());
  }
  return harness::RunAll(argc, argv, matchString, tests, benchmarks, examples);
}
