// The chunk index: the walk over a stream's chunk headers, and splitting a
// stream into ranges.
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <string>
#include <system_error>

#include "index/index_walk.h"
#include "quazel/block.h"
#include "quazel/index.h"

namespace quazel {

namespace {

// Checks an empty data chunk whole, as a Reader would: its block must
// decode to nothing and its checksum be that of no data.
Error verifyEmptyChunk(bool compressed, std::span<const uint8_t> body) {
  if (compressed) {
    // The destination of zero bytes is long enough: Decode allocates nothing.
    if (DecodeResult d = Decode({}, body.subspan(ChunkChecksumLen)); d.err) {
      return d.err;
    }
  }
  return load32(body.data()) == crc({}) ? Error() : ErrCorrupt;
}

}  // namespace

// ---------------------------------------------------------------------------
// Chunk headers and the walk

bool chunkMatchesEntry(const uint8_t* chunk, size_t available, const ChunkEntry& entry) noexcept {
  const ChunkHeader h =
      ParseChunkHeader(std::span<const uint8_t, ChunkHeaderLen>(chunk, ChunkHeaderLen));
  if (h.type != (entry.compressed ? ChunkTypeCompressed : ChunkTypeUncompressed) ||
      ChunkHeaderLen + h.bodyLen != entry.compressedLen) {
    return false;
  }
  if (!entry.compressed) {
    return true;  // the body length gives the data length
  }
  const size_t blockAt = ChunkHeaderLen + ChunkChecksumLen;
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

namespace {

// What the checks of a chunk need of its body: the checksum and the longest
// preamble of a block, a stored chunk's checksum, the whole body of an
// identifier, announcement or end chunk, nothing of a skippable one.
size_t bodyBytesNeeded(const FramedChunk& c) noexcept {
  switch (c.kind) {
    case BodyKind::kCompressed:
      return std::min(c.bodyLen, ChunkChecksumLen + 10);
    case BodyKind::kStored:
      return ChunkChecksumLen;
    case BodyKind::kSkip:
      return 0;
    default:
      return c.bodyLen;
  }
}

}  // namespace

WalkResult walkChunks(WalkInput& in, uint64_t start, ChunkFramer& framer, ChunkIndexBuilder& out) {
  WalkResult r = walkRegion(in, start, framer, out);
  if (r.err == EndOfStream) {
    const Error& e = framer.atEnd();  // ErrTruncated where an announced end chunk is missing
    r.err = e == EndOfStream ? Error() : e;
  }
  return r;
}

WalkResult walkRegion(WalkInput& in, uint64_t start, ChunkFramer& framer, ChunkIndexBuilder& out) {
  uint64_t pos = start;
  uint8_t h[ChunkHeaderLen];
  std::span<const uint8_t> body;
  for (;;) {
    Error err;
    if (!in.header(pos, h, framer.endInsideChunk(), err)) {
      return {pos, err};
    }
    FramedChunk c;
    if (Error e = framer.onHeader(h, c)) {
      return {pos, e};
    }
    const size_t need = bodyBytesNeeded(c);
    if (!in.body(pos, c.bodyLen, need, body, framer.endInsideChunk(), err)) {
      return {pos, err};
    }
    DataChunk d;
    if (c.kind == BodyKind::kCompressed) {
      if (Error e = framer.onCompressedBody(body, d)) {
        return {pos, e};
      }
    } else if (c.kind == BodyKind::kStored) {
      framer.onStored(load32(body.data()), c.bodyLen - ChunkChecksumLen, d);
    } else if (Error e = framer.onControlBody(c, body)) {
      return {pos, e};
    }
    const bool isData = c.kind == BodyKind::kCompressed || c.kind == BodyKind::kStored;
    if (isData && d.dataLen == 0) {
      if (c.bodyLen > need &&
          !in.body(pos, c.bodyLen, c.bodyLen, body, framer.endInsideChunk(), err)) {
        return {pos, err};
      }
      if (Error e = verifyEmptyChunk(c.kind == BodyKind::kCompressed, body)) {
        return {pos, e};
      }
    } else if (isData) {
      out.add(pos, static_cast<uint32_t>(ChunkHeaderLen + c.bodyLen),
              static_cast<uint32_t>(d.dataLen), c.kind == BodyKind::kCompressed);
    }
    pos += ChunkHeaderLen + c.bodyLen;
  }
}

bool PositionalWalkInput::header(uint64_t pos, uint8_t* h, const Error& endInside, Error& err) {
  if (pos >= end_) {
    err = EndOfStream;
    return false;
  }
  const size_t want = static_cast<size_t>(std::min<uint64_t>(kAheadLen, end_ - pos));
  IoResult r = src_.ReadAt(pos, {ahead_, want});
  if (r.n < want) {
    // The source is shorter than it said: the stream ends early.
    err = r.err && r.err != EndOfStream ? r.err : endInside;
    return false;
  }
  aheadLen_ = want;
  if (want < ChunkHeaderLen) {
    err = endInside;
    return false;
  }
  std::memcpy(h, ahead_, ChunkHeaderLen);
  return true;
}

bool PositionalWalkInput::body(uint64_t pos, size_t len, size_t need, std::span<const uint8_t>& out,
                               const Error& endInside, Error& err) {
  if (len > end_ - pos - ChunkHeaderLen) {
    err = endInside;  // the stream ends inside this chunk
    return false;
  }
  if (ChunkHeaderLen + need <= aheadLen_) {
    out = {ahead_ + ChunkHeaderLen, need};
    return true;
  }
  body_.resize(need);
  IoResult r = src_.ReadAt(pos + ChunkHeaderLen, body_);
  if (r.n < need) {
    err = r.err && r.err != EndOfStream ? r.err : endInside;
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
      : src_(src), body_(std::make_unique_for_overwrite<uint8_t[]>(MaxChunkBodyLen)) {}

  bool header(uint64_t /*pos*/, uint8_t* h, const Error& endInside, Error& err) override {
    return readFull({h, ChunkHeaderLen}, true, endInside, err);
  }
  bool body(uint64_t /*pos*/, size_t len, size_t need, std::span<const uint8_t>& out,
            const Error& endInside, Error& err) override {
    // The whole body was read the first time it was asked for.
    if (len != bodyLen_ && !readFull({body_.get(), len}, false, endInside, err)) {
      return false;
    }
    bodyLen_ = len;
    out = {body_.get(), need};
    return true;
  }

 private:
  bool readFull(std::span<uint8_t> p, bool allowEOF, const Error& endInside, Error& err) {
    bodyLen_ = SIZE_MAX;
    uint64_t consumed = 0;
    return readFullFrom(src_, p, allowEOF, endInside, err, consumed, [] { return false; });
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

IndexResult BuildIndex(const PositionalSource& source, const IndexOptions& options) {
  const PositionalSource::SizeResult size = source.Size();
  if (size.err) {
    return {ChunkIndex(), size.err};
  }
  PositionalWalkInput in(source, size.size);
  ChunkIndexBuilder builder;
  // A full chunk of well-compressible data takes a few KiB; reserving for
  // one chunk per 4 KiB of stream would be too much for most streams.
  if (options.useSeekTable) {
    if (std::optional<ChunkIndex> fromTable =
            indexFromSeekTables(source, size.size, options.checkEndMark)) {
      return {std::move(*fromTable), Error()};
    }
  }
  builder.reserve(static_cast<size_t>(std::min<uint64_t>(size.size / 16384 + 1, 1 << 20)));
  ChunkFramer framer(options.checkEndMark);
  return finishWalk(builder, walkChunks(in, 0, framer, builder));
}

IndexResult BuildIndex(ByteSource& source, const IndexOptions& options) {
  SequentialWalkInput in(source);
  ChunkIndexBuilder builder;
  ChunkFramer framer(options.checkEndMark);
  return finishWalk(builder, walkChunks(in, 0, framer, builder));
}

std::span<const ChunkEntry> ChunkIndex::chunks() const {
  return listed_ ? listed_->all() : std::span<const ChunkEntry>(chunks_);
}

bool operator==(const ChunkIndex& a, const ChunkIndex& b) {
  if (a.compressedSize_ != b.compressedSize_ || a.uncompressedSize_ != b.uncompressedSize_ ||
      ChunkIndexAccess::count(a) != ChunkIndexAccess::count(b)) {
    return false;
  }
  const std::span<const ChunkEntry> x = a.chunks();
  const std::span<const ChunkEntry> y = b.chunks();
  return std::equal(x.begin(), x.end(), y.begin(), y.end());
}

size_t ChunkIndex::FindChunk(uint64_t uncompressedOffset) const noexcept {
  if (uncompressedOffset >= uncompressedSize_) {
    return ChunkIndexAccess::count(*this);
  }
  if (listed_) {
    return listed_->find(uncompressedOffset);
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
  // At most 2^32 - 1 ranges, so that the products below fit in 64 bits.
  k = std::clamp<size_t>(k, 1, std::min<size_t>(chunks.size(), UINT32_MAX));
  const uint64_t total = index.uncompressedSize();
  // Range r starts at the chunk boundary nearest to r * total / k, and
  // after the chunk where range r - 1 starts.
  size_t startChunk = 0;
  for (size_t r = 0; r < k; ++r) {
    size_t nextChunk = chunks.size();
    if (r + 1 < k) {
      // total * (r + 1) / k, without forming total * (r + 1), which may not
      // fit in 64 bits; the remainder's product is below k * k.
      const uint64_t target = total / k * (r + 1) + total % k * (r + 1) / k;
      size_t c = index.FindChunk(target);
      if (c < chunks.size() &&
          target - chunks[c].uncompressedOffset >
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
