// The chunk index: positional sources, the walk over a stream's chunk
// headers, and splitting a stream into ranges.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <system_error>

#include "chunk_walk.h"
#include "quazel/block.h"
#include "quazel/index.h"

namespace quazel {

const Error ErrIndexCorrupt = Error::New("quazel: corrupt chunk index");
const Error ErrIndexMismatch = Error::New("quazel: chunk index does not match the stream");

static_assert(kStreamIdentifierChunk == identifierChunk);

namespace {

Error systemError(const char* operation, int errnum) {
  return Error::New(std::string("quazel: ") + operation + ": " +
                    std::generic_category().message(errnum));
}

// Checks an empty data chunk whole, as a Reader would: its block must
// decode to nothing and its checksum be that of no data.
Error verifyEmptyChunk(uint8_t type, std::span<const uint8_t> body) {
  if (type == chunkTypeCompressedData) {
    // The destination of zero bytes is long enough: Decode allocates nothing.
    if (DecodeResult d = Decode({}, body.subspan(checksumLen)); d.err) {
      return d.err;
    }
  }
  return load32(body.data()) == crc({}) ? Error() : ErrCorrupt;
}

}  // namespace

// ---------------------------------------------------------------------------
// Positional sources

IoResult MemoryPositionalSource::ReadAt(uint64_t offset, std::span<uint8_t> p) const {
  if (offset >= bytes_.size()) {
    return {0, p.empty() ? Error() : EndOfStream};
  }
  const size_t n = std::min<uint64_t>(p.size(), bytes_.size() - offset);
  if (n > 0) {
    std::memcpy(p.data(), bytes_.data() + offset, n);
  }
  return {n, n < p.size() ? EndOfStream : Error()};
}

IoResult FdPositionalSource::ReadAt(uint64_t offset, std::span<uint8_t> p) const {
  size_t done = 0;
  while (done < p.size()) {
    const uint64_t at = offset + done;
    if (at < offset || at > static_cast<uint64_t>(INT64_MAX)) {
      return {done, EndOfStream};  // no file reaches that far
    }
    const ssize_t n = ::pread(fd_, p.data() + done, p.size() - done, static_cast<off_t>(at));
    if (n > 0) {
      done += static_cast<size_t>(n);
    } else if (n == 0) {
      return {done, EndOfStream};
    } else if (errno != EINTR) {
      return {done, systemError("pread", errno)};
    }
  }
  return {done, Error()};
}

PositionalSource::SizeResult FdPositionalSource::Size() const {
  struct stat st {};
  if (::fstat(fd_, &st) != 0) {
    return {0, systemError("fstat", errno)};
  }
  return {static_cast<uint64_t>(st.st_size), Error()};
}

// ---------------------------------------------------------------------------
// Chunk headers and the walk

Error parseChunkHeader(const uint8_t* header, bool first, ChunkHeader& out) noexcept {
  out = {header[0], chunkBodyLen(header)};
  if (first && out.type != chunkTypeStreamIdentifier) {
    return ErrCorrupt;
  }
  if (out.bodyLen > maxChunkLen) {
    return ErrUnsupported;
  }
  switch (out.type) {
    case chunkTypeCompressedData:
      return out.bodyLen < checksumLen ? ErrCorrupt : Error();
    case chunkTypeUncompressedData:
      return out.bodyLen < checksumLen || out.bodyLen - checksumLen > maxBlockSize ? ErrCorrupt
                                                                                    : Error();
    case chunkTypeStreamIdentifier:
      return out.bodyLen != identifierBody.size() ? ErrCorrupt : Error();
    default:
      return out.type < chunkTypeFirstSkippable ? ErrUnsupported : Error();
  }
}

bool chunkMatchesEntry(const uint8_t* chunk, size_t available, const ChunkEntry& entry) noexcept {
  ChunkHeader c;
  if (parseChunkHeader(chunk, false, c) ||
      c.type != (entry.compressed ? chunkTypeCompressedData : chunkTypeUncompressedData) ||
      chunkHeaderLen + c.bodyLen != entry.compressedLen) {
    return false;
  }
  if (!entry.compressed) {
    return true;  // the body length gives the data length
  }
  const size_t blockAt = chunkHeaderLen + checksumLen;
  const DecodedLenResult n = DecodedLen({chunk + blockAt, available - blockAt});
  return !n.err && n.len == entry.uncompressedLen;
}

void ChunkIndexBuilder::add(uint64_t compressedOffset, uint32_t compressedLen,
                            uint32_t uncompressedLen, bool compressed) {
  index_.chunks_.push_back({.compressedOffset = compressedOffset,
                            .uncompressedOffset = index_.uncompressedSize_,
                            .compressedLen = compressedLen,
                            .uncompressedLen = uncompressedLen,
                            .compressed = compressed});
  index_.uncompressedSize_ += uncompressedLen;
}

ChunkIndex ChunkIndexBuilder::finish(uint64_t compressedSize) {
  index_.compressedSize_ = compressedSize;
  return std::move(index_);
}

WalkResult walkChunks(WalkInput& in, uint64_t start, bool first, ChunkIndexBuilder& out) {
  uint64_t pos = start;
  uint8_t h[chunkHeaderLen];
  std::span<const uint8_t> body;
  for (;; first = false) {
    Error err;
    if (!in.header(pos, h, err)) {
      return {pos, err == EndOfStream ? Error() : err};
    }
    ChunkHeader c;
    if (Error e = parseChunkHeader(h, first, c)) {
      return {pos, e};
    }
    const bool isData = c.type == chunkTypeCompressedData || c.type == chunkTypeUncompressedData;
    // What the checks below need of the body: the checksum and the longest
    // preamble of a block, the identifier's body, nothing of a skippable
    // chunk; all of an empty data chunk, which is verified here.
    size_t need = 0;
    if (c.type == chunkTypeCompressedData) {
      need = std::min(c.bodyLen, checksumLen + 10);
    } else if (c.type == chunkTypeUncompressedData) {
      need = c.bodyLen == checksumLen ? checksumLen : 0;
    } else if (c.type == chunkTypeStreamIdentifier) {
      need = identifierBody.size();
    }
    if (!in.body(pos, c.bodyLen, need, body, err)) {
      return {pos, err};
    }
    size_t dataLen = 0;
    if (c.type == chunkTypeCompressedData) {
      const DecodedLenResult n = DecodedLen(body.subspan(checksumLen));
      if (n.err) {
        return {pos, n.err};
      }
      if (n.len > maxBlockSize) {
        return {pos, ErrCorrupt};
      }
      dataLen = static_cast<size_t>(n.len);
    } else if (c.type == chunkTypeUncompressedData) {
      dataLen = c.bodyLen - checksumLen;
    } else if (c.type == chunkTypeStreamIdentifier &&
               std::memcmp(body.data(), identifierBody.data(), identifierBody.size()) != 0) {
      return {pos, ErrCorrupt};
    }
    if (isData && dataLen == 0) {
      if (c.bodyLen > need && !in.body(pos, c.bodyLen, c.bodyLen, body, err)) {
        return {pos, err};
      }
      if (Error e = verifyEmptyChunk(c.type, body)) {
        return {pos, e};
      }
    } else if (isData) {
      out.add(pos, static_cast<uint32_t>(chunkHeaderLen + c.bodyLen),
              static_cast<uint32_t>(dataLen), c.type == chunkTypeCompressedData);
    }
    pos += chunkHeaderLen + c.bodyLen;
  }
}

bool PositionalWalkInput::header(uint64_t pos, uint8_t* h, Error& err) {
  if (pos >= end_) {
    err = EndOfStream;
    return false;
  }
  const size_t want = static_cast<size_t>(std::min<uint64_t>(kAheadLen, end_ - pos));
  IoResult r = src_.ReadAt(pos, {ahead_, want});
  if (r.n < want) {
    // The source is shorter than it said: the stream ends early.
    err = r.err && r.err != EndOfStream ? r.err : ErrCorrupt;
    return false;
  }
  aheadLen_ = want;
  if (want < chunkHeaderLen) {
    err = ErrCorrupt;
    return false;
  }
  std::memcpy(h, ahead_, chunkHeaderLen);
  return true;
}

bool PositionalWalkInput::body(uint64_t pos, size_t len, size_t need,
                               std::span<const uint8_t>& out, Error& err) {
  if (len > end_ - pos - chunkHeaderLen) {
    err = ErrCorrupt;  // the stream ends inside this chunk
    return false;
  }
  if (chunkHeaderLen + need <= aheadLen_) {
    out = {ahead_ + chunkHeaderLen, need};
    return true;
  }
  body_.resize(need);
  IoResult r = src_.ReadAt(pos + chunkHeaderLen, body_);
  if (r.n < need) {
    err = r.err && r.err != EndOfStream ? r.err : ErrCorrupt;
    return false;
  }
  out = body_;
  return true;
}

namespace {

// A WalkInput reading a byte source through, bodies included. It is always
// asked for the chunk at its current position.
class SequentialWalkInput final : public WalkInput {
 public:
  explicit SequentialWalkInput(ByteSource& src)
      : src_(src), body_(std::make_unique_for_overwrite<uint8_t[]>(maxChunkLen)) {}

  bool header(uint64_t /*pos*/, uint8_t* h, Error& err) override {
    return readFull({h, chunkHeaderLen}, true, err);
  }
  bool body(uint64_t /*pos*/, size_t len, size_t need, std::span<const uint8_t>& out,
            Error& err) override {
    // The whole body was read the first time it was asked for.
    if (len != bodyLen_ && !readFull({body_.get(), len}, false, err)) {
      return false;
    }
    bodyLen_ = len;
    out = {body_.get(), need};
    return true;
  }

 private:
  bool readFull(std::span<uint8_t> p, bool allowEOF, Error& err) {
    bodyLen_ = SIZE_MAX;
    return readFullFrom(src_, p, allowEOF, err, [] { return false; });
  }

  ByteSource& src_;
  std::unique_ptr<uint8_t[]> body_;
  size_t bodyLen_ = SIZE_MAX;  // the length of the body in body_, if read
};

IndexResult finishWalk(ChunkIndexBuilder& builder, const WalkResult& walk) {
  if (walk.err) {
    return {ChunkIndex(), walk.err};
  }
  return {builder.finish(walk.end), Error()};
}

}  // namespace

IndexResult BuildIndex(const PositionalSource& source) {
  const PositionalSource::SizeResult size = source.Size();
  if (size.err) {
    return {ChunkIndex(), size.err};
  }
  PositionalWalkInput in(source, size.size);
  ChunkIndexBuilder builder;
  // A full chunk of well-compressible data takes a few KiB; reserving for
  // one chunk per 4 KiB of stream would be too much for most streams.
  builder.reserve(static_cast<size_t>(std::min<uint64_t>(size.size / 16384 + 1, 1 << 20)));
  return finishWalk(builder, walkChunks(in, 0, true, builder));
}

IndexResult BuildIndex(ByteSource& source) {
  SequentialWalkInput in(source);
  ChunkIndexBuilder builder;
  return finishWalk(builder, walkChunks(in, 0, true, builder));
}

size_t ChunkIndex::FindChunk(uint64_t uncompressedOffset) const noexcept {
  if (uncompressedOffset >= uncompressedSize_) {
    return chunks_.size();
  }
  // The last chunk that starts at or before the offset.
  const auto it = std::upper_bound(
      chunks_.begin(), chunks_.end(), uncompressedOffset,
      [](uint64_t off, const ChunkEntry& e) { return off < e.uncompressedOffset; });
  return static_cast<size_t>(it - chunks_.begin()) - 1;
}

// ---------------------------------------------------------------------------
// Splitting

std::vector<StreamRange> SplitIndex(const ChunkIndex& index, size_t k) {
  const std::span<const ChunkEntry> chunks = index.chunks();
  std::vector<StreamRange> ranges;
  if (chunks.empty()) {
    return ranges;
  }
  k = std::clamp<size_t>(k, 1, chunks.size());
  const uint64_t total = index.uncompressedSize();
  // Range r starts at the chunk boundary nearest to r * total / k, and
  // after the chunk where range r - 1 starts.
  size_t startChunk = 0;
  for (size_t r = 0; r < k; ++r) {
    size_t nextChunk = chunks.size();
    if (r + 1 < k) {
      // total * (r + 1) may not fit in 64 bits.
      const auto target =
          static_cast<uint64_t>(static_cast<unsigned __int128>(total) * (r + 1) / k);
      size_t c = index.FindChunk(target);
      if (c < chunks.size() && target - chunks[c].uncompressedOffset >
                                   chunks[c].uncompressedOffset + chunks[c].uncompressedLen - target) {
        ++c;  // the end of that chunk is nearer
      }
      // Leave at least one chunk for each range still to come.
      nextChunk = std::clamp(c, startChunk + 1, chunks.size() - (k - r - 1));
    }
    const uint64_t from = r == 0 ? 0 : chunks[startChunk].compressedOffset;
    const uint64_t to =
        nextChunk == chunks.size() ? index.compressedSize() : chunks[nextChunk].compressedOffset;
    const uint64_t dataFrom = chunks[startChunk].uncompressedOffset;
    const uint64_t dataTo =
        nextChunk == chunks.size() ? total : chunks[nextChunk].uncompressedOffset;
    ranges.push_back({.compressedOffset = from,
                      .compressedLen = to - from,
                      .uncompressedOffset = dataFrom,
                      .uncompressedLen = dataTo - dataFrom});
    startChunk = nextChunk;
  }
  return ranges;
}

}  // namespace quazel
