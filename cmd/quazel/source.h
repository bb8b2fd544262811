// The compressed side of the tool's input: a buffered source, and the
// description of a failing stream by what the Reader says went wrong and
// where ("checksum mismatch in chunk 3 at offset 196620").
#ifndef QUAZEL_CMD_QUAZEL_SOURCE_H_
#define QUAZEL_CMD_QUAZEL_SOURCE_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "quazel/io.h"
#include "quazel/stream.h"

namespace cli {

// Reads another source through a buffer of its own, in reads of up to the
// buffer's size, so that a Reader's small reads (a chunk header, then its
// body) cost no system call each. It keeps the input's first bytes, to tell
// a stream from other data before anything is handed out.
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

  [[nodiscard]] uint64_t bytesHandedOut() const { return handedOut_; }
  // True when the bytes handed out end with a whole identifier chunk. Only
  // the chunk lengths are followed for this; the Reader checks the rest.
  [[nodiscard]] bool endsWithIdentifier() const {
    return handedOut_ > 0 && nextChunkAt_ == handedOut_ && headerHave_ == 0 &&
           lastChunkType_ == 0xff;
  }
  // True when the input has ended (EndOfStream handed out) inside a chunk.
  [[nodiscard]] bool endedInsideChunk() const {
    return pending_ == quazel::EndOfStream && begin_ == end_ &&
           (headerHave_ > 0 || nextChunkAt_ > handedOut_);
  }
  // The source's own error (not EndOfStream) handed out, if any.
  [[nodiscard]] const quazel::Error& sourceError() const { return sourceError_; }

 private:
  // Refills the buffer after the waiting bytes.
  void fillBuffer();
  void makeRoom();
  // Follows the chunk lengths over the bytes `p`, about to be handed out.
  void followChunks(std::span<const uint8_t> p);

  quazel::ByteSource& in_;
  std::unique_ptr<uint8_t[]> buf_;  // kBufferLen bytes, not zero-filled
  size_t begin_ = 0;                // first byte not handed out
  size_t end_ = 0;                  // end of the bytes read
  quazel::Error pending_;           // the input's error or end, handed out once drained
  quazel::Error sourceError_;
  uint64_t handedOut_ = 0;
  uint8_t first_[10] = {};  // the input's first bytes
  size_t firstLen_ = 0;
  uint64_t nextChunkAt_ = 0;  // the offset of the next chunk header
  uint8_t header_[4] = {};    // its first headerHave_ bytes
  size_t headerHave_ = 0;
  uint8_t lastChunkType_ = 0;
};

// What a failing stream read through `source` gets as its message, given
// the error a Reader returned and where the Reader says it failed: the
// source's own errors unchanged; "not a quazel stream" when the input does
// not begin with the identifier chunk; otherwise what went wrong and where:
// "truncated (the input ends inside chunk N at offset X)", "corrupt
// (checksum mismatch in chunk N at offset X)" and the like.
[[nodiscard]] quazel::Error describeStreamError(const quazel::Error& err, StreamSource& source,
                                                const quazel::ReaderPosition& failedAt);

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
