// Reading seek tables: the index of a stream from the tables at the end of
// its parts, with everything the tables claim that can be checked without
// reading the data chunks checked up front (doc/format.md, "Seek table").
//
// The parts are found from the end backwards: a footer gives its part's
// start, where the previous part's footer may end. Then the stream is
// taken forwards under one ChunkFramer, as a walk would take it: what lies
// before the first part with a table is walked; in each part with a table
// the non-data chunks (the identifier, end marks, other skippable and empty
// data chunks, and the table itself) are walked and the data chunks are
// taken from the table, each one's header shown to the framer as the table
// gives it. So the framing rules, end-chunk counts included, are applied as
// a walk applies them; only the data chunks' own bytes wait until a read.
#include <cstring>
#include <optional>
#include <utility>
#include <vector>

#include "index/index_walk.h"
#include "stream/seek_table.h"

namespace quazel {

namespace {

// A part whose table holds up. Its entries stay in the table's bytes (a
// few bytes each) and are read again where they are needed.
struct TablePart {
  uint64_t start = 0;    // its identifier chunk
  uint64_t tableAt = 0;  // its first table chunk
  uint64_t end = 0;      // just past its footer
  uint64_t chunks = 0;   // the data chunks listed
  std::vector<uint8_t> table;
  std::vector<std::pair<size_t, size_t>> entries;  // [from, to) in table, per table chunk
};

// Calls `f(offset, entry)` for every entry of `part` in order, with the
// offset of its chunk's header; false when an entry is not whole, or a
// chunk would not lie between the identifier and the table, or `f` says
// false.
template <typename F>
bool forEachEntry(const TablePart& part, const F& f) {
  uint64_t dataChunkEnd = part.start;  // just past the last data chunk placed
  bool first = true;
  for (const auto& [from, to] : part.entries) {
    std::span<const uint8_t> entries(part.table.data() + from, to - from);
    while (!entries.empty()) {
      SeekEntry e;
      const size_t used = parseSeekEntry(entries, e);
      if (used == 0 || e.gap > part.tableAt - dataChunkEnd) {
        return false;
      }
      entries = entries.subspan(used);
      const uint64_t offset = dataChunkEnd + e.gap;
      // The first data chunk comes after the identifier at least.
      if ((first && e.gap < StreamIdentifierChunk.size()) ||
          e.bodyLen + ChunkHeaderLen > part.tableAt - offset || !f(offset, e)) {
        return false;
      }
      first = false;
      dataChunkEnd = offset + ChunkHeaderLen + e.bodyLen;
    }
  }
  return true;
}

// 64 MiB of table lists more than a TiB of data in full chunks.
constexpr uint64_t maxTableLen = uint64_t{64} << 20;

bool readExactly(const PositionalSource& src, uint64_t at, std::span<uint8_t> p) {
  const IoResult r = src.ReadAt(at, p);
  return r.n == p.size();
}

// Reads the part whose table ends at `end`, checking the footer against
// the format's limits, every table chunk's type, length and checksum,
// every entry, the entries against the footer's counts and the part's
// extent, and the identifier at the part's start.
std::optional<TablePart> readTablePart(const PositionalSource& src, uint64_t end) {
  constexpr uint64_t minTableLen = ChunkHeaderLen + ChunkChecksumLen + seekFooterLen;
  if (end < minTableLen + StreamIdentifierChunk.size()) {
    return std::nullopt;
  }
  uint8_t fb[seekFooterLen];
  SeekFooter f;
  if (!readExactly(src, end - seekFooterLen, fb) ||
      !parseSeekFooter(std::span<const uint8_t, seekFooterLen>(fb), f)) {
    return std::nullopt;
  }
  if (f.tableLen < minTableLen || f.tableLen > end || f.partLen < StreamIdentifierChunk.size() ||
      f.partLen > end - f.tableLen ||
      f.chunks > f.partLen / (ChunkHeaderLen + ChunkChecksumLen + 1) || f.dataLen < f.chunks ||
      f.dataLen > f.chunks * MaxChunkDataLen) {
    return std::nullopt;
  }
  TablePart part;
  part.end = end;
  part.tableAt = end - f.tableLen;
  part.start = part.tableAt - f.partLen;
  uint8_t id[StreamIdentifierChunk.size()];
  if (!readExactly(src, part.start, id) ||
      std::memcmp(id, StreamIdentifierChunk.data(), sizeof id) != 0) {
    return std::nullopt;
  }
  // The whole table in one read; a table too long for any stream a
  // process would index this way is not used.
  if (f.tableLen > maxTableLen) {
    return std::nullopt;
  }
  part.table.resize(static_cast<size_t>(f.tableLen));
  if (!readExactly(src, part.tableAt, part.table)) {
    return std::nullopt;
  }
  uint64_t pos = part.tableAt;
  while (pos < end) {
    const uint8_t* const chunk = part.table.data() + (pos - part.tableAt);
    if (end - pos < ChunkHeaderLen + ChunkChecksumLen) {
      return std::nullopt;
    }
    const size_t bodyLen = chunkBodyLen(chunk);
    if (chunk[0] != ChunkTypeSeekTable || bodyLen < ChunkChecksumLen || bodyLen > MaxChunkBodyLen ||
        bodyLen > end - pos - ChunkHeaderLen) {
      return std::nullopt;
    }
    const std::span<const uint8_t> body(chunk + ChunkHeaderLen, bodyLen);
    if (load32(body.data()) != crc(body.subspan(ChunkChecksumLen))) {
      return std::nullopt;
    }
    pos += ChunkHeaderLen + bodyLen;
    const bool last = pos == end;
    if (last && (bodyLen < ChunkChecksumLen + seekFooterLen ||
                 std::memcmp(body.data() + bodyLen - seekFooterLen, fb, seekFooterLen) != 0)) {
      return std::nullopt;
    }
    const size_t from = static_cast<size_t>(pos - part.tableAt) - bodyLen + ChunkChecksumLen;
    part.entries.emplace_back(from, from + bodyLen - ChunkChecksumLen - (last ? seekFooterLen : 0));
  }
  uint64_t dataLen = 0;
  const bool whole = forEachEntry(part, [&](uint64_t, const SeekEntry& e) {
    dataLen += e.dataLen;
    return ++part.chunks <= f.chunks;
  });
  if (!whole || part.chunks != f.chunks || dataLen != f.dataLen) {
    return std::nullopt;
  }
  return part;
}

// Walks [from, to), which must hold whole chunks and, when `noData`, no
// data chunk that carries data. False when anything there breaks a rule.
bool walkChunksBetween(const PositionalSource& src, uint64_t from, uint64_t to, ChunkFramer& framer,
                       ChunkIndexBuilder& out, bool noData) {
  PositionalWalkInput in(src, to);
  ChunkIndexBuilder gap;
  ChunkIndexBuilder& into = noData ? gap : out;
  const WalkResult r = walkRegion(in, from, framer, into);
  return r.err == EndOfStream && r.end == to && gap.count() == 0;
}

// Most listed chunks follow each other with nothing between them.
inline bool walkBetween(const PositionalSource& src, uint64_t from, uint64_t to,
                        ChunkFramer& framer, ChunkIndexBuilder& out, bool noData) {
  return from == to || walkChunksBetween(src, from, to, framer, out, noData);
}

// Shows the framer a data chunk the table lists, as its header and length
// would show it.
bool frameListed(ChunkFramer& framer, const SeekEntry& e) {
  const uint8_t h[ChunkHeaderLen] = {
      e.stored ? ChunkTypeUncompressed : ChunkTypeCompressed, static_cast<uint8_t>(e.bodyLen),
      static_cast<uint8_t>(e.bodyLen >> 8), static_cast<uint8_t>(e.bodyLen >> 16)};
  FramedChunk c;
  if (framer.onHeader(h, c)) {
    return false;
  }
  DataChunk d;
  framer.onStored(0, e.dataLen, d);  // counts the chunk for the end chunk
  return true;
}

}  // namespace

std::optional<ChunkIndex> indexFromSeekTables(const PositionalSource& src, uint64_t size,
                                              bool checkEndMark) {
  std::vector<TablePart> parts;  // last part first
  uint64_t end = size;
  while (end > 0) {
    std::optional<TablePart> part = readTablePart(src, end);
    if (!part) {
      break;
    }
    end = part->start;
    parts.push_back(std::move(*part));
  }
  if (parts.empty()) {
    return std::nullopt;
  }
  ChunkFramer framer(checkEndMark);
  ChunkIndexBuilder builder;
  size_t listed = 0;
  for (const TablePart& p : parts) {
    listed += static_cast<size_t>(p.chunks);
  }
  builder.reserve(listed);
  if (!walkBetween(src, 0, end, framer, builder, false)) {
    return std::nullopt;
  }
  for (auto it = parts.rbegin(); it != parts.rend(); ++it) {
    uint64_t pos = it->start;
    const bool listedOk = forEachEntry(*it, [&](uint64_t offset, const SeekEntry& e) {
      if (!walkBetween(src, pos, offset, framer, builder, true) || !frameListed(framer, e)) {
        return false;
      }
      const auto len = static_cast<uint32_t>(ChunkHeaderLen + e.bodyLen);
      builder.add(offset, len, e.dataLen, !e.stored);
      pos = offset + len;
      return true;
    });
    if (!listedOk) {
      return std::nullopt;
    }
    // The end chunk and anything else after the last data chunk; the
    // table's own chunks, skippable, were read whole already.
    if (!walkBetween(src, pos, it->tableAt, framer, builder, true)) {
      return std::nullopt;
    }
  }
  if (framer.atEnd() != EndOfStream) {
    return std::nullopt;  // the walk gives the verdict on a truncated part
  }
  return builder.finish(size);
}

}  // namespace quazel
