// The chunks of the quazel stream format, for programs that walk a stream
// without decoding it: list its chunks, find its uncompressed size, check
// its framing or checksums, or split the work of decoding it.
//
// A stream is a sequence of chunks. Each chunk is a 4-byte header (a type
// byte, then the body length as a 24-bit little-endian number) followed by
// its body:
//
//   type 0x00  compressed data: a masked CRC-32C of the uncompressed data
//              (4 bytes, little-endian), then one block (<quazel/block.h>)
//              of at most 65536 decoded bytes;
//   type 0x01  uncompressed data: the same checksum, then the data itself,
//              at most 65536 bytes;
//   type 0xff  stream identifier: exactly the 6 bytes "qUaZeL". A stream
//              begins with one; more may follow (concatenated streams);
//   0x02-0x7f  reserved: a reader must stop with ErrUnsupported;
//   0x80-0xfe  skippable: a reader passes over them. Two of them have a
//              meaning (see doc/format.md): 0xfd announces, right after
//              the identifier, that the stream part closes with an end
//              chunk; 0xfe is that end chunk, holding the number of data
//              chunks and the uncompressed length of the part.
//
// No body is longer than 76494 bytes (a checksum and the largest block of
// a full chunk).
//
//     quazel::ChunkWalker walk(&source);
//     quazel::ChunkInfo c;
//     while (!(err = walk.Next(c))) {
//       if (c.carriesData()) total += c.dataLen;
//     }
//     if (err != quazel::EndOfStream) { ... }
#ifndef QUAZEL_CHUNK_H_
#define QUAZEL_CHUNK_H_

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>

#include "quazel/errors.h"
#include "quazel/export.h"
#include "quazel/io.h"

namespace quazel {

// Why a stream failed, as the Reader or StreamDecoder that read it saw
// it. The error itself stays what the contracts say (ErrCorrupt,
// ErrTruncated, ...); this says which rule the stream broke.
enum class StreamFailure : uint8_t {
  none,                // no failure, or the stream ended cleanly
  notAStream,          // the first chunk is not the stream identifier
  badChunkHeader,      // a header breaks a rule: a data chunk shorter than its
                       // checksum or longer than 65536 bytes of data, a chunk
                       // longer than any chunk may be (ErrUnsupported), a
                       // malformed identifier, an announcement out of place
  reservedChunkType,   // a chunk of a reserved type that may not be skipped
  blockDoesNotDecode,  // a compressed chunk's block is not valid, or claims more
                       // than 65536 bytes
  checksumMismatch,    // the data differs from what its checksum says
  truncated,           // the input ends inside a chunk, or before the end chunk
                       // its part announced
  endChunkMismatch,    // an end chunk that is malformed or whose counts differ
                       // from the data chunks before it
  dataAfterEnd,        // a data chunk after its part's end chunk
  sourceFailed,        // the source's own error, or an exception it threw
};

// A short description of a failure, as in "checksum mismatch": lower case,
// no final period; "" for StreamFailure::none.
[[nodiscard]] QUAZEL_EXPORT std::string_view StreamFailureText(StreamFailure failure) noexcept;

// Chunk types (doc/format.md, "Chunks").
inline constexpr uint8_t ChunkTypeCompressed = 0x00;       // a checksum and one block
inline constexpr uint8_t ChunkTypeUncompressed = 0x01;     // a checksum and the data as is
inline constexpr uint8_t ChunkTypeFirstSkippable = 0x80;   // 0x80..0xfe: readers skip them
inline constexpr uint8_t ChunkTypeEndAnnouncement = 0xfd;  // the part closes with an end chunk
inline constexpr uint8_t ChunkTypeEnd = 0xfe;              // a part's counts, checked
inline constexpr uint8_t ChunkTypeIdentifier = 0xff;       // opens every part

// A chunk header: the type byte and a 3-byte little-endian body length.
inline constexpr size_t ChunkHeaderLen = 4;
// The masked CRC-32C at the start of a data chunk's body.
inline constexpr size_t ChunkChecksumLen = 4;
// The most uncompressed data one data chunk carries.
inline constexpr size_t MaxChunkDataLen = 65536;
// The longest body any chunk may have.
inline constexpr size_t MaxChunkBodyLen = 76494;
// The body of an end chunk: a masked CRC-32C of the 16 bytes that follow,
// the number of data chunks (8 bytes) and the uncompressed length (8 bytes),
// all little-endian.
inline constexpr size_t EndChunkBodyLen = 20;

// The stream identifier chunk, header included.
inline constexpr std::array<uint8_t, 10> StreamIdentifierChunk = {
    ChunkTypeIdentifier, 0x06, 0x00, 0x00, 'q', 'U', 'a', 'Z', 'e', 'L'};

// What a chunk is, by its type byte.
enum class ChunkKind : uint8_t {
  kCompressed,
  kUncompressed,
  kIdentifier,
  kEndAnnouncement,
  kEnd,
  kSkippable,  // any other type from 0x80 to 0xfe
  kReserved,   // 0x02 to 0x7f
};

// A parsed chunk header.
struct ChunkHeader {
  uint8_t type = 0;    // the type byte
  size_t bodyLen = 0;  // 0 to 0xffffff; valid only up to MaxChunkBodyLen
  // What the type byte says the chunk is.
  [[nodiscard]] constexpr ChunkKind kind() const noexcept {
    switch (type) {
      case ChunkTypeCompressed:
        return ChunkKind::kCompressed;
      case ChunkTypeUncompressed:
        return ChunkKind::kUncompressed;
      case ChunkTypeIdentifier:
        return ChunkKind::kIdentifier;
      case ChunkTypeEndAnnouncement:
        return ChunkKind::kEndAnnouncement;
      case ChunkTypeEnd:
        return ChunkKind::kEnd;
      default:
        return type >= ChunkTypeFirstSkippable ? ChunkKind::kSkippable : ChunkKind::kReserved;
    }
  }
};

// Parses the 4 header bytes of a chunk. Any 4 bytes form a header; whether
// it is acceptable where it stands is for a reader (or ChunkWalker) to say.
[[nodiscard]] QUAZEL_EXPORT ChunkHeader
ParseChunkHeader(std::span<const uint8_t, ChunkHeaderLen> header) noexcept;

// The masked CRC-32C that data chunks (and the end chunk) store.
[[nodiscard]] QUAZEL_EXPORT uint32_t MaskedChecksum(std::span<const uint8_t> data) noexcept;

// One chunk met by a ChunkWalker.
struct ChunkInfo {
  uint8_t type = 0;                       // the type byte
  ChunkKind kind = ChunkKind::kReserved;  // what the type byte says
  size_t bodyLen = 0;                     // without the 4 header bytes
  uint64_t offset = 0;                    // of its header, from where the walk began
  size_t dataLen = 0;                     // data chunks: the uncompressed bytes carried
  uint32_t checksum = 0;                  // data chunks: the checksum stored
  uint64_t dataOffset = 0;                // data chunks: uncompressed offset of its data
  uint64_t endChunks = 0;                 // end chunk: the data chunk count it holds
  uint64_t endDataLen = 0;                // end chunk: the uncompressed length it holds
  // Whether it is a data chunk (compressed or stored).
  [[nodiscard]] bool carriesData() const noexcept {
    return kind == ChunkKind::kCompressed || kind == ChunkKind::kUncompressed;
  }
};

// How a ChunkWalker checks what it walks.
struct ChunkWalkerOptions {
  // Decode each data chunk and compare its checksum (ErrCorrupt, or the
  // decoder's error, on failure). Off: only the framing and the block
  // preambles are checked.
  bool verify = false;
  // Check end chunks as a Reader with ReaderOptions::checkEndMark does (on
  // by default, as there).
  bool checkEndMark = true;
};

// Reads a stream from a ByteSource chunk by chunk, applying every framing
// rule of the Reader (the same errors, in the same order): the first chunk
// is an identifier, lengths are in range, reserved types stop the walk, a
// compressed chunk's block preamble is valid and announces at most 65536
// bytes. Memory: one chunk body (76494 bytes), plus 65536 bytes to decode
// into when verifying, allocated by the constructor. Reads only what each
// chunk needs, so the source may go on with other data after the stream.
class QUAZEL_EXPORT ChunkWalker {
 public:
  // Walks `source` (which must outlive the walker) from its current position.
  explicit ChunkWalker(ByteSource* source, const ChunkWalkerOptions& options = {});
  ~ChunkWalker();
  // Moves the walk; the moved-from walker may only be destroyed or assigned.
  ChunkWalker(ChunkWalker&&) noexcept;
  // Moves the walk as the move constructor does.
  ChunkWalker& operator=(ChunkWalker&&) noexcept;

  // Reads the next chunk and describes it in `info`. Returns none, or
  // EndOfStream at the clean end of the input (between two chunks), or the
  // error that stops the walk, which is then returned by every later call.
  // ErrTruncated at the end when end marks are checked and the last part
  // announced one it did not have.
  [[nodiscard]] Error Next(ChunkInfo& info);

  // The body of the chunk `Next` last described; valid until the next call.
  [[nodiscard]] std::span<const uint8_t> body() const noexcept;

  // Whether the current stream part announced an end chunk.
  [[nodiscard]] bool endMarkAnnounced() const noexcept;

  // Starts a walk of a new input.
  void Reset(ByteSource* source) noexcept;

 private:
  struct State;
  std::unique_ptr<State> s_;
};

}  // namespace quazel

#endif  // QUAZEL_CHUNK_H_
