// The stream engine's shared parts: the format's constants, the chunk codec
// (assembling a chunk, the framing rules a reader applies, verifying a data
// chunk), and reading exact amounts from a source. Nothing here does I/O
// except readFullFrom; the Reader, the Writer, the push coders and the
// ChunkWalker all frame and verify chunks through these functions.
#ifndef QUAZEL_SRC_STREAM_STREAM_INTERNAL_H_
#define QUAZEL_SRC_STREAM_STREAM_INTERNAL_H_

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <utility>

#include "block/block_internal.h"
#include "common/crc32c.h"
#include "quazel/chunk.h"
#include "quazel/errors.h"
#include "quazel/io.h"

namespace quazel {

// The chunk types, lengths and the identifier have their public names
// (<quazel/chunk.h>). The largest chunk body a reader accepts is a checksum
// and the largest block a full chunk can encode to.
static_assert(MaxChunkBodyLen == maxEncodedLenOfMaxBlockSize + ChunkChecksumLen);

// The body of the stream identifier chunk.
inline constexpr std::array<uint8_t, 6> identifierBody = {'q', 'U', 'a', 'Z', 'e', 'L'};

// The announcement chunk a Writer with an end mark puts right after the
// identifier: a header with an empty body.
inline constexpr std::array<uint8_t, 4> announcementChunk = {ChunkTypeEndAnnouncement, 0, 0, 0};
inline constexpr size_t endChunkLen = ChunkHeaderLen + EndChunkBodyLen;

// What goes in front of a stream's first chunk.
enum class StreamPrefix : uint8_t { kNone, kIdentifier, kIdentifierAndAnnouncement };

[[nodiscard]] constexpr size_t prefixLen(StreamPrefix p) noexcept {
  switch (p) {
    case StreamPrefix::kNone:
      return 0;
    case StreamPrefix::kIdentifier:
      return StreamIdentifierChunk.size();
    default:
      return StreamIdentifierChunk.size() + announcementChunk.size();
  }
}

// Writes the prefix into out[0, prefixLen(p)).
void putPrefix(uint8_t* out, StreamPrefix p) noexcept;

// What a writer has put into its current stream: whether the stream has
// begun (its prefix is out), and the counts its end chunk carries. The
// Writer and the push encoder keep one each, so that both open, count and
// close a stream alike.
class StreamTally {
 public:
  explicit StreamTally(bool endMark) noexcept : endMark_(endMark) {}

  // What goes in front of the next chunk: the identifier (and, with end
  // marks, the announcement) before the first one, nothing after.
  [[nodiscard]] StreamPrefix nextPrefix() const noexcept {
    if (begun_) {
      return StreamPrefix::kNone;
    }
    return endMark_ ? StreamPrefix::kIdentifierAndAnnouncement : StreamPrefix::kIdentifier;
  }
  // A data chunk of `dataLen` bytes went out behind nextPrefix().
  void noteChunk(size_t dataLen) noexcept {
    begun_ = true;
    chunks_++;
    dataLen_ += dataLen;
  }
  // Puts the prefix still owed (a stream that carried nothing still gets
  // one, so that the end chunk has a stream to close) and the end chunk
  // into `out`, which has room for outputPrefixRoom + endChunkLen bytes;
  // returns their length.
  size_t putEnd(uint8_t* out) noexcept;
  // The identifier when the stream has not begun, else nothing: what must
  // go out before a chunk that closes a part but carries no data (the seek
  // table). The stream has begun afterwards.
  [[nodiscard]] std::span<const uint8_t> openPart() noexcept;

  [[nodiscard]] bool begun() const noexcept { return begun_; }
  [[nodiscard]] uint64_t chunks() const noexcept { return chunks_; }
  [[nodiscard]] uint64_t dataLen() const noexcept { return dataLen_; }
  void reset() noexcept {
    begun_ = false;
    chunks_ = 0;
    dataLen_ = 0;
  }

 private:
  bool endMark_;
  bool begun_ = false;
  uint64_t chunks_ = 0;   // data chunks put into this stream
  uint64_t dataLen_ = 0;  // their bytes
};

// A writer's chunk buffer: room for the longest prefix, a chunk header and a
// checksum in front of room for the largest block of a full chunk, so that
// all of them can leave in one sink write.
inline constexpr size_t outputPrefixRoom = prefixLen(StreamPrefix::kIdentifierAndAnnouncement);
inline constexpr size_t outputHeaderLen = outputPrefixRoom + ChunkHeaderLen + ChunkChecksumLen;
inline constexpr size_t outputBufferLen = outputHeaderLen + maxEncodedLenOfMaxBlockSize;

// Where an assembled chunk lies in the writer's output buffer: bytes
// [start, end) go to the sink in one write; a stored chunk's data follows in
// a second write of its own.
struct AssembledChunk {
  size_t start;
  size_t end;
  bool stored;
};

// Whether a Writer can encode blocks at `level`.
[[nodiscard]] bool levelSupported(int level) noexcept;

// The one place a chunk's block is encoded: encodes `u` at `level` (which
// levelSupported accepts) into `dst`, which has room for MaxEncodedLen of
// u.size() bytes, and returns its length.
size_t encodeChunkBlock(std::span<uint8_t> dst, std::span<const uint8_t> u, int level);

// Assembles the chunk for `u` (1 to maxBlockSize bytes) in `obuf`
// (outputBufferLen bytes), behind `prefix`. Allocates nothing.
AssembledChunk assembleChunk(uint8_t* obuf, std::span<const uint8_t> u, StreamPrefix prefix,
                             int level);

// Writes the end chunk of a part of `chunks` data chunks carrying `dataLen`
// bytes into out[0, endChunkLen).
void putEndChunk(uint8_t* out, uint64_t chunks, uint64_t dataLen) noexcept;

inline void store32(uint8_t* p, uint32_t v) noexcept { std::memcpy(p, &v, sizeof v); }
inline void store64(uint8_t* p, uint64_t v) noexcept { std::memcpy(p, &v, sizeof v); }

// The 24-bit little-endian body length of a chunk header.
inline size_t chunkBodyLen(const uint8_t* header) noexcept {
  return static_cast<size_t>(header[1]) | static_cast<size_t>(header[2]) << 8 |
         static_cast<size_t>(header[3]) << 16;
}

// A data chunk once framed, before it is verified.
struct DataChunk {
  bool compressed = false;
  size_t bodyLen = 0;      // compressed: its body (checksum and block) length
  size_t preambleLen = 0;  // compressed: bytes of block preamble, parsed once
  uint32_t checksum = 0;   // stored: the checksum read ahead of the data
  size_t dataLen = 0;      // the data's length
  bool direct = false;     // the data is in ChunkBuffers::direct, not in decoded
  // compressed: the body where the source handed it out in place, or null
  // when it was read into ChunkBuffers::body
  const uint8_t* inPlaceBody = nullptr;
  // Why verifyDataChunk refused it.
  StreamFailure failure = StreamFailure::none;
};

struct ChunkBuffers;

// What the body of a framed chunk is.
enum class BodyKind : uint8_t { kCompressed, kStored, kIdentifier, kAnnouncement, kEnd, kSkip };

struct FramedChunk {
  BodyKind kind = BodyKind::kSkip;
  size_t bodyLen = 0;
};

// The framing rules a stream reader applies, in the order that decides the
// error where several apply, and the state they need: whether the
// identifier has come, and, for end marks, what the current stream part
// announced and carried. Fed headers and bodies by whoever reads them (from
// a source, or from bytes pushed in); does no I/O.
class ChunkFramer {
 public:
  explicit ChunkFramer(bool checkEndMark = false) noexcept : checkEndMark_(checkEndMark) {}

  // A new input: its first chunk must be an identifier.
  void reset() noexcept { *this = ChunkFramer(checkEndMark_); }

  // Checks a chunk header (ChunkHeaderLen bytes) where it stands and says
  // what its body is.
  [[nodiscard]] Error onHeader(const uint8_t* header, FramedChunk& chunk) noexcept;
  // Checks the whole body of an identifier, announcement, end or skipped
  // chunk.
  [[nodiscard]] Error onControlBody(const FramedChunk& chunk,
                                    std::span<const uint8_t> body) noexcept;
  // Takes a compressed chunk's whole body: reads its block preamble (the
  // only time it is read) and fills `d`.
  [[nodiscard]] Error onCompressedBody(std::span<const uint8_t> body, DataChunk& d) noexcept;
  // Takes the whole body of a data chunk (compressed or stored), held in
  // `body`, and fills `d` and `bufs` for verifyDataChunk: the block to
  // decode into `decoded`, or a stored chunk's data checked where it lies,
  // behind the checksum.
  [[nodiscard]] Error onWholeDataBody(const FramedChunk& chunk, uint8_t* body, uint8_t* decoded,
                                      DataChunk& d, ChunkBuffers& bufs) noexcept;
  // Takes a stored chunk's checksum and data length; fills `d`.
  void onStored(uint32_t checksum, size_t dataLen, DataChunk& d) noexcept {
    d = DataChunk{.compressed = false, .checksum = checksum, .dataLen = dataLen};
    countData(dataLen);
  }
  // Counts `chunks` data chunks holding `dataLen` bytes that follow a data
  // chunk this framer took, with nothing between: each would pass the
  // checks it passed and change nothing but the counts.
  void countListed(uint64_t chunks, uint64_t dataLen) noexcept {
    chunks_ += chunks;
    dataLen_ += dataLen;
  }

  // The input ended cleanly between chunks: EndOfStream, or ErrTruncated
  // when the part announced an end chunk it has not had.
  [[nodiscard]] const Error& atEnd() const noexcept {
    return awaitingEnd() ? ErrTruncated : EndOfStream;
  }
  // The input ended inside a chunk: ErrCorrupt, or ErrTruncated likewise.
  [[nodiscard]] const Error& endInsideChunk() const noexcept {
    return awaitingEnd() ? ErrTruncated : ErrCorrupt;
  }

  [[nodiscard]] bool announced() const noexcept { return announced_; }
  // Why the last call that returned an error did so.
  [[nodiscard]] StreamFailure failure() const noexcept { return failure_; }

 private:
  Error fail(StreamFailure why, const Error& err) noexcept {
    failure_ = why;
    return err;
  }
  [[nodiscard]] bool awaitingEnd() const noexcept { return checkEndMark_ && announced_ && !ended_; }
  void countData(size_t dataLen) noexcept {
    chunks_++;
    dataLen_ += dataLen;
  }

  bool checkEndMark_;
  bool sawIdentifier_ = false;
  bool afterIdentifier_ = false;  // the last chunk was an identifier
  bool announced_ = false;        // this part announced an end chunk
  bool ended_ = false;            // this part had its end chunk
  uint64_t chunks_ = 0;           // data chunks of this part so far
  uint64_t dataLen_ = 0;          // their uncompressed bytes
  StreamFailure failure_ = StreamFailure::none;
};

// Buffers for verifying (and reading) a data chunk. `body` (MaxChunkBodyLen
// bytes) holds a compressed chunk's body; `decoded` (maxBlockSize bytes) the
// data. A chunk whose data fits whole in `direct` (the caller's buffer, if
// it offers one) has its data put there instead, saving a copy.
struct ChunkBuffers {
  const uint8_t* body;
  uint8_t* decoded;
  std::span<uint8_t> direct = {};

  [[nodiscard]] bool fitsDirect(size_t dataLen) const noexcept { return dataLen <= direct.size(); }
};

// Decodes a compressed chunk's block (in buf.body) into buf.direct when the
// data fits there, else into buf.decoded, setting chunk.direct, and checks
// the data against the chunk's checksum. A stored chunk's data is already in
// place (buf.direct when chunk.direct, else buf.decoded) and is only checked.
[[nodiscard]] Error verifyDataChunk(DataChunk& chunk, const ChunkBuffers& buf) noexcept;

// Where the chunk's data is.
inline const uint8_t* chunkData(const DataChunk& chunk, const ChunkBuffers& buf) noexcept {
  return chunk.direct ? buf.direct.data() : buf.decoded;
}

// Fills `p` completely from `src`, reading again while bytes are missing;
// `stop()` is asked before each read and ends the filling when true.
// Counts the bytes taken in `consumed`. On failure stores in `err` why:
// EndOfStream only when the source ended cleanly before the first byte and
// `allowEOF`; `endInside` for any other end (including
// UnexpectedEndOfStream); any other error of the source as is.
template <typename Stop>
bool readFullFrom(ByteSource& src, std::span<uint8_t> p, bool allowEOF, const Error& endInside,
                  Error& err, uint64_t& consumed, Stop stop) {
  size_t filled = 0;
  while (filled < p.size()) {
    if (stop()) {
      err = ErrCorrupt;
      return false;
    }
    IoResult res = src.Read(p.subspan(filled));
    // A source that claims more than it was offered has still filled at
    // most the part it was given.
    const size_t got = std::min(res.n, p.size() - filled);
    filled += got;
    consumed += got;
    if (filled == p.size()) {
      return true;  // bytes that complete p outweigh any error beside them
    }
    if (res.err) {
      if (res.err == EndOfStream) {
        err = (filled == 0 && allowEOF) ? EndOfStream : endInside;
      } else if (res.err == UnexpectedEndOfStream) {
        err = endInside;
      } else {
        err = std::move(res.err);
      }
      return false;
    }
  }
  return true;
}

}  // namespace quazel

#endif  // QUAZEL_SRC_STREAM_STREAM_INTERNAL_H_
