// Walking the chunks of a stream without decoding them, for the chunk
// index: what a Reader checks in a chunk header and a block preamble,
// applied to chunks read from a positional source (bodies skipped) or from
// a plain byte source (bodies read through).
#ifndef QUAZEL_SRC_INDEX_INDEX_WALK_H_
#define QUAZEL_SRC_INDEX_INDEX_WALK_H_

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "quazel/index.h"
#include "stream/stream_internal.h"

namespace quazel {

// Whether the chunk starting at `chunk` (its first `available` bytes: at
// least the header, and for a compressed chunk the checksum and its block's
// whole preamble or as much of the body as there is) is the chunk `entry`
// describes: its type, its length and the length its preamble announces.
[[nodiscard]] bool chunkMatchesEntry(const uint8_t* chunk, size_t available,
                                     const ChunkEntry& entry) noexcept;

// The bytes chunkMatchesEntry needs at most: a header, a checksum and the
// longest preamble.
inline constexpr size_t kEntryCheckLen = ChunkHeaderLen + ChunkChecksumLen + 10;

// Sets the private parts of a ChunkIndex.
class ChunkIndexBuilder {
 public:
  // Appends a data chunk; its uncompressed offset follows the previous one.
  void add(uint64_t compressedOffset, uint32_t compressedLen, uint32_t uncompressedLen,
           bool compressed);
  [[nodiscard]] size_t count() const noexcept { return index_.chunks_.size(); }
  void reserve(size_t n) { index_.chunks_.reserve(n); }
  // Ends the index of a stream `compressedSize` bytes long.
  [[nodiscard]] ChunkIndex finish(uint64_t compressedSize);

 private:
  ChunkIndex index_;
};

// Where a walk reads chunks from: a positional source between two offsets,
// reading only what each chunk's checks need, or a byte source read
// through from its current position.
class WalkInput {
 public:
  virtual ~WalkInput() = default;
  // Reads the chunk header at `pos`. Returns false with `err` EndOfStream
  // at a clean end (no byte left), `endInside` when the stream ends inside
  // the header, or the source's error.
  virtual bool header(uint64_t pos, uint8_t* h, const Error& endInside, Error& err) = 0;
  // Checks that the whole body of `len` bytes after the header at `pos` is
  // there and makes its first `need` (<= len) bytes available in `out`;
  // `endInside` when it is not all there.
  virtual bool body(uint64_t pos, size_t len, size_t need, std::span<const uint8_t>& out,
                    const Error& endInside, Error& err) = 0;
};

// Walks the chunks from `start` to the end of `in`, applying the framing
// rules of `framer` (the Reader's, in its order) and checking block
// preambles, short of decoding data; adds every chunk that carries data to
// `out`. Data chunks that carry nothing are verified whole. Returns the
// offset just past the last chunk, or an error.
struct WalkResult {
  uint64_t end = 0;
  Error err;
};
[[nodiscard]] WalkResult walkChunks(WalkInput& in, uint64_t start, ChunkFramer& framer,
                                    ChunkIndexBuilder& out);

// The same, short of the end: returns EndOfStream where the input ends
// cleanly between chunks, leaving `framer` ready for what follows, so that
// a stream can be walked in pieces.
[[nodiscard]] WalkResult walkRegion(WalkInput& in, uint64_t start, ChunkFramer& framer,
                                    ChunkIndexBuilder& out);

// The index of the `size` bytes of `src` from the seek tables at their
// end (src/index/seek_table.cpp): each part that ends in a table that
// holds up is listed from it, everything before the first such part is
// walked. Nothing when the last part has no usable table or anything
// disagrees: the caller walks the whole stream, which then gives its
// verdict.
[[nodiscard]] std::optional<ChunkIndex> indexFromSeekTables(const PositionalSource& src,
                                                            uint64_t size, bool checkEndMark);

// A WalkInput over [begin, end) of a positional source: one read per chunk
// for its header and the first bytes of its body.
class PositionalWalkInput final : public WalkInput {
 public:
  PositionalWalkInput(const PositionalSource& src, uint64_t end) : src_(src), end_(end) {}
  bool header(uint64_t pos, uint8_t* h, const Error& endInside, Error& err) override;
  bool body(uint64_t pos, size_t len, size_t need, std::span<const uint8_t>& out,
            const Error& endInside, Error& err) override;

 private:
  static constexpr size_t kAheadLen = kEntryCheckLen;
  const PositionalSource& src_;
  const uint64_t end_;
  uint8_t ahead_[kAheadLen] = {};
  size_t aheadLen_ = 0;
  std::vector<uint8_t> body_;  // for the rare body that is needed whole
};

}  // namespace quazel

#endif  // QUAZEL_SRC_INDEX_INDEX_WALK_H_
