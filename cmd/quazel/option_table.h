// The tool's options, described once: the parser takes its getopt tables
// from here, --help prints it, and quazel_docgen writes the manual's
// OPTIONS, EXIT STATUS and ENVIRONMENT sections and the bash completion's
// word list from it.
#ifndef QUAZEL_CMD_QUAZEL_OPTION_TABLE_H_
#define QUAZEL_CMD_QUAZEL_OPTION_TABLE_H_

#include <span>
#include <string>
#include <vector>

namespace cli {

// getopt values of the options without a short name.
enum LongOnly {
  kRm = 256,
  kRaw,
  kProgress,
  kNoProgress,
  kSync,
  kFast,
  kBest,
  kRange,
  kNoBlockLimit,
  kNoSeekTable,
  kLevelDigits,  // -1 ... -9: the digits themselves are the getopt values
};

enum class Argument { kNone, kRequired, kOptional };

struct OptionSpec {
  int id;                // the getopt value: the short name, or a LongOnly
  char shortName;        // 0 for none
  const char* longName;  // nullptr for none
  Argument argument;
  const char* argName;  // "N", "FILE": how help and manual show the argument
  // Other long names that do the same (nullptr for none), listed in the
  // manual and the completion, not in --help.
  const char* alias;
  // The left column of --help and the manual's tag when the names alone do
  // not say it (nullptr: made from the names).
  const char* synopsis;
  // --help's text, plain, wrapped by the printer.
  const char* help;
  // The manual's text, in a small markup: **bold**, __italic__, one
  // sentence per line; "-" needs no escape. nullptr: the help text.
  const char* manual;
  // The completion's words for the option (nullptr: made from the names,
  // "--name=" for one with an argument).
  const char* words;
};

struct ExitStatus {
  const char* value;
  const char* help;     // --help's line
  const char* meaning;  // the manual's, in its markup
};

struct EnvironmentVariable {
  const char* name;
  const char* help;     // --help's line
  const char* meaning;  // the manual's, in its markup
};

[[nodiscard]] std::span<const OptionSpec> optionTable();
[[nodiscard]] std::span<const ExitStatus> exitStatuses();
[[nodiscard]] std::span<const EnvironmentVariable> environmentVariables();

// "-T, --threads=N": the option's names and argument, as --help and the
// manual show them.
[[nodiscard]] std::string synopsisOf(const OptionSpec& o);

// The whole --help text.
[[nodiscard]] std::string usageText();

// "-z", "--compress", ... every name the command line accepts for an option
// (levels as -1 to -9).
[[nodiscard]] std::vector<std::string> optionNames();

}  // namespace cli

#endif  // QUAZEL_CMD_QUAZEL_OPTION_TABLE_H_
