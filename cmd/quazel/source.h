// The compressed side of the tool's input: a buffered source that follows the
// chunk framing of the bytes it hands out, so that a failing stream can be
// described by where it failed ("checksum mismatch in chunk 3 at offset
// 196620") instead of by the library's bare error.
#ifndef QUAZEL_CMD_QUAZEL_SOURCE_H_
#define QUAZEL_CMD_QUAZEL_SOURCE_H_

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "quazel/io.h"

namespace cli {

// Reads another source through a buffer of its own, in reads of up to the
// buffer's size, so that a Reader's small reads (a chunk header, then its
// body) cost no system call each.
//
// It follows the chunks of the bytes it hands out: which chunk is in
// progress (numbered from 0 in stream order, as -l -v numbers them), where
// it began, and whether the input ended inside it. The bytes of the chunk in
// progress stay in the buffer until the next chunk begins, so that the
// chunk a plain Reader failed on can be examined afterwards.
class StreamSource final : public quazel::ByteSource {
 public:
  explicit StreamSource(quazel::ByteSource& in);

  [[nodiscard]] quazel::IoResult Read(std::span<uint8_t> p) override;

  // Reads ahead until `n` bytes wait in the buffer or the input stops, and
  // returns the waiting bytes, at most `n`. Nothing is handed out.
  std::span<const uint8_t> peek(size_t n);

  // True when the input ends cleanly before its first byte.
  [[nodiscard]] bool endsAtOnce();

  // True when the input begins with the stream identifier chunk (reading
  // ahead for it before anything is handed out).
  [[nodiscard]] bool startsWithIdentifier();
  // True when the bytes the input has delivered so far, up to the
  // identifier's length, are those of the identifier chunk.
  [[nodiscard]] bool beginsLikeIdentifier() const;

  [[nodiscard]] uint64_t bytesHandedOut() const { return handedOut_; }
  // The input ended (EndOfStream handed out) inside a chunk's header or body.
  [[nodiscard]] bool endedInsideChunk() const { return endedInsideChunk_; }
  // The source's own error (not EndOfStream) handed out, if any.
  [[nodiscard]] const quazel::Error& sourceError() const { return sourceError_; }

  // The chunk begun last: its number, the offset of its header, its type
  // and the bytes of it handed out so far (header included). The bytes are
  // empty if no chunk has begun or if they could not be kept (a chunk
  // longer than any valid one).
  [[nodiscard]] uint64_t chunkNumber() const { return chunkNumber_; }
  [[nodiscard]] uint64_t chunkOffset() const { return chunkOffset_; }
  [[nodiscard]] bool anyChunkBegun() const { return chunksBegun_ > 0; }
  [[nodiscard]] std::span<const uint8_t> chunkBytes() const;
  // The type of the chunk before the one begun last (0 if none).
  [[nodiscard]] uint8_t previousChunkType() const { return previousChunkType_; }
  // True when the bytes handed out end with a whole identifier chunk.
  [[nodiscard]] bool endsWithIdentifier() const {
    return chunksBegun_ > 0 && !inChunk_ && headerHave_ == sizeof header_ && header_[0] == 0xff;
  }
  // The number of the chunk whose header is at `offset`, if it is among the
  // last chunks begun (more than a parallel Reader reads ahead).
  [[nodiscard]] std::optional<uint64_t> chunkNumberAt(uint64_t offset) const;

 private:
  // Refills the buffer after the waiting bytes; keeps the chunk in progress.
  void fillBuffer();
  void makeRoom();
  // Follows the framing over `n` bytes handed out from buffer position `pos`.
  void follow(size_t pos, size_t n);

  quazel::ByteSource& in_;
  std::unique_ptr<uint8_t[]> buf_;  // kBufferLen bytes, not zero-filled
  size_t begin_ = 0;                // first byte not handed out
  size_t end_ = 0;                  // end of the bytes read
  quazel::Error pending_;           // the input's error or end, handed out once drained
  quazel::Error sourceError_;
  bool endedInsideChunk_ = false;
  uint64_t handedOut_ = 0;

  // Framing of the bytes handed out.
  uint64_t chunksBegun_ = 0;
  uint64_t chunkNumber_ = 0;
  uint64_t chunkOffset_ = 0;
  bool inChunk_ = false;    // a chunk has begun and not all of it was handed out
  uint8_t first_[10] = {};  // the input's first bytes
  size_t firstLen_ = 0;
  uint8_t header_[4] = {};
  uint8_t previousChunkType_ = 0;
  size_t headerHave_ = 0;
  size_t bodyLeft_ = 0;
  bool keepingChunk_ = false;  // the chunk's bytes start at keepFrom_ in buf_
  size_t keepFrom_ = 0;
  struct ChunkStart {
    uint64_t offset = UINT64_MAX;
    uint64_t number = 0;
  };
  static constexpr size_t kRecentChunks = 256;
  std::array<ChunkStart, kRecentChunks> recentChunks_{};
};

// What a failing stream read through `source` gets as its message, given
// the error a Reader returned and the offset of the chunk it failed on
// (ReaderPosition::chunkOffset): the source's own errors unchanged; "not a
// quazel stream" when the input does not begin with the identifier chunk;
// otherwise what went wrong and where: "truncated (the input ends inside
// chunk N at offset X)", "corrupt (checksum mismatch in chunk N at offset
// X)" and the like. What was wrong with a corrupt chunk is said when it is
// the chunk begun last (always, for a plain Reader).
[[nodiscard]] quazel::Error describeStreamError(const quazel::Error& err, StreamSource& source,
                                                uint64_t failedChunkOffset);

// "not a quazel stream"
extern const quazel::Error errNotAStream;

// A stream that ends right after an identifier chunk is a valid empty
// stream (or part), but none of this project's writers ends one there: with
// an end mark the announcement follows, and without one an empty stream is
// empty. A file cut right after its identifier is far more likely, so -d,
// -t and -l report it: true when `source`, read to its clean end, ended so.
[[nodiscard]] inline bool endsRightAfterIdentifier(const StreamSource& source) {
  return source.endsWithIdentifier();
}
// "truncated (the stream ends right after its identifier, at offset N)"
[[nodiscard]] quazel::Error errEndsAfterIdentifier(const StreamSource& source);

// A library message without the library's "quazel: " in front, for messages
// that begin with the tool's own "quazel: ".
[[nodiscard]] std::string_view withoutLibraryPrefix(std::string_view message);

}  // namespace cli

#endif  // QUAZEL_CMD_QUAZEL_SOURCE_H_
