/*
 * Completes a chunk that readDataChunk has loaded, working from the buffers alone with no further
 * source reads.
 */
#include "chunk_reader.h"

namespace quazel {

Error verifyDataChunk(DataChunk& chunk, const ChunkBuffers& buf) {
  uint32_t checksum = chunk.checksum;
  if (chunk.compressed) {
    checksum = load32(buf.body);
    // The length cannot wrap: readDataChunk refuses a body shorter than checksumLen.
    const std::span<const uint8_t> block(buf.body + checksumLen, chunk.bodyLen - checksumLen);
    DecodedLenResult n = DecodedLen(block);
    if (n.err) {
      return n.err;
    }
    // Must precede Decode: the length is the block's own claim, and buf.decoded holds just
    // maxBlockSize bytes.
    if (n.len > maxBlockSize) {
      return ErrCorrupt;
    }
    const auto dataLen = static_cast<size_t>(n.len);
    chunk.direct = buf.fitsDirect(dataLen);
    // Either destination holds the whole block, so Decode writes into it
    // and allocates nothing.
    const std::span<uint8_t> dst =
        chunk.direct ? buf.direct : std::span<uint8_t>(buf.decoded, maxBlockSize);
    if (DecodeResult d = Decode(dst, block); d.err) {
      return d.err;
    }
    chunk.dataLen = dataLen;
  }
  // For a stored chunk, dataLen and direct are still as readDataChunk set them.
  return crc({chunkData(chunk, buf), chunk.dataLen}) == checksum ? Error() : ErrCorrupt;
}

}  // namespace quazel
