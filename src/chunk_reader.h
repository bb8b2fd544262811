// Reading a stream chunk by chunk, shared by the plain and the parallel
// Reader: readDataChunk takes chunks from the source up to the next one that
// carries data, and verifyDataChunk turns that chunk into checked data.
#ifndef QUAZEL_SRC_CHUNK_READER_H_
#define QUAZEL_SRC_CHUNK_READER_H_

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>

#include "stream_internal.h"

namespace quazel {

// A data chunk as read from the source, before it is verified.
struct DataChunk {
  bool compressed = false;
  size_t bodyLen = 0;     // compressed: its body (checksum and block) length
  uint32_t checksum = 0;  // stored: the checksum read ahead of the data
  size_t dataLen = 0;     // the data's length, once known
  bool direct = false;    // the data is in ChunkBuffers::direct, not in decoded
};

// Buffers for readDataChunk. `scratch` (maxChunkLen bytes) takes chunk
// headers and the bodies of chunks passed over; `body` (maxChunkLen bytes)
// a compressed chunk's body; `decoded` (maxBlockSize bytes) a stored chunk's
// data. `scratch` and `body` may be the same buffer. A chunk whose data
// fits whole in `direct` (the caller's buffer, if it offers one) has its
// data put there instead of into `decoded`, saving a copy.
struct ChunkBuffers {
  uint8_t* scratch;
  uint8_t* body;
  uint8_t* decoded;
  std::span<uint8_t> direct = {};

  [[nodiscard]] bool fitsDirect(size_t dataLen) const noexcept {
    return dataLen <= direct.size();
  }
};

// Reads chunks from `src` until a data chunk has been read into `buf`,
// checking and passing over identifier and skippable chunks on the way.
// `sawIdentifier` tells whether the stream's first chunk, which must be an
// identifier, has been read. `stop` is asked before each source read (see
// readFullFrom). Returns false, with `err` set, when the stream ends here:
// EndOfStream at a clean end between chunks, otherwise the error.
template <typename Stop>
bool readDataChunk(ByteSource& src, const Stop& stop, bool& sawIdentifier, ChunkBuffers buf,
                   DataChunk& chunk, Error& err) {
  const auto readFull = [&](uint8_t* p, size_t n, bool allowEOF) {
    return readFullFrom(src, {p, n}, allowEOF, err, stop);
  };
  const auto fail = [&](const Error& e) {
    err = e;
    return false;
  };
  uint8_t* const b = buf.scratch;
  for (;;) {
    if (!readFull(b, chunkHeaderLen, true)) {
      return false;
    }
    const uint8_t type = b[0];
    if (!sawIdentifier) {
      if (type != chunkTypeStreamIdentifier) {
        return fail(ErrCorrupt);
      }
      sawIdentifier = true;
    }
    const size_t len = chunkBodyLen(b);
    if (len > maxChunkLen) {
      return fail(ErrUnsupported);
    }

    switch (type) {
      case chunkTypeCompressedData:
        if (len < checksumLen) {
          return fail(ErrCorrupt);
        }
        if (!readFull(buf.body, len, false)) {
          return false;
        }
        chunk = {.compressed = true, .bodyLen = len};
        return true;

      case chunkTypeUncompressedData: {
        if (len < checksumLen) {
          return fail(ErrCorrupt);
        }
        if (!readFull(b, checksumLen, false)) {
          return false;
        }
        const uint32_t checksum = load32(b);
        const size_t dataLen = len - checksumLen;
        if (dataLen > maxBlockSize) {
          return fail(ErrCorrupt);
        }
        const bool direct = buf.fitsDirect(dataLen);
        if (!readFull(direct ? buf.direct.data() : buf.decoded, dataLen, false)) {
          return false;
        }
        chunk = {.compressed = false, .checksum = checksum, .dataLen = dataLen, .direct = direct};
        return true;
      }

      case chunkTypeStreamIdentifier:
        if (len != identifierBody.size()) {
          return fail(ErrCorrupt);
        }
        if (!readFull(b, identifierBody.size(), false)) {
          return false;
        }
        if (std::memcmp(b, identifierBody.data(), identifierBody.size()) != 0) {
          return fail(ErrCorrupt);
        }
        break;

      default:
        if (type < chunkTypeFirstSkippable) {
          return fail(ErrUnsupported);
        }
        if (!readFull(b, len, false)) {
          return false;
        }
        break;
    }
  }
}

// Decodes a compressed chunk's body (in buf.body) into buf.direct when the
// data fits there, else into buf.decoded, setting chunk.dataLen and
// chunk.direct, and checks the data against the chunk's checksum. A stored
// chunk's data is already in place and is only checked.
Error verifyDataChunk(DataChunk& chunk, const ChunkBuffers& buf);

// Where the chunk's data is.
inline const uint8_t* chunkData(const DataChunk& chunk, const ChunkBuffers& buf) noexcept {
  return chunk.direct ? buf.direct.data() : buf.decoded;
}

}  // namespace quazel

#endif  // QUAZEL_SRC_CHUNK_READER_H_
