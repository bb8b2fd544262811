/*
 * Carries one input through naming, opening, coding and committing its output. convertInput
 * derives the output path, opens the Output, lets transform choose how to code the data, then
 * commits, prints the summary and removes the source if wanted, in that order, so the source
 * outlives a failure at any earlier step. An empty path stands for standard output from outputPath
 * through to transform. decodeInput writes to a plain sink and so works without an output file.
 */
#include "convert.h"

#include <unistd.h>

#include <memory>
#include <optional>
#include <string>

#include "codec.h"
#include "progress.h"
#include "range.h"
#include "ranges.h"
#include "report.h"
#include "source.h"

namespace cli {
namespace {

size_t sizeHint(const Input& in) { return static_cast<size_t>(in.sizeLeft()); }

constexpr uint64_t kIdentifierLen = quazel::StreamIdentifierChunk.size();

// The output path for an input, "" for standard output, or nothing (after
// a message) when it cannot be named.
std::optional<std::string> outputPath(const Options& o, const Input& in) {
  if (writesStdout(o, in.path())) {
    return std::string();
  }
  if (o.output) {
    return *o.output;
  }
  if (o.mode == Mode::kCompress) {
    return in.path() + std::string(kSuffix);
  }
  const std::string& path = in.path();
  // The size test also guards the index after it: a path equal to the suffix would make the
  // subtraction wrap. A name that is nothing but the suffix, alone or after a slash, is refused
  // because stripping it would leave no file name.
  if (!endsWith(path, kSuffix) || path.size() == kSuffix.size() ||
      path[path.size() - kSuffix.size() - 1] == '/') {
    printError(path + ": unknown suffix (expected " + std::string(kSuffix) + ")");
    return std::nullopt;
  }
  return path.substr(0, path.size() - kSuffix.size());
}

quazel::Error openOutput(const Options& o, const Input& in, const std::string& path,
                         std::unique_ptr<Output>& out) {
  if (path.empty()) {
    return Output::standardOutput(in, out);
  }
  OverwritePolicy policy;
  policy.force = o.force;
  policy.explicitName = o.output.has_value();
  // The answer is read from standard input, so asking is ruled out when that is not a terminal or
  // is itself an input.
  policy.mayPrompt = ::isatty(STDIN_FILENO) && !anyStdinInput(o);
  return Output::create(path, in, policy, out);
}

quazel::Error transform(const Options& o, Input& in, Output& out, bool toStdout) {
  if (o.range) {
    return decompressRange(in, out, *o.range, o.threads);
  }
  // (Not for an empty file or a lone identifier, which the stream path
  // reports.)
  if (o.mode != Mode::kCompress && !o.raw && in.sizeLeft() > kIdentifierLen) {
    // A file into a file: decoded by ranges on every thread, in place.
    if (std::optional<quazel::Error> done = decompressByRanges(in, out, o.threads)) {
      return *done;
    }
  }
  if (o.mode == Mode::kCompress) {
    return o.raw ? compressRaw(in, out, sizeHint(in), o.level)
                 : compressStream(in, out, o.threads, o.level, o.seekTable);
  }
  // -dcf, as with gzip and zstd: what is not a stream is copied unchanged.
  bool announced = false;
  return decodeInput(o, in, out, toStdout && o.force, announced);
}

}  // namespace

quazel::Error decodeInput(const Options& o, Input& in, quazel::ByteSink& out, bool passOthers,
                          bool& endMarkAnnounced) {
  // Set first, since the raw and copying paths return without touching it; decompressStream gets
  // it by reference.
  endMarkAnnounced = true;
  if (o.raw) {
    return decompressRaw(in, out, sizeHint(in), o.noBlockLimit);
  }
  StreamSource source(in);
  if (passOthers && !source.startsWithIdentifier()) {
    return copyAll(source, out);
  }
  return decompressStream(source, out, o.threads, endMarkAnnounced);
}

bool convertInput(const Options& o, Input& in) {
  const std::optional<std::string> path = outputPath(o, in);
  if (!path) {
    return false;
  }
  std::unique_ptr<Output> out;
  if (quazel::Error err = openOutput(o, in, *path, out)) {
    printError(std::string(err.message()));
    return false;
  }
  const bool compressing = o.mode == Mode::kCompress;
  Progress progress(progressEnabled(o), in.name(), in.bytesRead(), out->bytesWritten(), compressing,
                    in.sizeLeft());
  in.setProgress(&progress);
  out->setProgress(&progress);
  quazel::Error err = transform(o, in, *out, path->empty());
  progress.finish();
  const bool removeWanted = o.removeSource && !path->empty();
  // Settled before commit, which clears the temporary name and thereby turns writesInPlace() true
  // for a regular file as well. It also makes the commit durable, so the source is not unlinked
  // before its replacement has been synced.
  const bool canRemove = removeWanted && !out->writesInPlace() && !in.isStdin();
  if (!err) {
    err = out->commit(in, canRemove || o.sync);
  }
  if (err) {
    printFileError(in.name(), err);
    return false;  // the Output removes its temporary file
  }
  printSummary(o, in.name(), in.bytesRead(), out->bytesWritten(), "");
  if (canRemove) {
    // The output is already in place here; a failed removal still makes the result false.
    if (quazel::Error rmErr = removeSource(in)) {
      printFileError(in.name(), rmErr);
      return false;
    }
  } else if (removeWanted && out->writesInPlace() && o.verbosity >= 1) {
    printError(in.name() + ": kept, as the output is not a regular file");
  }
  return true;
}

}  // namespace cli
