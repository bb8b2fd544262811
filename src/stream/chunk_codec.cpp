// The chunk codec: assembling a chunk, the framing rules, and verifying a
// data chunk. Pure functions of their arguments (and the framer's state):
// no I/O, no allocation.
#include <cstring>

#include "stream/stream_internal.h"

namespace quazel {

namespace {

// A block is worth storing only when it saves at least an eighth of the
// data: below that, decoding costs more than reading the extra bytes.
bool worthCompressing(size_t blockLen, size_t dataLen) noexcept {
  // The division rounds down: for 800 bytes of data the limit is 700, so a block of 699 bytes is
  // kept and one of 700 is not. Below 8 bytes of data, a block one byte shorter is enough. Empty
  // data gives 0 < 0, so it is stored.
  return blockLen < dataLen - dataLen / 8;
}

// Offsets in the output buffer: the prefix room, then the header and
// checksum of the chunk being written, then its block.
constexpr size_t chunkStart = outputPrefixRoom;
constexpr size_t checksumStart = chunkStart + ChunkHeaderLen;
// A stored chunk ends its output at blockStart, so the header and checksum must fill the bytes
// from chunkStart up to exactly here.
constexpr size_t blockStart = outputHeaderLen;

void putHeader(uint8_t* out, uint8_t type, size_t bodyLen) noexcept {
  out[0] = type;
  // The length takes three bytes, lowest first: 70000 (0x011170) is written as 0x70, 0x11, 0x01.
  // Higher bits are dropped, so bodyLen must stay below 1 << 24.
  out[1] = static_cast<uint8_t>(bodyLen);
  out[2] = static_cast<uint8_t>(bodyLen >> 8);
  out[3] = static_cast<uint8_t>(bodyLen >> 16);
}

}  // namespace

void putPrefix(uint8_t* out, StreamPrefix p) noexcept {
  if (p == StreamPrefix::kNone) {
    return;
  }
  std::memcpy(out, StreamIdentifierChunk.data(), StreamIdentifierChunk.size());
  // The announcement must follow the identifier directly, because a framer that checks end marks
  // accepts it nowhere else.
  if (p == StreamPrefix::kIdentifierAndAnnouncement) {
    std::memcpy(out + StreamIdentifierChunk.size(), announcementChunk.data(),
                announcementChunk.size());
  }
}

bool levelSupported(int level) noexcept { return IsValidEncodeLevel(level); }

size_t encodeChunkBlock(std::span<uint8_t> dst, std::span<const uint8_t> u, int level) {
  return Encode(dst, u, EncodeOptions{.level = level}).size();
}

AssembledChunk assembleChunk(uint8_t* obuf, std::span<const uint8_t> u, StreamPrefix prefix,
                             int level) {
  // The prefix is placed to end where the chunk begins, whatever its length, so that prefix,
  // header, checksum and block form one contiguous range to write. It must not be longer than
  // outputPrefixRoom.
  const size_t start = chunkStart - prefixLen(prefix);
  putPrefix(obuf + start, prefix);

  // The checksum covers the uncompressed data, so it is the same whether the chunk ends up stored
  // or compressed, and a reader can check it only after decoding.
  const uint32_t checksum = crc(u);
  // The room after the header area is MaxEncodedLen of a full chunk, so the
  // block is encoded in place and nothing is allocated.
  const size_t blockLen =
      encodeChunkBlock({obuf + blockStart, outputBufferLen - blockStart}, u, level);

  // A stored chunk leaves the encoded block behind as unused bytes: the returned range stops at
  // blockStart, and the caller must write u itself right after it. The length in the header
  // already counts those bytes.
  const bool stored = !worthCompressing(blockLen, u.size());
  putHeader(obuf + chunkStart, stored ? ChunkTypeUncompressed : ChunkTypeCompressed,
            ChunkChecksumLen + (stored ? u.size() : blockLen));
  store32(obuf + checksumStart, checksum);
  return {start, stored ? blockStart : blockStart + blockLen, stored};
}

void putEndChunk(uint8_t* out, uint64_t chunks, uint64_t dataLen) noexcept {
  putHeader(out, ChunkTypeEnd, EndChunkBodyLen);
  uint8_t* const body = out + ChunkHeaderLen;
  store64(body + ChunkChecksumLen, chunks);
  store64(body + ChunkChecksumLen + 8, dataLen);
  // The checksum comes first in the body but covers the two totals behind it, so they have to be
  // in place before it is computed.
  store32(body, crc({body + ChunkChecksumLen, EndChunkBodyLen - ChunkChecksumLen}));
}

size_t StreamTally::putEnd(uint8_t* out) noexcept {
  // Any prefix still due goes ahead of the end chunk, so out needs room for both, and the returned
  // length counts both.
  const StreamPrefix prefix = nextPrefix();
  putPrefix(out, prefix);
  putEndChunk(out + prefixLen(prefix), chunks_, dataLen_);
  begun_ = true;
  return prefixLen(prefix) + endChunkLen;
}

std::span<const uint8_t> StreamTally::openPart() noexcept {
  // Only the first call for a part yields the identifier; once the part has begun, the result is
  // empty and there is nothing to write.
  if (begun_) {
    return {};
  }
  begun_ = true;
  return StreamIdentifierChunk;
}

// ---------------------------------------------------------------------------
// Framing.

Error ChunkFramer::onHeader(const uint8_t* header, FramedChunk& chunk) noexcept {
  const uint8_t type = header[0];
  // Until an identifier has been seen, any other type means that the input is not a stream. Only
  // the type is judged here; the identifier's content is compared in onControlBody.
  if (!sawIdentifier_) {
    if (type != ChunkTypeIdentifier) {
      return fail(StreamFailure::notAStream, ErrCorrupt);
    }
    sawIdentifier_ = true;
  }
  const size_t len = chunkBodyLen(header);
  // This holds for skippable chunks too, since callers read the body of whatever passes here into
  // buffers of MaxChunkBodyLen bytes.
  if (len > MaxChunkBodyLen) {
    return fail(StreamFailure::badChunkHeader, ErrUnsupported);
  }
  // The flag is cleared by the next header of any type, so only the chunk directly behind an
  // identifier finds it true. Even a skippable chunk in between uses it up.
  const bool afterIdentifier = std::exchange(afterIdentifier_, false);
  chunk.bodyLen = len;
  switch (type) {
    case ChunkTypeCompressed:
    case ChunkTypeUncompressed:
      // Later steps subtract ChunkChecksumLen from the unsigned length, which would wrap around
      // for a shorter body.
      if (len < ChunkChecksumLen) {
        return fail(StreamFailure::badChunkHeader, ErrCorrupt);
      }
      // A stored chunk's data length follows from the header. That of a compressed chunk is known
      // only from its preamble, so onCompressedBody checks it.
      if (type == ChunkTypeUncompressed && len - ChunkChecksumLen > maxBlockSize) {
        return fail(StreamFailure::badChunkHeader, ErrCorrupt);
      }
      if (checkEndMark_ && ended_) {
        return fail(StreamFailure::dataAfterEnd, ErrCorrupt);
      }
      chunk.kind = type == ChunkTypeCompressed ? BodyKind::kCompressed : BodyKind::kStored;
      return Error();

    case ChunkTypeIdentifier:
      // The exact length is required here because onControlBody compares the body without looking
      // at its size.
      if (len != identifierBody.size()) {
        return fail(StreamFailure::badChunkHeader, ErrCorrupt);
      }
      chunk.kind = BodyKind::kIdentifier;
      return Error();

    case ChunkTypeEndAnnouncement:
      // Without end mark checking, announcements and end chunks are passed over like skippable
      // chunks.
      if (!checkEndMark_) {
        break;
      }
      if (!afterIdentifier) {
        // Only the start of a part can announce.
        return fail(StreamFailure::badChunkHeader, ErrCorrupt);
      }
      chunk.kind = BodyKind::kAnnouncement;
      return Error();

    case ChunkTypeEnd:
      if (!checkEndMark_) {
        break;
      }
      // A part has at most one end chunk. Its fixed length lets onControlBody read the checksum
      // and totals at fixed offsets.
      if (ended_ || len != EndChunkBodyLen) {
        return fail(StreamFailure::endChunkMismatch, ErrEndMismatch);
      }
      chunk.kind = BodyKind::kEnd;
      return Error();

    default:
      // Unknown types below the skippable range may matter to decoding, so they stop the stream;
      // those from ChunkTypeFirstSkippable on are ignored.
      if (type < ChunkTypeFirstSkippable) {
        return fail(StreamFailure::reservedChunkType, ErrUnsupported);
      }
      break;
  }
  chunk.kind = BodyKind::kSkip;
  return Error();
}

Error ChunkFramer::onControlBody(const FramedChunk& chunk, std::span<const uint8_t> body) noexcept {
  switch (chunk.kind) {
    case BodyKind::kIdentifier: {
      if (std::memcmp(body.data(), identifierBody.data(), identifierBody.size()) != 0) {
        return fail(StreamFailure::badChunkHeader, ErrCorrupt);
      }
      // A new part begins; the one before must have been complete.
      if (awaitingEnd()) {
        return fail(StreamFailure::truncated, ErrTruncated);
      }
      const bool check = checkEndMark_;
      *this = ChunkFramer(check);
      // Both flags are set after the assignment, which replaced the whole state, counts included.
      // Only checkEndMark_ carries over from the previous part.
      sawIdentifier_ = true;
      afterIdentifier_ = true;
      return Error();
    }
    case BodyKind::kAnnouncement:
      announced_ = true;
      return Error();
    case BodyKind::kEnd: {
      const uint8_t* const b = body.data();
      uint64_t chunks;
      uint64_t dataLen;
      // Copied with memcpy because the totals need not be aligned within the body.
      std::memcpy(&chunks, b + ChunkChecksumLen, sizeof chunks);
      std::memcpy(&dataLen, b + ChunkChecksumLen + 8, sizeof dataLen);
      if (load32(b) != crc(body.subspan(ChunkChecksumLen)) || chunks != chunks_ ||
          dataLen != dataLen_) {
        return fail(StreamFailure::endChunkMismatch, ErrEndMismatch);
      }
      ended_ = true;
      return Error();
    }
    default:
      return Error();
  }
}

Error ChunkFramer::onCompressedBody(std::span<const uint8_t> body, DataChunk& d) noexcept {
  // Only the preamble is parsed here; decoding is left to verifyDataChunk, possibly on another
  // thread. onHeader has made sure that the body holds at least the checksum.
  PreambleResult p = decodedLen(body.subspan(ChunkChecksumLen));
  if (p.err) {
    return fail(StreamFailure::blockDoesNotDecode, p.err);
  }
  if (p.blockLen > maxBlockSize) {
    return fail(StreamFailure::blockDoesNotDecode, ErrCorrupt);
  }
  // All of d is replaced, so a caller that uses inPlaceBody has to set it after this call, as
  // readDataChunk does.
  d = DataChunk{.compressed = true,
                .bodyLen = body.size(),
                .preambleLen = static_cast<size_t>(p.headerLen),
                .checksum = load32(body.data()),
                .dataLen = static_cast<size_t>(p.blockLen)};
  // Counted before the data is verified, so the totals advance in stream order wherever the chunk
  // is decoded.
  countData(d.dataLen);
  return Error();
}

Error ChunkFramer::onWholeDataBody(const FramedChunk& chunk, uint8_t* body, uint8_t* decoded,
                                   DataChunk& d, ChunkBuffers& bufs) noexcept {
  bufs = ChunkBuffers{body, decoded};
  if (chunk.kind == BodyKind::kCompressed) {
    return onCompressedBody({body, chunk.bodyLen}, d);
  }
  onStored(load32(body), chunk.bodyLen - ChunkChecksumLen, d);
  d.direct = true;
  // Stored data is already usable where it lies, so direct points into body behind the checksum
  // and nothing is copied. The body must therefore stay unchanged as long as bufs is used.
  bufs.direct = {body + ChunkChecksumLen, d.dataLen};
  return Error();
}

// ---------------------------------------------------------------------------
// Verifying.

Error verifyDataChunk(DataChunk& chunk, const ChunkBuffers& buf) noexcept {
  if (chunk.compressed) {
    const uint8_t* const body = chunk.inPlaceBody != nullptr ? chunk.inPlaceBody : buf.body;
    // The elements follow the checksum and preamble: with 4 and 2 bytes of those, a 106-byte body
    // leaves 100.
    const std::span<const uint8_t> elements(body + ChunkChecksumLen + chunk.preambleLen,
                                            chunk.bodyLen - ChunkChecksumLen - chunk.preambleLen);
    // Callers look at this flag afterwards to learn which buffer received the data.
    chunk.direct = chunk.dataLen > 0 && buf.fitsDirect(chunk.dataLen);
    uint8_t* const dst = chunk.direct ? buf.direct.data() : buf.decoded;
    // The decoder core is given exactly the decoded length, which the
    // framer bounded by the size of either destination.
    if (const ErrorCode code = decode({dst, chunk.dataLen}, elements); code != ErrorCode::ok) {
      chunk.failure = StreamFailure::blockDoesNotDecode;
      return Error::FromCode(code);
    }
  }
  // Data copied out of the source in place was summed during the copy, so it is not read a second
  // time. Both sums are in masked form, like the stored checksum.
  const uint32_t sum = chunk.summed ? chunk.sum : crc({chunkData(chunk, buf), chunk.dataLen});
  if (sum != chunk.checksum) {
    chunk.failure = StreamFailure::checksumMismatch;
    return ErrCorrupt;
  }
  return Error();
}

// ---------------------------------------------------------------------------
// The public parts of the chunk layer.

ChunkHeader ParseChunkHeader(std::span<const uint8_t, ChunkHeaderLen> header) noexcept {
  return {header[0], chunkBodyLen(header.data())};
}

uint32_t MaskedChecksum(std::span<const uint8_t> data) noexcept { return crc(data); }

std::string_view StreamFailureText(StreamFailure failure) noexcept {
  switch (failure) {
    case StreamFailure::none:
      return "";
    case StreamFailure::notAStream:
      return "not a quazel stream";
    case StreamFailure::badChunkHeader:
      return "bad chunk header";
    case StreamFailure::reservedChunkType:
      return "reserved chunk type";
    case StreamFailure::blockDoesNotDecode:
      return "block does not decode";
    case StreamFailure::checksumMismatch:
      return "checksum mismatch";
    case StreamFailure::truncated:
      return "truncated";
    case StreamFailure::endChunkMismatch:
      return "end chunk mismatch";
    case StreamFailure::dataAfterEnd:
      return "data after the end chunk";
    case StreamFailure::sourceFailed:
      return "the input failed";
  }
  // Reached only by a value outside the enumerators. Without a default case, compilers can warn
  // when a new enumerator has no text.
  return "";
}

}  // namespace quazel
