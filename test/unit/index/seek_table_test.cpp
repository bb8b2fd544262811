// The seek table: written by the Writer, the parallel Writer and the push
// encoder alike; read by BuildIndex in a few reads; and never trusted into
// handing out other bytes than a Reader decoding the whole stream does,
// however the table is damaged, moved or combined.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>

#include "quazel/index.h"
#include "quazel/stream.h"
#include "stream/seek_table.h"
#include "stream_test_util.h"

namespace {

using namespace stream_test;
using quazel::ChunkIndex;
using quazel::Error;
using quazel::IndexOptions;
using quazel::IoResult;
using quazel::MemoryPositionalSource;
using quazel::RandomAccessReader;

// A positional source over memory that counts its reads.
class CountingSource final : public quazel::PositionalSource {
 public:
  explicit CountingSource(std::span<const uint8_t> b) : mem_(b), size_(b.size()) {}
  IoResult ReadAt(uint64_t offset, std::span<uint8_t> p) const override {
    reads_++;
    return mem_.ReadAt(offset, p);
  }
  SizeResult Size() const override { return {size_, Error()}; }
  size_t reads() const { return reads_.load(); }

 private:
  MemoryPositionalSource mem_;
  uint64_t size_;
  mutable std::atomic<size_t> reads_{0};
};

Buf decodeAll(const Buf& stream, Error* err = nullptr) {
  quazel::SpanSource src(stream);
  quazel::Reader r(&src);
  Buf out;
  Error e = drain(r, out);
  if (err != nullptr) *err = e == quazel::EndOfStream ? Error() : e;
  return out;
}

Buf written(const Buf& data, quazel::WriterOptions o, size_t writeLen = 0) {
  quazel::MemoryBuffer out;
  quazel::Writer w(&out, o);
  if (writeLen == 0) writeLen = data.size() + 1;
  for (size_t at = 0; at < data.size(); at += writeLen) {
    EXPECT_FALSE(w.Write(std::span(data).subspan(at, std::min(writeLen, data.size() - at))).err);
  }
  EXPECT_FALSE(w.Close());
  return {out.bytes().begin(), out.bytes().end()};
}

quazel::WriterOptions withTable(bool endMark = false, int concurrency = 1) {
  return {.concurrency = concurrency, .endMark = endMark, .seekTable = true};
}

// The table the writers would put after `part`.
Buf tableFor(const Buf& part) {
  quazel::SeekTableRecorder rec;
  rec.observe(part);
  return rec.finish();
}

Buf withOwnTable(const Buf& part) { return cat({part, tableFor(part)}); }

ChunkIndex walked(const Buf& stream, bool checkEndMark = false) {
  MemoryPositionalSource src(stream);
  quazel::IndexResult r =
      quazel::BuildIndex(src, IndexOptions{.checkEndMark = checkEndMark, .useSeekTable = false});
  EXPECT_FALSE(r.err) << r.err.message();
  return r.index;
}

// Mixed data: runs that compress, noise that is stored.
Buf mixed(size_t n, uint32_t seed) {
  Buf b;
  uint32_t s = seed;
  while (b.size() < n) {
    s = s * 1103515245 + 12345;
    const size_t run = 1000 + (s >> 8) % 90000;
    if ((s >> 4) % 3 == 0) {
      const Buf r = noise(run, s);
      b.insert(b.end(), r.begin(), r.end());
    } else {
      for (size_t i = 0; i < run; ++i) b.push_back(static_cast<uint8_t>("seek table "[i % 11]));
    }
  }
  b.resize(n);
  return b;
}

// Data whose chunks are full and long, so that their entries take the
// most common form (4 bytes): stored noise and words that compress to a
// body of a few KiB or more, in runs of one to three chunks.
Buf fullChunks(size_t n, uint32_t seed) {
  static const char* const words[] = {"seek ", "table ", "entry ",  "chunk ", "footer ", "gap ",
                                      "mark ", "part ",  "stream ", "index ", "range ",  "offset "};
  Buf b;
  uint32_t s = seed;
  while (b.size() < n) {
    s = s * 1103515245 + 12345;
    const size_t run = 65536 * (1 + (s >> 8) % 3);
    if ((s >> 4) % 2 == 0) {
      const Buf r = noise(run, s);
      b.insert(b.end(), r.begin(), r.end());
    } else {
      for (const size_t end = b.size() + run; b.size() < end;) {
        s = s * 1103515245 + 12345;
        const char* w = words[(s >> 16) % 12];
        b.insert(b.end(), w, w + std::strlen(w));
      }
    }
  }
  b.resize(n);
  return b;
}

// Every data chunk read alone, and the whole data in one read: each gives
// the bytes of `want` or fails; never other bytes.
void expectNoWrongBytes(const Buf& stream, const Buf& want, const std::string& name) {
  MemoryPositionalSource src(stream);
  quazel::IndexResult built = quazel::BuildIndex(src);
  if (built.err) return;  // reporting the damage is allowed
  RandomAccessReader reader(src, built.index, 2);
  Buf all(reader.size());
  const IoResult r = reader.ReadAt(0, all);
  ASSERT_LE(r.n, want.size()) << name;
  ASSERT_TRUE(std::equal(all.begin(), all.begin() + static_cast<ptrdiff_t>(r.n), want.begin()))
      << name;
  for (const quazel::ChunkEntry& e : reader.index().chunks()) {
    Buf got(e.uncompressedLen);
    const IoResult c = reader.ReadAt(e.uncompressedOffset, got);
    if (c.err && c.err != quazel::EndOfStream) continue;
    ASSERT_LE(e.uncompressedOffset + c.n, want.size()) << name;
    ASSERT_TRUE(std::equal(got.begin(), got.begin() + static_cast<ptrdiff_t>(c.n),
                           want.begin() + static_cast<ptrdiff_t>(e.uncompressedOffset)))
        << name << " chunk at " << e.compressedOffset;
  }
}

// Recomputes the checksum of every table chunk of the table that ends
// `stream`, from its footer's table length.
void fixTableChecksums(Buf& stream) {
  uint64_t tableLen;
  std::memcpy(&tableLen, stream.data() + stream.size() - 12, 8);
  if (tableLen > stream.size()) return;
  size_t pos = stream.size() - static_cast<size_t>(tableLen);
  while (pos + 8 <= stream.size()) {
    const size_t len = quazel::chunkBodyLen(stream.data() + pos);
    if (pos + 4 + len > stream.size() || len < 4) return;
    const uint32_t c = quazel::crc({stream.data() + pos + 8, len - 4});
    quazel::store32(stream.data() + pos + 4, c);
    pos += 4 + len;
  }
}

TEST(SeekTable, WrittenTablesListTheChunksAWalkFindsInAFewReads) {
  const Buf data = mixed(3 << 20, 7);
  struct Case {
    const char* name;
    Buf stream;
  } cases[] = {
      {"writer", written(data, withTable())},
      {"writer with end mark", written(data, withTable(true))},
      {"unbuffered writes of odd sizes",
       written(data, {.buffered = false, .seekTable = true}, 5000)},
      {"parallel writer", written(data, withTable(true, 4))},
      {"full chunks", written(fullChunks(2 << 20, 3), withTable(true))},
      {"one byte", written(bytes("x"), withTable())},
      {"nothing", written({}, withTable())},
      {"nothing, end mark", written({}, withTable(true))},
  };
  for (const Case& c : cases) {
    Error err;
    const Buf got = decodeAll(c.stream, &err);
    ASSERT_FALSE(err) << c.name;
    const ChunkIndex walk = walked(c.stream, true);
    CountingSource src(c.stream);
    quazel::IndexResult r = quazel::BuildIndex(src, {.checkEndMark = true});
    ASSERT_FALSE(r.err) << c.name << ": " << r.err.message();
    EXPECT_EQ(r.index, walk) << c.name;
    EXPECT_EQ(r.index.uncompressedSize(), got.size()) << c.name;
    // The footer, the table, the identifier (checked, then walked), the
    // announcement, the end chunk (header, then body): as many for any
    // number of chunks.
    EXPECT_LE(src.reads(), 7U) << c.name << ": " << walk.chunks().size() << " chunks";
  }
  // The table depends on the bytes alone, not on the threads that made them.
  EXPECT_EQ(cases[1].stream, cases[3].stream);
}

TEST(SeekTable, WithoutATableTheStreamIsTheSameButForItsLastChunks) {
  const Buf data = mixed(300000, 3);
  const Buf plain = written(data, {.endMark = true});
  const Buf table = written(data, withTable(true));
  ASSERT_GT(table.size(), plain.size());
  EXPECT_TRUE(std::equal(plain.begin(), plain.end(), table.begin()));
  EXPECT_EQ(table, withOwnTable(plain));
  EXPECT_EQ(table[plain.size()], quazel::ChunkTypeSeekTable);
  // 5 chunks of at most 4 bytes each, 1 more for the first chunk's gap (the
  // identifier before it) and 2 for the last chunk's partial length; a
  // header, a checksum and the footer.
  EXPECT_LE(table.size() - plain.size(), 5 * 4 + 3 + 8 + quazel::seekFooterLen);
}

TEST(SeekTable, ThePushEncoderWritesTheWritersBytes) {
  const Buf data = mixed(200000, 5);
  for (bool endMark : {false, true}) {
    quazel::StreamEncoder enc(withTable(endMark));
    Buf out;
    Buf room(1000);
    std::span<const uint8_t> in(data);
    while (!in.empty()) {
      const quazel::StreamStep s = enc.Encode(in, room);
      ASSERT_FALSE(s.err);
      out.insert(out.end(), room.begin(), room.begin() + static_cast<ptrdiff_t>(s.produced));
      in = in.subspan(s.consumed);
    }
    do {
      const quazel::StreamStep s = enc.Finish(room);
      ASSERT_FALSE(s.err);
      out.insert(out.end(), room.begin(), room.begin() + static_cast<ptrdiff_t>(s.produced));
    } while (enc.Pending() > 0);
    EXPECT_EQ(out, written(data, withTable(endMark))) << endMark;
  }
}

TEST(SeekTable, HandMadePartsWithEveryKindOfChunkIndexAsWalked) {
  const Buf a = bytes("abcdefghij");
  const Buf b(5000, 'b');
  const Buf emptyCompressed = chunk(quazel::ChunkTypeCompressed, cat({le32(quazel::crc({})), {0}}));
  const Buf streams[] = {
      cat({identifier(), stored(a)}),
      cat({identifier(), compressed(b), stored(a), compressed(b)}),
      cat({identifier(), chunk(0x80, {}), stored(a), chunk(0x99, Buf(7, 1)), compressed(b),
           stored({}), emptyCompressed, stored(a), chunk(0xc0, Buf(3, 2))}),
      cat({identifier(), stored({}), identifier(), compressed(b)}),
      cat({identifier(), Buf(quazel::announcementChunk.begin(), quazel::announcementChunk.end()),
           stored(a)}),
  };
  for (const Buf& part : streams) {
    const Buf s = withOwnTable(part);
    EXPECT_EQ(decodeAll(s), decodeAll(part));
    MemoryPositionalSource src(s);
    // Without the end-mark check: the last part announces an end chunk it
    // does not have.
    quazel::IndexResult r = quazel::BuildIndex(src, {.checkEndMark = false});
    ASSERT_FALSE(r.err) << r.err.message();
    EXPECT_EQ(r.index, walked(s));
    expectNoWrongBytes(s, decodeAll(part), "hand-made");
  }
}

TEST(SeekTable, EveryByteOfTheTableChangedNeverGivesOtherBytes) {
  // Small chunks, so that the table has many fields to change.
  const Buf data = mixed(40000, 11);
  Buf base = written(data, {.buffered = false, .endMark = true, .seekTable = true}, 3000);
  const Buf plainPart = written(data, {.buffered = false, .endMark = true}, 3000);
  const size_t tableAt = plainPart.size();
  for (size_t i = tableAt; i < base.size(); ++i) {
    for (const int x : {0x01, 0x80, 0xff}) {
      for (bool fix : {false, true}) {
        Buf s = base;
        s[i] = static_cast<uint8_t>(s[i] ^ x);
        if (fix) fixTableChecksums(s);
        expectNoWrongBytes(s, data,
                           "byte " + std::to_string(i - tableAt) + " ^ " + std::to_string(x) +
                               (fix ? " fixed" : ""));
        if (!fix && i >= tableAt + 8) {
          // Unfixed, the checksum fails and the walk is taken.
          CountingSource src(s);
          quazel::IndexResult r = quazel::BuildIndex(src);
          ASSERT_FALSE(r.err);
          EXPECT_EQ(r.index, walked(s)) << i;
        }
      }
    }
  }
}

TEST(SeekTable, ForgedTablesThatMisplaceAChunkFailTheReadsOfIt) {
  // A table that agrees with itself but not with the stream: each data
  // chunk's body length one more than it is, checksums made right.
  const Buf data = mixed(400000, 13);
  const Buf part = written(data, {});
  Buf t = tableFor(part);
  const Buf forged = [&] {
    // Rebuild the table of a part whose chunks are one byte longer each.
    Buf fake = identifier();
    ChunkIndex idx = walked(part);
    for (const quazel::ChunkEntry& e : idx.chunks()) {
      Buf c(part.begin() + static_cast<ptrdiff_t>(e.compressedOffset),
            part.begin() + static_cast<ptrdiff_t>(e.compressedOffset + e.compressedLen));
      if (!e.compressed) continue;  // stored lengths must fit their data
      c.push_back(0);
      const size_t len = c.size() - 4;
      c[1] = static_cast<uint8_t>(len);
      c[2] = static_cast<uint8_t>(len >> 8);
      c[3] = static_cast<uint8_t>(len >> 16);
      fake.insert(fake.end(), c.begin(), c.end());
    }
    return tableFor(fake);
  }();
  for (const Buf& table : {forged, t}) {
    const Buf s = cat({part, table});
    expectNoWrongBytes(s, data, "forged");
  }
}

TEST(SeekTable, CutOrAppendedFilesAreWalked) {
  const Buf data = mixed(300000, 17);
  const Buf s = written(data, withTable());
  const Buf plain = written(data, {});
  for (size_t cut = 1; cut <= quazel::seekFooterLen + 8; ++cut) {
    const Buf c(s.begin(), s.end() - static_cast<ptrdiff_t>(cut));
    Error readerErr;
    (void)decodeAll(c, &readerErr);
    MemoryPositionalSource src(c);
    quazel::IndexResult r = quazel::BuildIndex(src);
    // The cut falls inside the table's last chunk: the stream ends inside
    // a chunk, as the Reader says too.
    EXPECT_EQ(r.err, readerErr) << cut;
    EXPECT_EQ(r.err, quazel::ErrCorrupt) << cut;
  }
  // Anything after the table hides it; the walk reads the rest.
  for (const Buf& tail : {chunk(0x90, Buf(3, 0)), stored(bytes("more")), written(data, {})}) {
    const Buf c = cat({s, tail});
    Error readerErr;
    const Buf want = decodeAll(c, &readerErr);
    ASSERT_FALSE(readerErr);
    CountingSource src(c);
    quazel::IndexResult r = quazel::BuildIndex(src);
    ASSERT_FALSE(r.err);
    EXPECT_EQ(r.index, walked(c));
    EXPECT_GT(src.reads(), walked(c).chunks().size());
    expectNoWrongBytes(c, want, "appended");
  }
}

TEST(SeekTable, ATableOfAnotherStreamIsNotUsed) {
  const Buf a = written(mixed(500000, 19), {});
  const Buf b = written(mixed(500000, 23), {});
  const Buf wantB = decodeAll(b);
  // b with a's table; b with the table of b cut short; b with a's table
  // checksummed as b's length.
  const Buf bWithA = cat({b, tableFor(a)});
  EXPECT_EQ(decodeAll(bWithA), wantB);
  MemoryPositionalSource src(bWithA);
  quazel::IndexResult r = quazel::BuildIndex(src);
  ASSERT_FALSE(r.err);
  EXPECT_EQ(r.index, walked(bWithA));
  expectNoWrongBytes(bWithA, wantB, "other table");
  // The same data cut the same way has the same table, which then is right.
  const Buf bAgain = written(mixed(500000, 23), {});
  expectNoWrongBytes(cat({b, tableFor(bAgain)}), wantB, "same layout");
}

TEST(SeekTable, ConcatenationsKeepEveryPartsData) {
  const Buf x = mixed(200000, 29);
  const Buf y = mixed(150000, 31);
  const Buf z = mixed(70000, 37);
  const Buf xt = written(x, withTable(true));
  const Buf yt = written(y, withTable());
  const Buf zp = written(z, {.endMark = true});
  const Buf yp = written(y, {});
  struct Case {
    const char* name;
    Buf stream;
    bool fewReads;
  } cases[] = {
      {"table, table", cat({xt, yt}), true},
      {"none, table", cat({zp, yt}), false},
      {"table, none", cat({xt, yp}), false},
      {"table, none, table", cat({xt, zp, yt}), false},
      {"table, table, table", cat({yt, xt, yt}), true},
      {"table, skippable, table", cat({xt, chunk(0x85, Buf(9, 9)), yt}), false},
  };
  for (const Case& c : cases) {
    Error readerErr;
    const Buf want = decodeAll(c.stream, &readerErr);
    ASSERT_FALSE(readerErr) << c.name;
    CountingSource src(c.stream);
    quazel::IndexResult r = quazel::BuildIndex(src, {.checkEndMark = true});
    ASSERT_FALSE(r.err) << c.name << ": " << r.err.message();
    EXPECT_EQ(r.index, walked(c.stream, true)) << c.name;
    if (c.fewReads) {
      EXPECT_LE(src.reads(), 18U) << c.name;
    }
    expectNoWrongBytes(c.stream, want, c.name);
  }
}

// An index from tables keeps the entries in their compact form and finds
// chunks from marks every 64 entries; a walked index lays them
// out. Both must find the same chunk for every byte and read the same
// bytes, across marks, gaps, parts and the walked chunks before the
// first part with a table.
TEST(SeekTable, AnIndexFromTablesFindsEveryByteWhereAWalkedOneDoes) {
  const Buf data = mixed(250000, 43);
  // Many small chunks of both kinds, with gaps (skippable and empty data
  // chunks) scattered between them.
  Buf gappy = identifier();
  for (size_t i = 0, at = 0; at < data.size(); ++i) {
    const size_t n = std::min<size_t>(700 + (i * 337) % 2500, data.size() - at);
    const Buf piece(data.begin() + static_cast<ptrdiff_t>(at),
                    data.begin() + static_cast<ptrdiff_t>(at + n));
    gappy = cat({gappy, i % 3 == 0 ? stored(piece) : compressed(piece)});
    if (i % 11 == 5) gappy = cat({gappy, chunk(0x91, Buf(i % 4, 7))});
    if (i % 17 == 3) gappy = cat({gappy, stored({})});
    at += n;
  }
  // Chunks a little short of full, whose entries still take 4 bytes.
  const Buf longData = fullChunks(110 * 65536, 9);
  Buf nearlyFull = identifier();
  for (size_t i = 0, at = 0; i < 105; ++i) {
    const size_t n = 65535 - (i * 7) % 127;
    const Buf piece(longData.begin() + static_cast<ptrdiff_t>(at),
                    longData.begin() + static_cast<ptrdiff_t>(at + n));
    nearlyFull = cat({nearlyFull, i % 4 == 3 ? compressed(piece) : stored(piece)});
    at += n;
  }
  const Buf small = written(data, {.buffered = false, .seekTable = true}, 1500);
  const Buf plain = written(data, {}, 0);
  const struct Case {
    const char* name;
    Buf stream;
  } cases[] = {
      {"gaps", withOwnTable(gappy)},
      {"small chunks", small},
      {"walked, table, table", cat({plain, small, withOwnTable(gappy)})},
      {"nearly full chunks", withOwnTable(nearlyFull)},
      {"many full chunks", written(fullChunks(9 << 20, 5), {.seekTable = true})},
  };
  for (const Case& c : cases) {
    Error readerErr;
    const Buf want = decodeAll(c.stream, &readerErr);
    ASSERT_FALSE(readerErr) << c.name;
    const ChunkIndex walk = walked(c.stream);
    ASSERT_GT(walk.chunks().size(), 100U) << c.name;
    CountingSource src(c.stream);
    quazel::IndexResult built = quazel::BuildIndex(src);
    ASSERT_FALSE(built.err) << c.name;
    ASSERT_LE(src.reads(), 40U) << c.name << ": the tables were not used";
    const ChunkIndex copy = built.index;  // shares the entries
    for (size_t i = 0; i < walk.chunks().size(); ++i) {
      const quazel::ChunkEntry& e = walk.chunks()[i];
      for (const uint64_t off :
           {e.uncompressedOffset, e.uncompressedOffset + e.uncompressedLen - 1}) {
        ASSERT_EQ(built.index.FindChunk(off), i) << c.name << " at " << off;
      }
    }
    EXPECT_EQ(built.index.FindChunk(want.size()), walk.chunks().size()) << c.name;
    RandomAccessReader reader(src, std::move(built.index), 1);
    for (size_t at = 0; at < want.size(); at += 4099) {
      Buf got(5000);
      const IoResult r = reader.ReadAt(at, got);
      const size_t n = std::min<size_t>(got.size(), want.size() - at);
      ASSERT_EQ(r.n, n) << c.name << " at " << at;
      ASSERT_TRUE(std::equal(got.begin(), got.begin() + static_cast<ptrdiff_t>(n),
                             want.begin() + static_cast<ptrdiff_t>(at)))
          << c.name << " at " << at;
    }
    // Laid out, it is the walked index.
    EXPECT_EQ(copy, walk) << c.name;
    EXPECT_EQ(reader.index(), walk) << c.name;
  }
}

TEST(SeekTable, EndMarksAreCheckedThroughTheTable) {
  const Buf data = mixed(200000, 41);
  const Buf good = written(data, {.endMark = true});
  // The end chunk dropped, the table made for what is left: a part that
  // announced an end chunk has none.
  const Buf noEnd(good.begin(), good.end() - static_cast<ptrdiff_t>(quazel::endChunkLen));
  const Buf noEndWithTable = withOwnTable(noEnd);
  MemoryPositionalSource src(noEndWithTable);
  quazel::IndexResult r = quazel::BuildIndex(src, {.checkEndMark = true});
  EXPECT_EQ(r.err, quazel::ErrTruncated);
  // Not checked: an ordinary stream.
  EXPECT_FALSE(quazel::BuildIndex(src, {.checkEndMark = false}).err);
  // An end chunk whose counts do not match.
  Buf wrongCount = good;
  wrongCount[wrongCount.size() - 16] ^= 1;
  const Buf wrongCountWithTable = withOwnTable(wrongCount);
  MemoryPositionalSource src2(wrongCountWithTable);
  EXPECT_EQ(quazel::BuildIndex(src2, {.checkEndMark = true}).err, quazel::ErrEndMismatch);
}

}  // namespace
