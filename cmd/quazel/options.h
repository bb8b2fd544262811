// The command line of the quazel tool.
#ifndef QUAZEL_CMD_QUAZEL_OPTIONS_H_
#define QUAZEL_CMD_QUAZEL_OPTIONS_H_

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace cli {

enum class Mode { kCompress, kDecompress, kTest, kList, kBench };
enum class ProgressMode { kAuto, kOn, kOff };

// A range of the decoded data: `length` bytes from `start` on.
struct DataRange {
  uint64_t start = 0;
  uint64_t length = 0;
};

struct Options {
  Mode mode = Mode::kCompress;
  bool toStdout = false;              // -c
  std::optional<std::string> output;  // -o FILE ("-" is standard output)
  bool force = false;                 // -f
  bool removeSource = false;          // --rm
  bool sync = false;                  // --sync
  bool recursive = false;             // -r
  bool raw = false;                   // --raw: the block format
  bool noBlockLimit = false;          // --no-block-limit
  bool seekTable = true;              // --no-seek-table turns it off
  int threads = 1;                    // -T N, 0 = all cores
  int level = 1;                      // -1 ... -9, --fast, --best, -bN, QUAZEL_CLEVEL
  int lastBenchLevel = 0;             // -e N: -b runs every level up to N; 0 = none
  int verbosity = 1;                  // 0 with -q, 2 and more with -v
  ProgressMode progress = ProgressMode::kAuto;
  std::vector<std::string> inputs;  // "-" is standard input
  std::optional<DataRange> range;   // --range START:LENGTH, with -d
};

// What parsing the command line leads to: either options to run with, or an
// exit status right away (after --help, --version or a usage error, whose
// messages have been printed).
struct ParsedCommandLine {
  Options options;
  std::optional<int> exitStatus;
};

[[nodiscard]] ParsedCommandLine parseCommandLine(int argc, char** argv);

// Whether standard input is among the inputs.
[[nodiscard]] inline bool anyStdinInput(const Options& o) {
  for (const std::string& path : o.inputs) {
    if (path == "-") {
      return true;
    }
  }
  return false;
}

// Whether the output for the input `path` is standard output.
[[nodiscard]] inline bool writesStdout(const Options& o, const std::string& path) {
  return o.toStdout || (o.output && *o.output == "-") || (!o.output && path == "-");
}

// The largest thread count -T accepts.
inline constexpr int kMaxThreads = 256;

}  // namespace cli

#endif  // QUAZEL_CMD_QUAZEL_OPTIONS_H_
