// Walking the chunks of a stream without decoding them, for the chunk
// index: what a Reader checks in a chunk header and a block preamble,
// applied to chunks read from a positional source (bodies skipped) or from
// a plain byte source (bodies read through).
#ifndef QUAZEL_SRC_INDEX_INDEX_WALK_H_
#define QUAZEL_SRC_INDEX_INDEX_WALK_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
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

// The chunks of an index built from seek tables: those walked before the
// first part with a table in full, the listed ones as the tables' entries
// (checked when the index was built), with a mark every kMarkEvery entries
// and at each part's first one that tells where its chunk and its data
// start. A chunk is found from the nearest mark before it by reading the
// entries from there, a few nanoseconds each.
class ListedChunks {
 public:
  static constexpr size_t kMarkEvery = 64;

  struct Mark {
    uint64_t index = 0;     // the chunk's position in the index
    uint64_t chunkEnd = 0;  // just past the data chunk before it (or its part's start)
    uint64_t data = 0;      // where its data starts in the decoded data
    size_t at = 0;          // where its entry starts in `bytes`
  };

  std::vector<ChunkEntry> head;  // the walked chunks before the first part with a table
  uint64_t headData = 0;         // their data
  std::vector<uint8_t> bytes;    // the entries of every part, whole and in order within a part
  std::vector<Mark> marks;       // in chunk order
  size_t count = 0;              // all the chunks, head included

  [[nodiscard]] ChunkEntry entry(size_t i) const noexcept;
  // As ChunkIndex::FindChunk, for an offset within the data.
  [[nodiscard]] size_t find(uint64_t uncompressedOffset) const noexcept;
  // Every chunk as a ChunkEntry, laid out on the first call.
  [[nodiscard]] std::span<const ChunkEntry> all() const;

 private:
  // Calls f(i, entry) for the chunks of mark m's run, in order, until it
  // says true.
  template <typename F>
  void scan(size_t m, const F& f) const noexcept;

  mutable std::once_flag laidOut_;
  mutable std::vector<ChunkEntry> all_;
};

// What the index layer reads of a ChunkIndex without laying a listed one
// out, and how it makes one from seek tables.
struct ChunkIndexAccess {
  [[nodiscard]] static size_t count(const ChunkIndex& ix) noexcept {
    return ix.listed_ ? ix.listed_->count : ix.chunks_.size();
  }
  [[nodiscard]] static ChunkEntry entry(const ChunkIndex& ix, size_t i) noexcept {
    return ix.listed_ ? ix.listed_->entry(i) : ix.chunks_[i];
  }
  [[nodiscard]] static ChunkIndex fromListed(std::shared_ptr<const ListedChunks> listed,
                                             uint64_t compressedSize, uint64_t uncompressedSize) {
    ChunkIndex ix;
    ix.listed_ = std::move(listed);
    ix.compressedSize_ = compressedSize;
    ix.uncompressedSize_ = uncompressedSize;
    return ix;
  }
};

// Sets the private parts of a ChunkIndex.
class ChunkIndexBuilder {
 public:
  // Appends a data chunk; its uncompressed offset follows the previous one.
  void add(uint64_t compressedOffset, uint32_t compressedLen, uint32_t uncompressedLen,
           bool compressed);
  [[nodiscard]] size_t count() const noexcept { return index_.chunks_.size(); }
  void reserve(size_t n) { index_.chunks_.reserve(n); }
  // The chunks added so far, taken out, and their data.
  [[nodiscard]] std::vector<ChunkEntry> take() noexcept { return std::move(index_.chunks_); }
  [[nodiscard]] uint64_t dataLen() const noexcept { return index_.uncompressedSize_; }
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
