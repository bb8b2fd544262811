// Reading a stream from a ByteSource chunk by chunk, for the plain and the
// parallel Reader: readDataChunk takes chunks from the source up to the next
// one that carries data, applying the framing rules of ChunkFramer and
// reading only what each chunk needs.
#ifndef QUAZEL_SRC_STREAM_CHUNK_INPUT_H_
#define QUAZEL_SRC_STREAM_CHUNK_INPUT_H_

#include <cstddef>
#include <cstdint>
#include <span>

#include "stream/stream_internal.h"

namespace quazel {

// The reading side of one input: the source, the framing state, and the
// bytes taken from the source since the input began.
struct ChunkInput {
  explicit ChunkInput(ByteSource* source, bool checkEndMark) noexcept
      : src(source), framer(checkEndMark) {}
  void reset(ByteSource* source) noexcept {
    src = source;
    framer.reset();
    consumed = 0;
    chunksBegun = 0;
    chunkNumber = 0;
    failure = StreamFailure::none;
  }
  ByteSource* src;
  ChunkFramer framer;
  uint64_t consumed = 0;
  uint64_t chunksBegun = 0;                     // chunks whose header has been asked for
  uint64_t chunkNumber = 0;                     // the number of the chunk read last (from 0)
  StreamFailure failure = StreamFailure::none;  // why readDataChunk failed
};

// Buffers for readDataChunk. `scratch` (MaxChunkBodyLen bytes) takes chunk
// headers and the bodies of chunks passed over; `body` (MaxChunkBodyLen bytes)
// a compressed chunk's body; `decoded` (maxBlockSize bytes) a stored
// chunk's data, unless it fits whole in `direct`. `scratch` and `body` may
// be the same buffer. With `bodyInPlace`, a compressed body is first asked
// of the source in place (ByteSource::ReadInPlace), for a caller that
// verifies the chunk before it uses the source again; a stored chunk's
// data is then also taken in place, and copied out as it is checksummed.
struct PullBuffers {
  uint8_t* scratch;
  uint8_t* body;
  uint8_t* decoded;
  std::span<uint8_t> direct = {};
  bool bodyInPlace = false;
};

// The next n bytes of the source where it holds them, or null when it
// cannot hand them out (it then has consumed nothing).
inline const uint8_t* readInPlace(ChunkInput& in, size_t n) {
  const std::span<const uint8_t> bytes = in.src->ReadInPlace(n);
  if (n == 0 || bytes.size() != n) {
    return nullptr;
  }
  in.consumed += n;
  return bytes.data();
}

// Reads chunks from `in` until a data chunk has been read, checking and
// passing over identifier and skippable chunks on the way; `offset` is set
// to the source offset of each chunk as it begins. `stop` is asked before
// each source read (see readFullFrom). Returns false, with `err` set, when
// the stream ends here: EndOfStream at a clean end between chunks (or
// ErrTruncated, see ChunkFramer::atEnd), otherwise the error, with
// `in.failure` saying why.
template <typename Stop>
bool readDataChunk(ChunkInput& in, const Stop& stop, const PullBuffers& buf, DataChunk& chunk,
                   uint64_t& offset, Error& err) {
  ChunkFramer& framer = in.framer;
  const auto readFull = [&](uint8_t* p, size_t n, bool allowEOF) {
    // The end inside a chunk depends on what the part announced so far.
    const Error& endInside = framer.endInsideChunk();
    if (readFullFrom(*in.src, {p, n}, allowEOF, endInside, err, in.consumed, stop)) {
      return true;
    }
    in.failure = err == endInside ? StreamFailure::truncated : StreamFailure::sourceFailed;
    return false;
  };
  const auto framingFailed = [&](Error e) {
    err = std::move(e);
    in.failure = framer.failure();
    return false;
  };
  uint8_t* const b = buf.scratch;
  in.failure = StreamFailure::none;
  for (;;) {
    offset = in.consumed;
    in.chunkNumber = in.chunksBegun++;
    if (!readFull(b, ChunkHeaderLen, true)) {
      if (err == EndOfStream) {
        err = framer.atEnd();
        in.failure = err == EndOfStream ? StreamFailure::none : StreamFailure::truncated;
      }
      return false;
    }
    FramedChunk c;
    if (Error e = framer.onHeader(b, c)) {
      return framingFailed(std::move(e));
    }
    switch (c.kind) {
      case BodyKind::kCompressed: {
        const uint8_t* const inPlace = buf.bodyInPlace ? readInPlace(in, c.bodyLen) : nullptr;
        if (inPlace == nullptr && !readFull(buf.body, c.bodyLen, false)) {
          return false;
        }
        if (Error e = framer.onCompressedBody({inPlace != nullptr ? inPlace : buf.body, c.bodyLen},
                                              chunk)) {
          return framingFailed(std::move(e));
        }
        chunk.inPlaceBody = inPlace;
        return true;
      }

      case BodyKind::kStored: {
        if (!readFull(b, ChunkChecksumLen, false)) {
          return false;
        }
        const uint32_t checksum = load32(b);
        const size_t dataLen = c.bodyLen - ChunkChecksumLen;
        const bool direct = dataLen > 0 && dataLen <= buf.direct.size();
        uint8_t* const dst = direct ? buf.direct.data() : buf.decoded;
        // Data the source holds in place is copied out and checksummed in
        // one pass; other data is read, and checksummed when verified.
        const uint8_t* const inPlace = buf.bodyInPlace ? readInPlace(in, dataLen) : nullptr;
        if (inPlace == nullptr && !readFull(dst, dataLen, false)) {
          return false;
        }
        framer.onStored(checksum, dataLen, chunk);
        chunk.direct = direct;
        if (inPlace != nullptr) {
          chunk.summed = true;
          chunk.sum = maskChecksum(crc32cCopy(crc32cCopyBest(), 0, dst, {inPlace, dataLen}));
        }
        return true;
      }

      default:
        if (!readFull(b, c.bodyLen, false)) {
          return false;
        }
        if (Error e = framer.onControlBody(c, {b, c.bodyLen})) {
          return framingFailed(std::move(e));
        }
        break;
    }
  }
}

}  // namespace quazel

#endif  // QUAZEL_SRC_STREAM_CHUNK_INPUT_H_
