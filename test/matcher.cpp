#include "matcher.h"

#include "harness/format.h"

namespace quazel_test {

std::string matchPat;
std::unique_ptr<CompiledPattern> matchRe;
int64_t matchCompiles = 0;

std::unique_ptr<CompiledPattern> CompiledPattern::Compile(const std::string& pattern,
                                                          quazel::Error& err) {
  // Compiled in place: a regex_t is not promised to survive being copied.
  std::unique_ptr<CompiledPattern> p(new CompiledPattern);
  int code = regcomp(&p->re_, pattern.c_str(), REG_EXTENDED | REG_NOSUB);
  if (code != 0) {
    char why[256];
    regerror(code, &p->re_, why, sizeof why);
    err = harness::Errorf("error parsing regexp %q: %s", pattern, why);
    return nullptr;  // a failed regcomp leaves nothing to free
  }
  p->compiled_ = true;
  return p;
}

CompiledPattern::~CompiledPattern() {
  if (compiled_) regfree(&re_);
}

bool CompiledPattern::Search(std::string_view text) const {
  std::string terminated(text);  // regexec reads a C string
  return regexec(&re_, terminated.c_str(), 0, nullptr, 0) == 0;
}

harness::MatchResult matchString(std::string_view pat, std::string_view str) {
  if (!matchRe || pat != matchPat) {
    matchPat = std::string(pat);
    matchRe.reset();
    matchCompiles++;
    quazel::Error err;
    matchRe = CompiledPattern::Compile(matchPat, err);
    if (!matchRe) return {false, err};
  }
  return {matchRe->Search(str), {}};
}

}  // namespace quazel_test
