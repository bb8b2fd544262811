// quazel: compress and decompress files in the quazel stream format.
//
// This file takes the command line to the inputs: which files (-r walks
// directories), the checks that apply to all of them, and the mode each
// one goes to: convert.cpp (-z, -d), test_mode.cpp (-t), list.cpp (-l),
// bench.cpp (-b).
#include <malloc.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "bench.h"
#include "convert.h"
#include "files.h"
#include "interrupt.h"
#include "list.h"
#include "options.h"
#include "report.h"
#include "test_mode.h"

namespace cli {
namespace {

class Tool {
 public:
  explicit Tool(const Options& o) : o_(o), lister_(o) {}

  int run() {
    if (!terminalChecksPass()) {
      return 1;
    }
    // -l and -b print their results: not into a closed standard output.
    if ((o_.mode == Mode::kList || o_.mode == Mode::kBench) &&
        standardDescriptorWasClosed(STDOUT_FILENO)) {
      printError("stdout: Bad file descriptor");
      return 1;
    }
    warnAboutIgnoredRm();
    if (o_.mode == Mode::kList) {
      Lister::printHeader();
    }
    bool ok = true;
    for (const std::string& path : o_.inputs) {
      const bool directory = o_.recursive && path != "-" && isDirectory(path);
      ok = (directory ? handleDirectory(path) : handleInput(path)) && ok;
    }
    if (o_.mode == Mode::kList) {
      lister_.printTotals();
    }
    setInterruptedName("");
    return ok ? 0 : 1;
  }

 private:
  [[nodiscard]] bool compressing() const { return o_.mode == Mode::kCompress; }
  [[nodiscard]] bool readsCompressed() const {
    return o_.mode == Mode::kDecompress || o_.mode == Mode::kTest || o_.mode == Mode::kList;
  }
  [[nodiscard]] bool writesFiles() const {
    return o_.mode == Mode::kCompress || o_.mode == Mode::kDecompress;
  }
  [[nodiscard]] bool anyStdoutOutput() const {
    for (const std::string& path : o_.inputs) {
      if (writesStdout(o_, path)) {
        return true;
      }
    }
    return false;
  }

  // Compressed data is binary: it is not written to, or read from, a
  // terminal without -f.
  bool terminalChecksPass() const {
    if (o_.force) {
      return true;
    }
    if (compressing() && anyStdoutOutput() && ::isatty(STDOUT_FILENO)) {
      printError("stdout is a terminal; not writing compressed data (use -f to force)");
      return false;
    }
    if (readsCompressed() && anyStdinInput(o_) && ::isatty(STDIN_FILENO)) {
      printError("stdin is a terminal; not reading compressed data (use -f to force)");
      return false;
    }
    return true;
  }

  void warnAboutIgnoredRm() const {
    if (!o_.removeSource || o_.verbosity < 1) {
      return;
    }
    if (!writesFiles()) {
      printError("--rm is ignored: nothing is written");
    } else if (o_.toStdout || (o_.output && *o_.output == "-")) {
      printError("--rm is ignored with standard output");
    }
  }

  // -r: the files below `dir` that the mode applies to: those with the
  // suffix for -d, -t and -l, those without it otherwise. What is not a
  // regular file is skipped with a warning, as gzip does.
  bool handleDirectory(const std::string& dir) {
    std::vector<std::string> files;
    std::vector<std::string> skipped;
    const quazel::Error listErr = listRegularFilesBelow(dir, files, skipped);
    if (o_.verbosity >= 1) {
      for (const std::string& file : skipped) {
        printError(file + ": not a regular file; skipped");
      }
    }
    bool ok = true;
    for (const std::string& file : files) {
      const bool compressed = endsWith(file, kSuffix);
      if (compressed != readsCompressed()) {
        if (compressed && o_.verbosity >= 2) {
          printError(file + ": already has the " + std::string(kSuffix) + " suffix; skipped");
        }
        continue;
      }
      ok = handleInput(file) && ok;
    }
    if (listErr) {
      printError(std::string(listErr.message()));
      return false;
    }
    return ok;
  }

  bool handleInput(const std::string& path) {
    setInterruptedName(path == "-" ? "stdin" : path);
    std::unique_ptr<Input> in;
    // An output named after a device or fifo makes no sense (/dev/zero
    // would make a file without end, /dev/null a /dev/null.qz): as with
    // gzip, such inputs need -c, -o or -f.
    const bool regularOnly = writesFiles() && !o_.toStdout && !o_.output && !o_.force;
    if (quazel::Error err = Input::open(path, regularOnly, in)) {
      printFileError(path == "-" ? "stdin" : path, err);
      if (o_.mode == Mode::kList) {
        lister_.countFailure();
      }
      return false;
    }
    try {
      switch (o_.mode) {
        case Mode::kCompress:
        case Mode::kDecompress:
          return convertInput(o_, *in);
        case Mode::kTest:
          return testInput(o_, *in);
        case Mode::kList:
          return lister_.list(*in);
        case Mode::kBench:
          return benchInput(o_, *in);
      }
    } catch (const std::bad_alloc&) {
      printFileError(in->name(), quazel::Error::New("out of memory"));
    }
    return false;
  }

  const Options& o_;
  Lister lister_;
};

}  // namespace
}  // namespace cli

int main(int argc, char** argv) {
  cli::openMissingStandardDescriptors();
  // Each file gets Readers, Writers and buffers of a few hundred KiB; keep
  // the memory they free for the next file instead of handing it back to
  // the system and faulting it in again, which costs more than the work on
  // a small file.
  mallopt(M_MMAP_THRESHOLD, 64 << 20);
  mallopt(M_TRIM_THRESHOLD, 128 << 20);
  const cli::ParsedCommandLine parsed = cli::parseCommandLine(argc, argv);
  if (parsed.exitStatus) {
    return *parsed.exitStatus;
  }
  cli::installInterruptHandlers();
  cli::initFileModes();
  cli::Tool tool(parsed.options);
  const int status = tool.run();
  if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
    cli::printError("stdout: write error");
    return 1;
  }
  return status;
}
