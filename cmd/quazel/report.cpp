/*
 * Formats the tool's messages and writes them to standard error, with the verbosity and progress
 * options deciding which optional ones appear.
 */
#include "report.h"

#include <unistd.h>

#include <cstdio>

#include "progress.h"
#include "source.h"

namespace cli {

void printError(const std::string& message) {
  std::fprintf(stderr, "quazel: %s\n", message.c_str());
}

void printFileError(const std::string& name, const quazel::Error& err) {
  printError(name + ": " + std::string(withoutLibraryPrefix(err.message())));
}

bool progressEnabled(const Options& o) {
  // An explicit choice wins whatever the verbosity; just kAuto reaches the terminal test below.
  switch (o.progress) {
    case ProgressMode::kOn:
      return true;
    case ProgressMode::kOff:
      return false;
    case ProgressMode::kAuto:
      break;
  }
  return o.verbosity >= 1 && ::isatty(STDERR_FILENO);
}

void printSummary(const Options& o, const std::string& name, uint64_t in, uint64_t out,
                  const char* suffix) {
  if (o.verbosity < 2) {
    return;
  }
  const bool compressing = o.mode == Mode::kCompress;
  // Swapped when not compressing, so the ratio reads the same both ways: 400 -> 100 compressed and
  // 100 -> 400 decompressed both pass (400, 100).
  const uint64_t uncompressed = compressing ? in : out;
  const uint64_t compressed = compressing ? out : in;
  std::fprintf(stderr, "%s: %llu -> %llu bytes, ratio %s%s\n", name.c_str(),
               static_cast<unsigned long long>(in), static_cast<unsigned long long>(out),
               formatRatio(uncompressed, compressed).c_str(), suffix);
}

}  // namespace cli
