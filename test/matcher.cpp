#include "matcher.h"

#include "harness/format.h"

namespace quazel_test {

std::string matchPat;
std::optional<std::regex> matchRe;
int64_t matchCompiles = 0;

harness::MatchResult matchString(std::string_view pat, std::string_view str) {
  if (!matchRe || pat != matchPat) {
    matchPat = std::string(pat);
    matchRe.reset();
    matchCompiles++;
    try {
      std::regex compiled(matchPat, std::regex::ECMAScript);
      matchRe = std::move(compiled);
    } catch (const std::regex_error& e) {
      return {false, harness::Errorf("error parsing regexp %q: %s", pat, e.what())};
    }
  }
  return {std::regex_search(str.begin(), str.end(), *matchRe), {}};
}

}  // namespace quazel_test
