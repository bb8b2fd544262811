#include "chunk_reader.h"

namespace quazel {

Error verifyDataChunk(DataChunk& chunk, const uint8_t* body, uint8_t* decoded) {
  uint32_t checksum = chunk.checksum;
  if (chunk.compressed) {
    checksum = load32(body);
    const std::span<const uint8_t> block(body + checksumLen, chunk.bodyLen - checksumLen);
    DecodedLenResult n = DecodedLen(block);
    if (n.err) {
      return n.err;
    }
    if (n.len > maxBlockSize) {
      return ErrCorrupt;
    }
    // decoded is large enough, so Decode writes into it and allocates
    // nothing.
    if (DecodeResult d = Decode({decoded, maxBlockSize}, block); d.err) {
      return d.err;
    }
    chunk.dataLen = static_cast<size_t>(n.len);
  }
  return crc({decoded, chunk.dataLen}) == checksum ? Error() : ErrCorrupt;
}

}  // namespace quazel
