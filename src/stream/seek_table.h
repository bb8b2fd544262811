// The seek table: a list of a stream part's data chunks (where each one is,
// how long it is and how much data it carries) in skippable chunks at the
// end of the part, with a fixed-size footer as the very last bytes, so that
// a reader with random access finds every chunk from two reads at the end
// of the file. The layout is in doc/format.md ("Seek table"); the writers
// build it here, the index layer reads it (src/index/seek_table.cpp).
#ifndef QUAZEL_SRC_STREAM_SEEK_TABLE_H_
#define QUAZEL_SRC_STREAM_SEEK_TABLE_H_

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "block/block_internal.h"
#include "quazel/chunk.h"
#include "quazel/io.h"

namespace quazel {

// The chunk type of the table's chunks, in the skippable range next to the
// end marks (0xfd, 0xfe).
inline constexpr uint8_t ChunkTypeSeekTable = 0xfc;

// The footer: the last 36 bytes of the last table chunk's body, and so of
// the part.
//   0  8  the part's length in bytes, from its identifier chunk up to the
//         first table chunk
//   8  8  the number of data chunks the table lists
//  16  8  their decoded length
//  24  8  the table's length: all its chunks, headers included
//  32  4  "qzST"
inline constexpr size_t seekFooterLen = 36;
inline constexpr uint8_t seekFooterMagic[4] = {'q', 'z', 'S', 'T'};

// The most bytes one entry takes: its kind and length (3 bytes), a gap (10)
// and its data length (3).
inline constexpr size_t seekEntryMaxLen = 16;

// The footer's fields.
struct SeekFooter {
  uint64_t partLen = 0;
  uint64_t chunks = 0;
  uint64_t dataLen = 0;
  uint64_t tableLen = 0;
};

// Reads a footer; false when the magic is not there.
[[nodiscard]] bool parseSeekFooter(std::span<const uint8_t, seekFooterLen> b,
                                   SeekFooter& f) noexcept;

// One entry, as stored: the bytes between the end of the previous data
// chunk (or the part's start) and this chunk's header, the chunk's body
// length, its type and its data length.
struct SeekEntry {
  uint64_t gap = 0;
  uint32_t bodyLen = 0;
  bool stored = false;
  uint32_t dataLen = 0;
};

// Reads a varint of at most 3 bytes at p[at, n) into `v`, advancing `at`;
// false when it is not there whole or is longer.
[[nodiscard]] inline bool readShortVarint(const uint8_t* p, size_t n, size_t& at,
                                          uint64_t& v) noexcept {
  v = 0;
  for (unsigned shift = 0; shift < 21; shift += 7) {
    if (at == n) {
      return false;
    }
    const uint8_t b = p[at++];
    v |= uint64_t{b & 0x7fU} << shift;
    if (b < 0x80) {
      return true;
    }
  }
  return false;
}

// Reads the entry at the front of `p`: the bytes it took, or 0 when `p`
// does not begin with a whole entry whose values the format allows (a
// body of at most MaxChunkBodyLen bytes carrying 1 to 65536 bytes of data,
// a stored chunk's data filling its body; its first and last varints at
// most 3 bytes long, as any value they may hold is). Inline: a long
// table's entries are read twice, a few nanoseconds each.
[[nodiscard]] inline size_t parseSeekEntry(std::span<const uint8_t> p, SeekEntry& e) noexcept {
  constexpr uint64_t checksumBytes = 4;
  constexpr uint64_t maxBody = MaxChunkBodyLen;
  constexpr uint64_t maxData = MaxChunkDataLen;
  size_t at = 0;
  uint64_t a = 0;
  if (!readShortVarint(p.data(), p.size(), at, a)) {
    return 0;
  }
  e.gap = 0;
  if ((a & 1) != 0) {
    const int ng = readUvarint(p.subspan(at), e.gap);
    if (ng == 0 || e.gap == 0) {
      return 0;  // a gap is written only when there is one
    }
    at += static_cast<size_t>(ng);
  }
  uint64_t b = 0;
  if (!readShortVarint(p.data(), p.size(), at, b)) {
    return 0;
  }
  const uint64_t bodyLen = a >> 2;
  if (bodyLen > maxBody || bodyLen <= checksumBytes || b >= maxData) {
    return 0;
  }
  e.bodyLen = static_cast<uint32_t>(bodyLen);
  e.stored = (a & 2) != 0;
  e.dataLen = static_cast<uint32_t>(maxData - b);
  if (e.stored && e.dataLen != e.bodyLen - checksumBytes) {
    return 0;
  }
  return at;
}

// Follows the chunks of a part as their bytes go by, in the order a writer
// produces them (the identifier, data chunks, end marks), and builds the
// part's table. Bytes may come in pieces of any size.
class SeekTableRecorder {
 public:
  // Takes the next bytes of the part.
  void observe(std::span<const uint8_t> p) noexcept;
  // The table for everything observed, which must end between chunks: its
  // chunks, footer included, ready to follow the part.
  [[nodiscard]] std::vector<uint8_t> finish() const;
  // Forgets everything: a new part begins.
  void reset() noexcept { *this = SeekTableRecorder(); }

 private:
  void endChunk();

  uint64_t partLen_ = 0;  // bytes observed
  uint64_t lastEnd_ = 0;  // offset just past the last data chunk
  uint64_t chunks_ = 0;   // data chunks with data
  uint64_t dataLen_ = 0;  // their data
  std::vector<uint8_t> entries_;
  std::vector<size_t> cuts_;  // where in entries_ a new table chunk begins
  // The chunk being observed: its first bytes (header, checksum, preamble).
  uint8_t head_[18] = {};
  size_t headLen_ = 0;
  uint64_t chunkStart_ = 0;
  uint64_t chunkLeft_ = 0;  // bytes of the current chunk still to come
};

// A ByteSink that passes everything on to `target` and records the chunks
// going by.
class SeekTableSink final : public ByteSink {
 public:
  IoResult Write(std::span<const uint8_t> p) override;

  ByteSink* target = nullptr;
  SeekTableRecorder recorder;
};

}  // namespace quazel

#endif  // QUAZEL_SRC_STREAM_SEEK_TABLE_H_
