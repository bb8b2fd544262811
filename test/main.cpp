// The check runner: hands the registry and the name matcher to the harness,
// which parses the command line, runs what it selects and gives the status.
#include "harness/harness.h"
#include "matcher.h"
#include "registry.h"

int main(int argc, char** argv) {
  using namespace quazel_test;
  return harness::RunAll(argc, argv, matchString, tests, benchmarks, examples);
}
