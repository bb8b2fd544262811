#include "list.h"

#include <cstdio>
#include <optional>
#include <vector>

#include "codec.h"
#include "progress.h"
#include "quazel/block.h"
#include "quazel/chunk.h"
#include "ranges.h"
#include "report.h"
#include "source.h"

namespace cli {
namespace {

std::string listLine(const std::string& chunks, const std::string& compressed,
                     const std::string& uncompressed, const std::string& ratio,
                     const std::string& file) {
  char columns[128];
  std::snprintf(columns, sizeof columns, "%8s %13s %13s %8s  ", chunks.c_str(), compressed.c_str(),
                uncompressed.c_str(), ratio.c_str());
  return columns + file + "\n";
}

const char* chunkTypeName(quazel::ChunkKind kind) {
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

// With -v: one line per chunk, printed as the walk meets it, numbered from
// 0 in stream order, its type and the uncompressed offset of its data in
// the File column.
void printChunkLine(uint64_t index, const quazel::ChunkInfo& c, uint64_t dataOffset) {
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

std::string filesName(uint64_t files) {
  std::string name = std::to_string(files);
  name += files == 1 ? " file" : " files";
  return name;
}

}  // namespace

void Lister::printHeader() {
  std::fputs(listLine("Chunks", "Compressed", "Uncompressed", "Ratio", "File").c_str(), stdout);
}

// Walks the stream's chunks with the library's framing rules (end chunks
// checked where the stream announced one), counting the data chunks and
// their uncompressed bytes. The walk reads through a StreamSource, in
// large reads, which also describes a failure as -t does.
quazel::Error Lister::walkStream(Input& in, uint64_t& chunks, uint64_t& uncompressed) const {
  StreamSource source(in);
  if (source.endsAtOnce()) {
    return errNotAStream;
  }
  quazel::ChunkWalker walker(&source, {.checkEndMark = true});
  quazel::ChunkInfo c;
  uint64_t index = 0;
  uint64_t offset = 0;  // of the chunk the walk reads next
  quazel::Error err;
  while (!(err = walker.Next(c))) {
    if (o_.verbosity >= 2) {
      printChunkLine(index, c, uncompressed);
    }
    index++;
    offset += quazel::ChunkHeaderLen + c.bodyLen;
    if (c.carriesData()) {
      ++chunks;
      uncompressed += c.dataLen;
    }
  }
  if (err == quazel::EndOfStream) {
    return endsRightAfterIdentifier(source) ? errEndsAfterIdentifier(source) : quazel::Error();
  }
  // Where and why, as a Reader's position would say, for the message -t
  // gives.
  quazel::ReaderPosition at;
  at.chunkNumber = index;
  at.chunkOffset = offset;
  if (index == 0 && err == quazel::ErrCorrupt && !source.startsWithIdentifier()) {
    at.failure = quazel::StreamFailure::notAStream;
  } else if (err == quazel::ErrTruncated ||
             (err == quazel::ErrCorrupt && source.endedInsideChunk())) {
    at.failure = quazel::StreamFailure::truncated;
  }
  return describeStreamError(err, source, at);
}

bool Lister::list(Input& in) {
  uint64_t chunks = 0;
  uint64_t uncompressed = 0;
  quazel::Error err;
  std::string chunkCount = "-";
  if (o_.raw) {
    std::vector<uint8_t> block;
    err = readBlock(in, block, static_cast<size_t>(in.sizeLeft()), o_.noBlockLimit);
    if (!err) {
      const quazel::DecodedLenResult len = quazel::DecodedLen(block);
      err = len.err;
      uncompressed = static_cast<uint64_t>(len.len);
    }
  } else if (std::optional<quazel::ChunkIndex> index;
             o_.verbosity < 2 && in.sizeLeft() > quazel::StreamIdentifierChunk.size() &&
             (index = indexOfFile(in))) {
    // A file's index, from its seek table when it has one: the same counts
    // as the walk, without reading every chunk header.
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
    ++failed_;
    return false;
  }
  const uint64_t compressed = in.bytesRead();
  std::fputs(listLine(chunkCount, std::to_string(compressed), std::to_string(uncompressed),
                      formatRatio(uncompressed, compressed), in.name())
                 .c_str(),
             stdout);
  files_++;
  chunks_ += chunks;
  compressed_ += compressed;
  uncompressed_ += uncompressed;
  return true;
}

void Lister::printTotals() const {
  if (files_ + failed_ < 2) {
    return;
  }
  std::string name = "(";
  name += filesName(files_);
  if (failed_ > 0) {
    name += ", ";
    name += std::to_string(failed_);
    name += " failed";
  }
  name += ")";
  std::fputs(listLine(std::to_string(chunks_), std::to_string(compressed_),
                      std::to_string(uncompressed_), formatRatio(uncompressed_, compressed_), name)
                 .c_str(),
             stdout);
}

}  // namespace cli
