// quazel: compress and decompress files in the quazel stream format.
#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <vector>

#include "bench.h"
#include "codec.h"
#include "files.h"
#include "interrupt.h"
#include "options.h"
#include "progress.h"
#include "quazel/quazel.h"
#include "range.h"
#include "ranges.h"
#include "source.h"

namespace cli {
namespace {

constexpr std::string_view kSuffix = ".qz";

bool endsWith(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

void printError(const std::string& message) {
  std::fprintf(stderr, "quazel: %s\n", message.c_str());
}

// "quazel: FILE: corrupt input": the library's messages lose their own
// "quazel: " behind the file's name.
void printFileError(const std::string& name, const quazel::Error& err) {
  printError(name + ": " + std::string(withoutLibraryPrefix(err.message())));
}

// -b holds the input, its compressed form and a decompressed copy in memory.
constexpr uint64_t kMaxBenchInputLen = uint64_t{1} << 28;

class Tool {
 public:
  explicit Tool(const Options& o) : o_(o) {}

  int run() {
    if (!terminalChecksPass()) {
      return 1;
    }
    warnAboutIgnoredRm();
    if (o_.mode == Mode::kList) {
      printListHeader();
    }
    bool ok = true;
    for (const std::string& path : o_.inputs) {
      const bool directory = o_.recursive && path != "-" && isDirectory(path);
      ok = (directory ? handleDirectory(path) : handleInput(path)) && ok;
    }
    if (o_.mode == Mode::kList) {
      printListTotals();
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
  [[nodiscard]] bool anyStdinInput() const {
    for (const std::string& path : o_.inputs) {
      if (path == "-") {
        return true;
      }
    }
    return false;
  }
  [[nodiscard]] bool writesStdout(const std::string& path) const {
    return o_.toStdout || (o_.output && *o_.output == "-") || (!o_.output && path == "-");
  }
  [[nodiscard]] bool anyStdoutOutput() const {
    for (const std::string& path : o_.inputs) {
      if (writesStdout(path)) {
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
    if (readsCompressed() && anyStdinInput() && ::isatty(STDIN_FILENO)) {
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

  [[nodiscard]] bool progressEnabled() const {
    switch (o_.progress) {
      case ProgressMode::kOn:
        return true;
      case ProgressMode::kOff:
        return false;
      case ProgressMode::kAuto:
        break;
    }
    return o_.verbosity >= 1 && ::isatty(STDERR_FILENO);
  }

  // The output path for an input, "" for standard output, or nothing (after
  // a message) when it cannot be named.
  std::optional<std::string> outputPath(const Input& in) const {
    if (writesStdout(in.path())) {
      return std::string();
    }
    if (o_.output) {
      return *o_.output;
    }
    if (compressing()) {
      return in.path() + std::string(kSuffix);
    }
    const std::string& path = in.path();
    if (!endsWith(path, kSuffix) || path.size() == kSuffix.size() ||
        path[path.size() - kSuffix.size() - 1] == '/') {
      printError(path + ": unknown suffix (expected " + std::string(kSuffix) + ")");
      return std::nullopt;
    }
    return path.substr(0, path.size() - kSuffix.size());
  }

  quazel::Error openOutput(const Input& in, const std::string& path,
                           std::unique_ptr<Output>& out) const {
    if (path.empty()) {
      return Output::standardOutput(in, out);
    }
    OverwritePolicy policy;
    policy.force = o_.force;
    policy.explicitName = o_.output.has_value();
    policy.mayPrompt = ::isatty(STDIN_FILENO) && !anyStdinInput();
    return Output::create(path, in, policy, out);
  }

  quazel::Error transform(Input& in, Output& out, bool toStdout) const {
    if (o_.range) {
      return decompressRange(in, out, *o_.range, o_.threads);
    }
    if (!compressing() && !o_.raw) {
      // A file into a file: decoded by ranges on every thread, in place.
      if (std::optional<quazel::Error> done = decompressByRanges(in, out, o_.threads)) {
        return *done;
      }
    }
    if (compressing()) {
      return o_.raw ? compressRaw(in, out, sizeHint(in), o_.level)
                    : compressStream(in, out, o_.threads, o_.level, o_.seekTable);
    }
    // -dcf, as with gzip and zstd: what is not a stream is copied unchanged.
    bool announced = false;
    return decompress(in, out, toStdout && o_.force, announced);
  }

  static size_t sizeHint(const Input& in) { return static_cast<size_t>(in.sizeLeft()); }

  // -d and -t: the block or the stream format. `endMarkAnnounced` tells
  // whether a stream announced its end chunk (true for the block format,
  // which has no such thing, and for data passed through).
  quazel::Error decompress(Input& in, quazel::ByteSink& out, bool passOthers,
                           bool& endMarkAnnounced) const {
    endMarkAnnounced = true;
    if (o_.raw) {
      return decompressRaw(in, out, sizeHint(in));
    }
    StreamSource source(in);
    if (passOthers && !source.startsWithIdentifier()) {
      return copyAll(source, out);
    }
    return decompressStream(source, out, o_.threads, endMarkAnnounced);
  }

  void printSummary(const std::string& name, uint64_t in, uint64_t out, const char* suffix) const {
    if (o_.verbosity < 2) {
      return;
    }
    const uint64_t uncompressed = compressing() ? in : out;
    const uint64_t compressed = compressing() ? out : in;
    std::fprintf(stderr, "%s: %llu -> %llu bytes, ratio %s%s\n", name.c_str(),
                 static_cast<unsigned long long>(in), static_cast<unsigned long long>(out),
                 formatRatio(uncompressed, compressed).c_str(), suffix);
  }

  // -r: the files below `dir` that the mode applies to: those with the
  // suffix for -d, -t and -l, those without it otherwise.
  bool handleDirectory(const std::string& dir) {
    std::vector<std::string> files;
    const quazel::Error listErr = listRegularFilesBelow(dir, files);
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
      return false;
    }
    try {
      switch (o_.mode) {
        case Mode::kCompress:
        case Mode::kDecompress:
          return convert(*in);
        case Mode::kTest:
          return test(*in);
        case Mode::kList:
          return list(*in);
        case Mode::kBench:
          return bench(*in);
      }
    } catch (const std::bad_alloc&) {
      printFileError(in->name(), quazel::Error::New("out of memory"));
    }
    return false;
  }

  bool convert(Input& in) {
    const std::optional<std::string> path = outputPath(in);
    if (!path) {
      return false;
    }
    std::unique_ptr<Output> out;
    if (quazel::Error err = openOutput(in, *path, out)) {
      printError(std::string(err.message()));
      return false;
    }
    Progress progress(progressEnabled(), in.name(), in.bytesRead(), out->bytesWritten(),
                      compressing(), in.sizeLeft());
    in.setProgress(&progress);
    out->setProgress(&progress);
    quazel::Error err = transform(in, *out, path->empty());
    progress.finish();
    const bool removeWanted = o_.removeSource && !path->empty();
    const bool canRemove = removeWanted && !out->writesInPlace() && !in.isStdin();
    if (!err) {
      err = out->commit(in, canRemove || o_.sync);
    }
    if (err) {
      printFileError(in.name(), err);
      return false;  // the Output removes its temporary file
    }
    printSummary(in.name(), in.bytesRead(), out->bytesWritten(), "");
    if (canRemove) {
      if (quazel::Error rmErr = removeSource(in)) {
        printFileError(in.name(), rmErr);
        return false;
      }
    } else if (removeWanted && out->writesInPlace() && o_.verbosity >= 1) {
      printError(in.name() + ": kept, as the output is not a regular file");
    }
    return true;
  }

  bool test(Input& in) {
    CountingDiscard out;
    Progress progress(progressEnabled(), in.name(), in.bytesRead(), out.bytesWritten(), false,
                      in.sizeLeft());
    in.setProgress(&progress);
    out.setProgress(&progress);
    bool announced = false;
    const quazel::Error err = decompress(in, out, false, announced);
    progress.finish();
    if (err) {
      printFileError(in.name(), err);
      return false;
    }
    printSummary(in.name(), in.bytesRead(), out.bytesWritten(), ", ok");
    if (!announced && o_.verbosity >= 1) {
      // Written by another writer: valid, but a cut at a chunk boundary
      // would have gone unseen.
      printError(in.name() +
                 ": note: no end chunk announced; a stream cut between chunks "
                 "could not be told from a whole one");
    }
    return true;
  }

  static std::string listLine(const std::string& chunks, const std::string& compressed,
                              const std::string& uncompressed, const std::string& ratio,
                              const std::string& file) {
    char columns[128];
    std::snprintf(columns, sizeof columns, "%8s %13s %13s %8s  ", chunks.c_str(),
                  compressed.c_str(), uncompressed.c_str(), ratio.c_str());
    return columns + file + "\n";
  }

  static void printListHeader() {
    std::fputs(listLine("Chunks", "Compressed", "Uncompressed", "Ratio", "File").c_str(), stdout);
  }

  static const char* chunkTypeName(quazel::ChunkKind kind) {
    switch (kind) {
      case quazel::ChunkKind::kCompressed:
        return "compressed";
      case quazel::ChunkKind::kUncompressed:
        return "stored";
      case quazel::ChunkKind::kIdentifier:
        return "identifier";
      case quazel::ChunkKind::kEndAnnouncement:
        return "announcement";
      case quazel::ChunkKind::kEnd:
        return "end";
      default:
        return "skippable";
    }
  }

  // With -v: one line per chunk, printed as the walk meets it, numbered
  // from 0 in stream order, its type and the uncompressed offset of its
  // data in the File column.
  static void printChunkLine(uint64_t index, const quazel::ChunkInfo& c, uint64_t dataOffset) {
    const uint64_t size = c.bodyLen + quazel::ChunkHeaderLen;
    char what[64];
    std::snprintf(what, sizeof what, "  %s @%llu", chunkTypeName(c.kind),
                  static_cast<unsigned long long>(dataOffset));
    std::fputs(listLine(std::to_string(index), std::to_string(size),
                        c.carriesData() ? std::to_string(c.dataLen) : "-",
                        c.carriesData() ? formatRatio(c.dataLen, size) : "-", what)
                   .c_str(),
               stdout);
  }

  // Walks the stream's chunks with the library's framing rules (end chunks
  // checked where the stream announced one), counting the data chunks and
  // their uncompressed bytes.
  quazel::Error walkStream(Input& in, uint64_t& chunks, uint64_t& uncompressed) const {
    quazel::ChunkWalker walker(&in, {.checkEndMark = true});
    quazel::ChunkInfo c;
    uint64_t index = 0;
    quazel::Error err;
    while (!(err = walker.Next(c))) {
      if (o_.verbosity >= 2) {
        printChunkLine(index, c, uncompressed);
      }
      index++;
      if (c.carriesData()) {
        ++chunks;
        uncompressed += c.dataLen;
      }
    }
    return err == quazel::EndOfStream ? quazel::Error() : err;
  }

  // One line per file (after its chunk lines, with -v).
  bool list(Input& in) {
    uint64_t chunks = 0;
    uint64_t uncompressed = 0;
    quazel::Error err;
    std::string chunkCount = "-";
    if (o_.raw) {
      std::vector<uint8_t> block;
      err = readBlock(in, block, sizeHint(in));
      if (!err) {
        const quazel::DecodedLenResult len = quazel::DecodedLen(block);
        err = len.err;
        uncompressed = static_cast<uint64_t>(len.len);
      }
    } else if (std::optional<quazel::ChunkIndex> index;
               o_.verbosity < 2 && (index = indexOfFile(in))) {
      // A file's index, from its seek table when it has one: the same
      // counts as the walk, without reading every chunk header.
      chunks = index->chunks().size();
      uncompressed = index->uncompressedSize();
      chunkCount = std::to_string(chunks);
      in.noteRead(index->compressedSize());
    } else {
      err = walkStream(in, chunks, uncompressed);
      chunkCount = std::to_string(chunks);
    }
    if (err) {
      printFileError(in.name(), err);
      return false;
    }
    const uint64_t compressed = in.bytesRead();
    std::fputs(listLine(chunkCount, std::to_string(compressed), std::to_string(uncompressed),
                        formatRatio(uncompressed, compressed), in.name())
                   .c_str(),
               stdout);
    listTotals_.files++;
    listTotals_.chunks += chunks;
    listTotals_.compressed += compressed;
    listTotals_.uncompressed += uncompressed;
    return true;
  }

  static std::string totalsName(uint64_t files) {
    char name[48];
    std::snprintf(name, sizeof name, "(%llu files)", static_cast<unsigned long long>(files));
    return name;
  }

  // With several files, a last line that sums the files listed.
  void printListTotals() const {
    if (o_.inputs.size() < 2) {
      return;
    }
    const ListTotals& t = listTotals_;
    std::fputs(listLine(std::to_string(t.chunks), std::to_string(t.compressed),
                        std::to_string(t.uncompressed), formatRatio(t.uncompressed, t.compressed),
                        totalsName(t.files))
                   .c_str(),
               stdout);
  }

  bool bench(Input& in) {
    std::vector<uint8_t> data;
    // A file known to be too large is refused from its size, unread.
    quazel::Error err = in.sizeLeft() > kMaxBenchInputLen
                            ? quazel::ErrTooLarge
                            : readWhole(in, data, kMaxBenchInputLen, sizeHint(in));
    if (err == quazel::ErrTooLarge) {
      err = quazel::Error::New("too large for -b (at most " + std::to_string(kMaxBenchInputLen) +
                               " bytes)");
    }
    if (err) {
      printFileError(in.name(), err);
      return false;
    }
    // One line per level; the level is named unless it is the default one
    // alone.
    const bool nameLevel = o_.lastBenchLevel != 0 || o_.level != 1;
    for (int level = o_.level; level <= std::max(o_.level, o_.lastBenchLevel); ++level) {
      BenchResult result;
      if (quazel::Error benchErr = benchmark(data, o_.raw, o_.threads, level, result)) {
        printFileError(in.name(), benchErr);
        return false;
      }
      const std::string label = nameLevel ? in.name() + " -" + std::to_string(level) : in.name();
      std::printf("%s\n", formatBenchResult(label, result).c_str());
      std::fflush(stdout);
    }
    return true;
  }

  const Options& o_;
  struct ListTotals {
    uint64_t files = 0;
    uint64_t chunks = 0;
    uint64_t compressed = 0;
    uint64_t uncompressed = 0;
  };
  ListTotals listTotals_;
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
