// Running a child program with its standard input fed from a buffer and its
// standard output collected.
#ifndef QUAZEL_TEST_SUBPROCESS_H_
#define QUAZEL_TEST_SUBPROCESS_H_

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "quazel/errors.h"

namespace quazel_test {

struct ProcessResult {
  std::vector<uint8_t> output;  // everything the child wrote to standard output
  // Absent when the child ran and exited with status 0. Otherwise one of
  // "start PATH: REASON", "exit status N", "signal: NAME" (as "signal:
  // killed"), or a failure of the pipes ("poll: ...", "read: ...").
  quazel::Error err;
};

// Runs the program at `path` with `args` (argv[0] is `path`). The path is
// used as given: a relative one is taken from the working directory and no
// search path is consulted. The child's standard input receives `input` and
// then end of file, while its standard output is drained at the same time,
// so neither side can block the other on a full pipe; its standard error
// goes to /dev/null. A child that stops reading early is not an error by
// itself: its exit status decides. Waits for the child to end.
ProcessResult runProcess(const std::string& path, const std::vector<std::string>& args,
                         std::span<const uint8_t> input);

}  // namespace quazel_test

#endif  // QUAZEL_TEST_SUBPROCESS_H_
