// What the modes share: the suffix, messages on standard error, the
// progress line's default and the summary line of -v.
#ifndef QUAZEL_CMD_QUAZEL_REPORT_H_
#define QUAZEL_CMD_QUAZEL_REPORT_H_

#include <cstdint>
#include <string>
#include <string_view>

#include "options.h"
#include "quazel/errors.h"

namespace cli {

inline constexpr std::string_view kSuffix = ".qz";

[[nodiscard]] inline bool endsWith(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// "quazel: MESSAGE" on standard error.
void printError(const std::string& message);
// "quazel: FILE: corrupt input": the library's messages lose their own
// "quazel: " behind the file's name.
void printFileError(const std::string& name, const quazel::Error& err);

// Whether a progress line is shown: as asked, or by default when standard
// error is a terminal and messages are not silenced.
[[nodiscard]] bool progressEnabled(const Options& o);

// With -v: "NAME: IN -> OUT bytes, ratio R" and `suffix`.
void printSummary(const Options& o, const std::string& name, uint64_t in, uint64_t out,
                  const char* suffix);

}  // namespace cli

#endif  // QUAZEL_CMD_QUAZEL_REPORT_H_
