// Constants of the stream format shared by the Reader and the Writer.
#ifndef QUAZEL_SRC_STREAM_INTERNAL_H_
#define QUAZEL_SRC_STREAM_INTERNAL_H_

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <utility>

#include "block_internal.h"
#include "crc32c.h"
#include "quazel/errors.h"
#include "quazel/io.h"

namespace quazel {

// Chunk types. 0x02..0x7f are reserved (a reader must stop), 0x80..0xfe
// are skippable.
inline constexpr uint8_t chunkTypeCompressedData = 0x00;
inline constexpr uint8_t chunkTypeUncompressedData = 0x01;
inline constexpr uint8_t chunkTypeFirstSkippable = 0x80;
inline constexpr uint8_t chunkTypeStreamIdentifier = 0xff;

inline constexpr size_t checksumLen = 4;
inline constexpr size_t chunkHeaderLen = 4;

// The largest chunk body a reader accepts: a checksum and the largest block
// a full chunk can encode to.
inline constexpr size_t maxChunkLen = maxEncodedLenOfMaxBlockSize + checksumLen;
static_assert(maxChunkLen == 76494);

// The body of the stream identifier chunk, and the whole chunk.
inline constexpr std::array<uint8_t, 6> identifierBody = {'q', 'U', 'a', 'Z', 'e', 'L'};
inline constexpr std::array<uint8_t, 10> identifierChunk = {
    chunkTypeStreamIdentifier, 0x06, 0x00, 0x00, 'q', 'U', 'a', 'Z', 'e', 'L'};

// The writer's output buffer: the identifier chunk, a chunk header and a
// checksum in front of room for the largest block of a full chunk, so that
// all of them can leave in one sink write.
inline constexpr size_t outputHeaderLen = identifierChunk.size() + chunkHeaderLen + checksumLen;
inline constexpr size_t outputBufferLen = outputHeaderLen + maxEncodedLenOfMaxBlockSize;
static_assert(outputHeaderLen == 18);
static_assert(outputBufferLen == 76508);

// Where an assembled chunk lies in the writer's output buffer: bytes
// [start, end) go to the sink in one write; a stored chunk's data follows in
// a second write of its own.
struct AssembledChunk {
  size_t start;
  size_t end;
  bool stored;
};

// Assembles the chunk for `u` (1 to maxBlockSize bytes) in `obuf`
// (outputBufferLen bytes), behind the identifier chunk when
// `withIdentifier`. Allocates nothing.
AssembledChunk assembleChunk(uint8_t* obuf, std::span<const uint8_t> u, bool withIdentifier);

inline void store32(uint8_t* p, uint32_t v) noexcept { std::memcpy(p, &v, sizeof v); }

// The 24-bit little-endian body length of a chunk header.
inline size_t chunkBodyLen(const uint8_t* header) noexcept {
  return static_cast<size_t>(header[1]) | static_cast<size_t>(header[2]) << 8 |
         static_cast<size_t>(header[3]) << 16;
}

// Fills `p` completely from `src`, reading again while bytes are missing;
// `stop()` is asked before each read and ends the filling when true. On
// failure stores in `err` why: EndOfStream only when the source ended
// cleanly before the first byte and `allowEOF`; ErrCorrupt for any other end
// (including UnexpectedEndOfStream); any other error of the source as is.
template <typename Stop>
bool readFullFrom(ByteSource& src, std::span<uint8_t> p, bool allowEOF, Error& err, Stop stop) {
  size_t filled = 0;
  while (filled < p.size()) {
    if (stop()) {
      err = ErrCorrupt;
      return false;
    }
    IoResult res = src.Read(p.subspan(filled));
    // A source that claims more than it was offered has still filled at
    // most the part it was given.
    filled += std::min(res.n, p.size() - filled);
    if (filled == p.size()) {
      return true;  // bytes that complete p outweigh any error beside them
    }
    if (res.err) {
      if (res.err == EndOfStream) {
        err = (filled == 0 && allowEOF) ? EndOfStream : ErrCorrupt;
      } else if (res.err == UnexpectedEndOfStream) {
        err = ErrCorrupt;
      } else {
        err = std::move(res.err);
      }
      return false;
    }
  }
  return true;
}

}  // namespace quazel

#endif  // QUAZEL_SRC_STREAM_INTERNAL_H_
