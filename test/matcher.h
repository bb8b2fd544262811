// The runner's name matcher: a check or benchmark is selected when the
// pattern from the command line, a regular expression, matches anywhere in
// its name.
#ifndef QUAZEL_TEST_MATCHER_H_
#define QUAZEL_TEST_MATCHER_H_

#include <cstdint>
#include <optional>
#include <regex>
#include <string>
#include <string_view>

#include "harness/harness.h"

namespace quazel_test {

// The one-entry cache, process-wide: the harness asks about every name with
// the same pattern, which is compiled once.
extern std::string matchPat;              // the last pattern asked to compile
extern std::optional<std::regex> matchRe;  // compiled from matchPat; empty if that failed
extern int64_t matchCompiles;             // patterns compiled so far, for tests

// Whether `pat` matches anywhere in `str` (only anchors in the pattern tie
// it to the ends). An invalid pattern gives false and the compile error,
// and is compiled again on the next call.
harness::MatchResult matchString(std::string_view pat, std::string_view str);

}  // namespace quazel_test

#endif  // QUAZEL_TEST_MATCHER_H_
