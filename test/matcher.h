// The runner's name matcher: a check or benchmark is selected when the
// pattern from the command line, a POSIX extended regular expression,
// matches anywhere in its name.
#ifndef QUAZEL_TEST_MATCHER_H_
#define QUAZEL_TEST_MATCHER_H_

#include <regex.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "harness/harness.h"
#include "quazel/errors.h"

namespace quazel_test {

// A compiled pattern, freed with its owner.
class CompiledPattern {
 public:
  // The pattern compiled, or nullptr and the compile error in `err`.
  static std::unique_ptr<CompiledPattern> Compile(const std::string& pattern, quazel::Error& err);
  ~CompiledPattern();
  CompiledPattern(const CompiledPattern&) = delete;
  CompiledPattern& operator=(const CompiledPattern&) = delete;

  // Whether the pattern matches anywhere in `text`.
  [[nodiscard]] bool Search(std::string_view text) const;

 private:
  CompiledPattern() = default;
  regex_t re_{};
  bool compiled_ = false;
};

// The one-entry cache, process-wide: the harness asks about every name with
// the same pattern, which is compiled once.
extern std::string matchPat;                      // the last pattern asked to compile
extern std::unique_ptr<CompiledPattern> matchRe;  // compiled from matchPat; null if that failed
extern int64_t matchCompiles;                     // patterns compiled so far, for tests

// Whether `pat` matches anywhere in `str` (only anchors in the pattern tie
// it to the ends). An invalid pattern gives false and the compile error,
// and is compiled again on the next call.
harness::MatchResult matchString(std::string_view pat, std::string_view str);

}  // namespace quazel_test

#endif  // QUAZEL_TEST_MATCHER_H_
