// ChunkWalker: the chunks of a stream, one at a time, under the Reader's
// framing rules (ChunkFramer), without handing out data.
#include <cstring>

#include "quazel/chunk.h"
#include "stream/stream_internal.h"

namespace quazel {

struct ChunkWalker::State {
  State(ByteSource* source, const ChunkWalkerOptions& o)
      : src(source),
        framer(o.checkEndMark),
        verify(o.verify),
        body(std::make_unique_for_overwrite<uint8_t[]>(MaxChunkBodyLen)),
        decoded(o.verify ? std::make_unique_for_overwrite<uint8_t[]>(maxBlockSize) : nullptr) {}

  Error step(ChunkInfo& info);
  bool readFull(uint8_t* p, size_t n, bool allowEOF) {
    // The walker has nothing that could interrupt a read, so the stop condition is constant. A
    // failed read leaves its error in err.
    return readFullFrom(*src, {p, n}, allowEOF, framer.endInsideChunk(), err, consumed,
                        [] { return false; });
  }
  Error dataChunk(const FramedChunk& c, ChunkInfo& info);

  ByteSource* src;
  ChunkFramer framer;
  bool verify;
  std::unique_ptr<uint8_t[]> body;     // MaxChunkBodyLen bytes
  std::unique_ptr<uint8_t[]> decoded;  // maxBlockSize bytes when verifying
  size_t bodyLen = 0;
  uint64_t consumed = 0;
  // Decoded bytes in the data chunks before the current one.
  uint64_t dataOffset = 0;
  Error err;
};

Error ChunkWalker::State::dataChunk(const FramedChunk& c, ChunkInfo& info) {
  DataChunk d;
  ChunkBuffers bufs{nullptr, nullptr};
  if (Error e = framer.onWholeDataBody(c, body.get(), decoded.get(), d, bufs)) {
    return e;
  }
  info.dataLen = d.dataLen;
  info.checksum = d.checksum;
  // Chunks of 100 and 50 bytes get the offsets 0 and 100, and the next one would get 150.
  info.dataOffset = dataOffset;
  dataOffset += d.dataLen;
  // Without verification the checksum is reported as the chunk states it, and the data is not
  // compared with it.
  return verify ? verifyDataChunk(d, bufs) : Error();
}

Error ChunkWalker::State::step(ChunkInfo& info) {
  info = ChunkInfo();
  info.offset = consumed;
  uint8_t h[ChunkHeaderLen];
  if (src == nullptr) {
    return ErrNoSource;
  }
  if (!readFull(h, sizeof h, true)) {
    // The source's end between chunks is clean only if the framer agrees; it may still be waiting
    // for an end chunk.
    return err == EndOfStream ? framer.atEnd() : err;
  }
  FramedChunk c;
  if (Error e = framer.onHeader(h, c)) {
    return e;
  }
  const ChunkHeader header = ParseChunkHeader(std::span<const uint8_t, ChunkHeaderLen>(h));
  info.type = header.type;
  info.kind = header.kind();
  info.bodyLen = header.bodyLen;
  // Stays zero until the whole body has arrived, so that after a failed read body() is empty
  // instead of showing leftovers of an earlier chunk.
  bodyLen = 0;
  if (!readFull(body.get(), c.bodyLen, false)) {
    return err;
  }
  bodyLen = c.bodyLen;
  if (c.kind == BodyKind::kCompressed || c.kind == BodyKind::kStored) {
    return dataChunk(c, info);
  }
  // A framer that does not check end marks lets end chunks of other lengths through, hence the
  // length test. The totals are reported even if onControlBody then rejects them.
  if (info.kind == ChunkKind::kEnd && bodyLen == EndChunkBodyLen) {
    std::memcpy(&info.endChunks, body.get() + ChunkChecksumLen, 8);
    std::memcpy(&info.endDataLen, body.get() + ChunkChecksumLen + 8, 8);
  }
  return framer.onControlBody(c, {body.get(), c.bodyLen});
}

ChunkWalker::ChunkWalker(ByteSource* source, const ChunkWalkerOptions& options)
    : s_(std::make_unique<State>(source, options)) {}
// Defined here because destroying or moving the unique_ptr needs the complete State.
ChunkWalker::~ChunkWalker() = default;
ChunkWalker::ChunkWalker(ChunkWalker&&) noexcept = default;
ChunkWalker& ChunkWalker::operator=(ChunkWalker&&) noexcept = default;

Error ChunkWalker::Next(ChunkInfo& info) {
  if (!s_) {
    return ErrNoSource;
  }
  // The first error, a clean end included, sticks: later calls return it without reading or
  // touching info, until Reset.
  if (!s_->err) {
    s_->err = s_->step(info);
  }
  return s_->err;
}

std::span<const uint8_t> ChunkWalker::body() const noexcept {
  // The span points into the reused buffer, so the next call of Next overwrites it.
  return s_ ? std::span<const uint8_t>(s_->body.get(), s_->bodyLen) : std::span<const uint8_t>();
}

bool ChunkWalker::endMarkAnnounced() const noexcept { return s_ && s_->framer.announced(); }

void ChunkWalker::Reset(ByteSource* source) noexcept {
  // The buffers and the verify choice are kept. A walker that was moved from has no State, so it
  // stays unusable.
  if (s_) {
    s_->src = source;
    s_->framer.reset();
    s_->consumed = 0;
    s_->dataOffset = 0;
    s_->bodyLen = 0;
    s_->err = Error();
  }
}

}  // namespace quazel
