// Reading seek tables: the index of a stream from the tables at the end of
// its parts, with everything the tables claim that can be checked without
// reading the data chunks checked up front (doc/format.md, "Seek table").
//
// The parts are found from the end backwards: a footer gives its part's
// start, where the previous part's footer may end. Each part's table is
// read with one read, its chunks checked, and its entries read once, in a
// tight loop that checks them, sums them and notes the few that follow a
// gap. Then the stream is taken forwards under one ChunkFramer, as a walk
// would take it: what lies before the first part with a table is walked;
// in each part with a table the gaps (the identifier, end marks, other
// skippable and empty data chunks) and what follows the last data chunk
// are walked, the first data chunk after each gap is shown to the framer
// as the table gives it, and the data chunks between are counted in one
// go, as they change nothing else in the framer. So the framing rules, end-
// chunk counts included, are applied as a walk applies them; only the data
// chunks' own bytes wait until a read. The entries stay in the table's
// form in the index (ListedChunks).
#include <algorithm>
#include <bit>
#include <cstring>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "index/index_walk.h"
#include "stream/seek_table.h"

namespace quazel {

namespace {

// A listed data chunk that follows bytes the table does not vouch for:
// [from, to) is walked before it.
struct Gap {
  uint64_t from = 0;
  uint64_t to = 0;
  uint64_t before = 0;      // the part's listed chunks before it
  uint64_t dataBefore = 0;  // and their data
  SeekEntry next;
};

// A part whose table holds up. Its entries are in the ListedChunks' bytes;
// its marks count chunks and data from the part's start.
struct TablePart {
  uint64_t start = 0;    // its identifier chunk
  uint64_t tableAt = 0;  // its first table chunk
  uint64_t lastEnd = 0;  // just past its last data chunk
  uint64_t chunks = 0;   // the data chunks listed
  uint64_t dataLen = 0;  // their data
  std::vector<ListedChunks::Mark> marks;
  std::vector<Gap> gaps;
};

// 64 MiB of table lists more than a TiB of data in full chunks.
constexpr uint64_t maxTableLen = uint64_t{64} << 20;

bool readExactly(const PositionalSource& src, uint64_t at, std::span<uint8_t> p) {
  const IoResult r = src.ReadAt(at, p);
  return r.n == p.size();
}

// Checks the table chunks in bytes[base, base + tableLen), which end with
// the footer `fb`, and moves their entries together to `base`: their
// length, with in `cuts` where each table chunk's entries end. False when
// a chunk is not a table chunk of a length the format allows within the
// table, fails its checksum, or the last one does not end in the footer.
bool gatherEntries(std::vector<uint8_t>& bytes, size_t base, size_t tableLen,
                   const uint8_t (&fb)[seekFooterLen], std::vector<size_t>& cuts, size_t& len) {
  size_t pos = 0;
  len = 0;
  while (pos < tableLen) {
    uint8_t* const chunk = bytes.data() + base + pos;
    if (tableLen - pos < ChunkHeaderLen + ChunkChecksumLen) {
      return false;
    }
    const size_t bodyLen = chunkBodyLen(chunk);
    if (chunk[0] != ChunkTypeSeekTable || bodyLen < ChunkChecksumLen || bodyLen > MaxChunkBodyLen ||
        bodyLen > tableLen - pos - ChunkHeaderLen) {
      return false;
    }
    const std::span<const uint8_t> body(chunk + ChunkHeaderLen, bodyLen);
    if (load32(body.data()) != crc(body.subspan(ChunkChecksumLen))) {
      return false;
    }
    pos += ChunkHeaderLen + bodyLen;
    const bool last = pos == tableLen;
    if (last && (bodyLen < ChunkChecksumLen + seekFooterLen ||
                 std::memcmp(body.data() + bodyLen - seekFooterLen, fb, seekFooterLen) != 0)) {
      return false;
    }
    const size_t n = bodyLen - ChunkChecksumLen - (last ? seekFooterLen : 0);
    std::memmove(bytes.data() + base + len, body.data() + ChunkChecksumLen, n);
    len += n;
    cuts.push_back(len);
  }
  return true;
}

// The value of the varint of `len` (1 to 3) bytes at the front of `w`.
inline uint64_t shortVarintOf(uint64_t w, unsigned len) noexcept {
  const uint64_t v = (w & 0x7f) | ((w >> 1) & 0x3f80) | ((w >> 2) & 0x1fc000);
  return v & ((uint64_t{1} << (7 * len)) - 1);
}

// parseSeekEntry for the common entry, without a gap, from the 8 bytes at
// `p` (which may run past it), with no branch that depends on the entry's
// kind or lengths: the bytes it took, or 0 when the entry has a gap or
// breaks a rule (parseSeekEntry then tells which).
inline size_t parseEntryFast(const uint8_t* p, SeekEntry& e) noexcept {
  const uint64_t w = load64(p);
  const uint64_t endsA = ~w & 0x808080;  // the high bits of the bytes that end a varint
  if (endsA == 0) {
    return 0;
  }
  const unsigned lenA = static_cast<unsigned>(std::countr_zero(endsA) >> 3) + 1;
  const uint64_t a = shortVarintOf(w, lenA);
  const uint64_t wb = w >> (8 * lenA);
  const uint64_t endsB = ~wb & 0x808080;
  if ((a & 1) != 0 || endsB == 0) {
    return 0;
  }
  const unsigned lenB = static_cast<unsigned>(std::countr_zero(endsB) >> 3) + 1;
  const uint64_t b = shortVarintOf(wb, lenB);
  const uint64_t bodyLen = a >> 2;
  const uint64_t dataLen = MaxChunkDataLen - b;  // wraps when b is too large, rejected below
  const bool stored = (a & 2) != 0;
  const bool bad = (bodyLen > MaxChunkBodyLen) | (bodyLen <= ChunkChecksumLen) |
                   (b >= MaxChunkDataLen) | (stored & (dataLen != bodyLen - ChunkChecksumLen));
  if (bad) {
    return 0;
  }
  e = {.gap = 0,
       .bodyLen = static_cast<uint32_t>(bodyLen),
       .stored = stored,
       .dataLen = static_cast<uint32_t>(dataLen)};
  return lenA + lenB;
}

// Checks two entries of 4 bytes each in `w` (a 3-byte `a` without a gap,
// a 1-byte data length each), with `room` bytes from the end of the last
// data chunk to the table, and gives their body lengths: false when they
// break a rule (the careful path then reads them one at a time).
inline bool fullChunkPair(uint64_t w, uint64_t room, uint64_t& body0, uint64_t& body1) noexcept {
  const auto entryOk = [](uint64_t e, uint64_t& body) {
    const uint64_t a = shortVarintOf(e, 3);
    body = a >> 2;
    const uint64_t dataLen = MaxChunkDataLen - ((e >> 24) & 0x7f);
    const bool stored = (a & 2) != 0;
    return ((a & 1) == 0) & (body <= MaxChunkBodyLen) & (body > ChunkChecksumLen) &
           (!stored | (dataLen == body - ChunkChecksumLen));
  };
  // The second chunk's room is what the first leaves; it wraps (and is
  // not used) when the first does not fit.
  const bool first = entryOk(w, body0) & (body0 + ChunkHeaderLen <= room);
  const bool second = entryOk(w >> 32, body1);
  return first & second & (body1 + ChunkHeaderLen <= room - ChunkHeaderLen - body0);
}

// Reads the entries of `part`, bytes[base, base + cuts.back()), each whole
// within its table chunk: checks each one and that its chunk lies between
// the identifier and the table, sums them, marks every kMarkEvery-th and
// notes those after a gap. False when anything fails or the sums are not
// the footer's.
bool readEntries(const std::vector<uint8_t>& bytes, size_t base, const std::vector<size_t>& cuts,
                 const SeekFooter& f, TablePart& part) {
  const uint8_t* const p = bytes.data() + base;
  const uint64_t tableAt = part.tableAt;
  const uint64_t most = f.chunks;
  uint64_t chunkEnd = part.start;  // just past the last data chunk placed
  uint64_t count = 0;
  uint64_t data = 0;
  size_t at = 0;
  part.marks.reserve(static_cast<size_t>(f.chunks / ListedChunks::kMarkEvery + 1));
  for (const size_t cut : cuts) {
    while (at < cut) {
      if (count % ListedChunks::kMarkEvery == 0) {
        part.marks.push_back({.index = count, .chunkEnd = chunkEnd, .data = data, .at = base + at});
      }
      // Most entries are those of full chunks: 4 bytes, two to a word.
      // From an even count, the second of two is never a mark's.
      if (count % 2 == 0 && cut - at >= sizeof(uint64_t) && most - count >= 2) {
        const uint64_t w = load64(p + at);
        uint64_t len0 = 0;
        uint64_t len1 = 0;
        if ((w & 0x8080808080808080) == 0x0000808000008080 &&
            fullChunkPair(w, tableAt - chunkEnd, len0, len1)) {
          at += sizeof(uint64_t);
          count += 2;
          data += 2 * MaxChunkDataLen - ((w >> 24) & 0x7f) - (w >> 56);
          chunkEnd += 2 * ChunkHeaderLen + len0 + len1;
          continue;
        }
      }
      SeekEntry e;
      size_t used = cut - at >= sizeof(uint64_t) ? parseEntryFast(p + at, e) : 0;
      if (used == 0) {
        used = parseSeekEntry({p + at, cut - at}, e);
      }
      if (used == 0 || e.gap > tableAt - chunkEnd || count == most) {
        return false;
      }
      const uint64_t offset = chunkEnd + e.gap;
      // The first data chunk comes after the identifier at least.
      if ((count == 0 && e.gap < StreamIdentifierChunk.size()) ||
          e.bodyLen + ChunkHeaderLen > tableAt - offset) {
        return false;
      }
      if (e.gap != 0) {
        part.gaps.push_back(
            {.from = chunkEnd, .to = offset, .before = count, .dataBefore = data, .next = e});
      }
      at += used;
      count++;
      data += e.dataLen;
      chunkEnd = offset + ChunkHeaderLen + e.bodyLen;
    }
  }
  part.chunks = count;
  part.dataLen = data;
  part.lastEnd = chunkEnd;
  return count == f.chunks && data == f.dataLen;
}

// Reads the part whose table ends at `end`, checking the footer against
// the format's limits, every table chunk's type, length and checksum,
// every entry, the entries against the footer's counts and the part's
// extent, and the identifier at the part's start. Its entries are added
// to `bytes`, which is left as it was when the table does not hold up.
std::optional<TablePart> readTablePart(const PositionalSource& src, uint64_t end,
                                       std::vector<uint8_t>& bytes) {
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
  const size_t base = bytes.size();
  const auto tableLen = static_cast<size_t>(f.tableLen);
  bytes.resize(base + tableLen);
  std::vector<size_t> cuts;
  size_t len = 0;
  if (!readExactly(src, part.tableAt, std::span(bytes).subspan(base)) ||
      !gatherEntries(bytes, base, tableLen, fb, cuts, len)) {
    bytes.resize(base);
    return std::nullopt;
  }
  bytes.resize(base + len);
  if (!readEntries(bytes, base, cuts, f, part)) {
    bytes.resize(base);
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

// Frames `part` as a walk would, its data chunks as its table lists them.
bool framePart(const PositionalSource& src, const TablePart& part, ChunkFramer& framer) {
  ChunkIndexBuilder none;
  uint64_t framed = 0;  // listed chunks shown to the framer, and their data
  uint64_t framedData = 0;
  for (const Gap& g : part.gaps) {
    // The chunks since the last gap, which follow a framed data chunk
    // directly, pass the same checks it passed.
    framer.countListed(g.before - framed, g.dataBefore - framedData);
    if (!walkBetween(src, g.from, g.to, framer, none, true) || !frameListed(framer, g.next)) {
      return false;
    }
    framed = g.before + 1;
    framedData = g.dataBefore + g.next.dataLen;
  }
  framer.countListed(part.chunks - framed, part.dataLen - framedData);
  // The end chunk and anything else after the last data chunk; the table's
  // own chunks, skippable, were read whole already.
  return walkBetween(src, part.lastEnd, part.tableAt, framer, none, true);
}

}  // namespace

template <typename F>
void ListedChunks::scan(size_t m, const F& f) const noexcept {
  const Mark& k = marks[m];
  const uint64_t stop = m + 1 < marks.size() ? marks[m + 1].index : count;
  std::span<const uint8_t> p = std::span(bytes).subspan(k.at);
  uint64_t chunkEnd = k.chunkEnd;
  uint64_t data = k.data;
  for (uint64_t i = k.index; i < stop; ++i) {
    SeekEntry e;
    p = p.subspan(parseSeekEntry(p, e));  // checked when the index was built
    const ChunkEntry c{.compressedOffset = chunkEnd + e.gap,
                       .uncompressedOffset = data,
                       .compressedLen = static_cast<uint32_t>(ChunkHeaderLen + e.bodyLen),
                       .uncompressedLen = e.dataLen,
                       .compressed = !e.stored};
    if (f(static_cast<size_t>(i), c)) {
      return;
    }
    chunkEnd = c.compressedOffset + c.compressedLen;
    data += e.dataLen;
  }
}

ChunkEntry ListedChunks::entry(size_t i) const noexcept {
  if (i < head.size()) {
    return head[i];
  }
  const auto it = std::upper_bound(marks.begin(), marks.end(), uint64_t{i},
                                   [](uint64_t n, const Mark& k) { return n < k.index; });
  ChunkEntry found;
  scan(static_cast<size_t>(it - marks.begin()) - 1, [&](size_t j, const ChunkEntry& c) {
    found = c;
    return j == i;
  });
  return found;
}

size_t ListedChunks::find(uint64_t uncompressedOffset) const noexcept {
  if (uncompressedOffset < headData) {
    const auto it = std::upper_bound(
        head.begin(), head.end(), uncompressedOffset,
        [](uint64_t off, const ChunkEntry& e) { return off < e.uncompressedOffset; });
    return static_cast<size_t>(it - head.begin()) - 1;
  }
  const auto it = std::upper_bound(marks.begin(), marks.end(), uncompressedOffset,
                                   [](uint64_t off, const Mark& k) { return off < k.data; });
  size_t found = count;
  scan(static_cast<size_t>(it - marks.begin()) - 1, [&](size_t j, const ChunkEntry& c) {
    found = j;
    return uncompressedOffset - c.uncompressedOffset < c.uncompressedLen;
  });
  return found;
}

std::span<const ChunkEntry> ListedChunks::all() const {
  std::call_once(laidOut_, [this] {
    all_.reserve(count);
    all_ = head;
    for (size_t m = 0; m < marks.size(); ++m) {
      scan(m, [this](size_t, const ChunkEntry& c) {
        all_.push_back(c);
        return false;
      });
    }
  });
  return all_;
}

std::optional<ChunkIndex> indexFromSeekTables(const PositionalSource& src, uint64_t size,
                                              bool checkEndMark) {
  auto listed = std::make_shared<ListedChunks>();
  std::vector<TablePart> parts;  // last part first
  uint64_t end = size;
  while (end > 0) {
    std::optional<TablePart> part = readTablePart(src, end, listed->bytes);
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
  ChunkIndexBuilder head;
  if (!walkBetween(src, 0, end, framer, head, false)) {
    return std::nullopt;
  }
  listed->headData = head.dataLen();
  listed->head = head.take();
  uint64_t count = listed->head.size();
  uint64_t data = listed->headData;
  for (auto it = parts.rbegin(); it != parts.rend(); ++it) {
    if (!framePart(src, *it, framer)) {
      return std::nullopt;
    }
    for (ListedChunks::Mark& k : it->marks) {
      k.index += count;
      k.data += data;
    }
    if (listed->marks.empty()) {
      listed->marks = std::move(it->marks);  // the one part of most streams
    } else {
      listed->marks.insert(listed->marks.end(), it->marks.begin(), it->marks.end());
    }
    count += it->chunks;
    data += it->dataLen;
  }
  if (framer.atEnd() != EndOfStream) {
    return std::nullopt;  // the walk gives the verdict on a truncated part
  }
  listed->count = static_cast<size_t>(count);
  return ChunkIndexAccess::fromListed(std::move(listed), size, data);
}

}  // namespace quazel
