// The chunk index, positional reads, splitting and the saved index, each
// checked against a Reader decoding the whole stream.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <random>
#include <string>
#include <thread>

#include "alloc_counter.h"
#include "quazel/index.h"
#include "quazel/stream.h"
#include "scratch_dir.h"
#include "stream_test_util.h"

namespace {

using namespace stream_test;
using quazel::ChunkIndex;
using quazel::Error;
using quazel::IoResult;
using quazel::MemoryPositionalSource;
using quazel::RandomAccessReader;

// What a Reader decoding the whole stream gives: its data and its error
// (none for a clean end).
struct FullDecode {
  Buf data;
  Error err;
};

// A clean end becomes the absent error, so that the result compares directly with what BuildIndex
// reports for a good stream. checkEndMark is passed on for pieces of a marked stream, which cannot
// satisfy an end mark that speaks of the whole.
FullDecode decodeAll(const Buf& stream, bool checkEndMark = true) {
  quazel::SpanSource src(stream);
  quazel::Reader r(&src, {.checkEndMark = checkEndMark});
  FullDecode out;
  out.err = drain(r, out.data);
  if (out.err == quazel::EndOfStream) out.err = Error();
  return out;
}

// The second argument is the length in bytes, not a number of copies: repeated("xyz", 40) appends
// 14 copies, 42 bytes, and cuts them to 40. With an empty s and n above 0 the loop would not end.
Buf repeated(std::string_view s, size_t n) {
  Buf b;
  while (b.size() < n) b.insert(b.end(), s.begin(), s.end());
  b.resize(n);
  return b;
}

// The chunk takes 4 header bytes plus len, so skippable(0x80, 2) moves the chunks behind it by 6
// bytes.
Buf skippable(uint8_t type, size_t len) { return chunk(type, Buf(len, 0x5a)); }
// Eight bytes, a header and a checksum, with no data. Such a chunk gets no entry in the index but
// still shifts the offsets after it.
Buf emptyStored() { return stored({}); }

// A whole stream written by the Writer.
Buf written(const Buf& data) {
  // Close comes before the bytes are copied out, so nothing the Writer may still hold is missing.
  // The checks are EXPECTs because ASSERT needs a function returning void.
  quazel::MemoryBuffer out;
  quazel::Writer w = quazel::NewWriter(&out);
  EXPECT_FALSE(w.Write(data).err);
  EXPECT_FALSE(w.Close());
  return {out.bytes().begin(), out.bytes().end()};
}

struct NamedStream {
  const char* name;
  Buf stream;
};

// Small streams of every kind of chunk, with chunks of a few bytes so that
// every range can be tried.
std::vector<NamedStream> smallStreams() {
  // The lengths are small because expectEveryRange grows with the square of the data. The longest
  // streams here hold 10 + 40 + 1 + 40 = 91 bytes, which already makes 4464 reads.
  const Buf a = bytes("abcdefghij");
  const Buf b = repeated("xyz", 40);
  const Buf c = bytes("K");
  return {
      {"empty", {}},
      {"identifier only", identifier()},
      {"one stored", cat({identifier(), stored(a)})},
      {"one compressed", cat({identifier(), compressed(b)})},
      {"stored and compressed",
       cat({identifier(), stored(a), compressed(b), stored(c), compressed(b)})},
      {"skippable chunks between", cat({identifier(), skippable(0x80, 0), stored(a),
                                        skippable(0xfb, 7), compressed(b), skippable(0x99, 3)})},
      {"empty data chunks",
       cat({identifier(), emptyStored(), stored(a), compressed({}), emptyStored(), stored(c)})},
      {"concatenated streams", cat({identifier(), stored(a), compressed(b), identifier(), stored(c),
                                    identifier(), compressed(b)})},
      {"identifier then skippable only", cat({identifier(), skippable(0x80, 5), identifier()})},
  };
}

// An error is recorded but does not stop the caller, which then goes on with whatever index came
// back; look at the first failure when several follow.
ChunkIndex buildOrFail(const quazel::PositionalSource& src) {
  quazel::IndexResult r = quazel::BuildIndex(src);
  EXPECT_FALSE(r.err) << r.err.message();
  return std::move(r.index);
}

// Every range [a, b) of the data, read through `reader`, equals the slice
// of the full decode; a range running past the end gives the part that
// exists and EndOfStream.
void expectEveryRange(const RandomAccessReader& reader, const Buf& want, const char* name) {
  const size_t n = want.size();
  // Starts go one past the end and ends go two past it, so ranges that touch the end, cross it or
  // lie wholly behind it are all tried.
  for (size_t a = 0; a <= n + 1; ++a) {
    for (size_t b = a; b <= n + 2; ++b) {
      Buf got(b - a, 0xee);
      const IoResult r = reader.ReadAt(a, got);
      // With n = 10, the range [8, 12) has 2 existing bytes and [11, 12) has none. The test of a
      // against n keeps the unsigned subtraction from wrapping.
      const size_t exist = a < n ? std::min(b, n) - a : 0;
      ASSERT_EQ(r.n, exist) << name << " [" << a << ", " << b << ")";
      // The empty range has to be asked about first: it succeeds even past the end, where b > n
      // holds too. A range ending exactly at n falls to the last branch, so reaching the end
      // without crossing it is no EndOfStream.
      if (b == a) {
        ASSERT_FALSE(r.err) << name;
      } else if (b > n) {
        ASSERT_EQ(r.err, quazel::EndOfStream) << name << " [" << a << ", " << b << ")";
      } else {
        ASSERT_FALSE(r.err) << name << " [" << a << ", " << b << "): " << r.err.message();
      }
      // A range starting at or past the end compares nothing; its start is
      // kept inside `want`, as an iterator beyond the end may not be formed.
      ASSERT_TRUE(std::equal(got.begin(), got.begin() + static_cast<ptrdiff_t>(exist),
                             want.begin() + static_cast<ptrdiff_t>(std::min(a, n))))
          << name << " [" << a << ", " << b << ")";
    }
  }
}

TEST(ChunkIndex, EveryRangeOfSmallStreamsEqualsTheFullDecode) {
  for (const NamedStream& s : smallStreams()) {
    const FullDecode full = decodeAll(s.stream);
    ASSERT_FALSE(full.err) << s.name;
    // The reader works on this source, and the source on the stream, so they are declared in that
    // order and destroyed in reverse.
    MemoryPositionalSource src(s.stream);
    RandomAccessReader reader(src, buildOrFail(src), 2);
    EXPECT_EQ(reader.size(), full.data.size()) << s.name;
    // The compressed size counts the whole stream, with its identifiers, skippable chunks and
    // empty chunks, though none of those has an entry.
    EXPECT_EQ(reader.index().compressedSize(), s.stream.size()) << s.name;
    expectEveryRange(reader, full.data, s.name);
  }
}

TEST(ChunkIndex, ReadingThroughABytesourceGivesTheSameIndexAsSkippingBodies) {
  for (const NamedStream& s : smallStreams()) {
    // The index must not depend on how the source cuts its reads, whether a header arrives at once
    // or a byte at a time.
    for (Delivery d : {Delivery::kWhole, Delivery::kOneByte, Delivery::kEmptyReads}) {
      MemoryPositionalSource positional(s.stream);
      ScriptedSource sequential(s.stream, d);
      quazel::IndexResult r = quazel::BuildIndex(sequential);
      ASSERT_FALSE(r.err) << s.name << ": " << r.err.message();
      EXPECT_EQ(r.index, buildOrFail(positional)) << s.name;
    }
  }
}

// Chunks without data are placed among the others on purpose: they must leave no entry, yet be
// counted in the compressed offsets of what follows.
TEST(ChunkIndex, ListsDataChunksWithTheirOffsets) {
  const Buf a = bytes("abcdefghij");
  const Buf b = repeated("xyz", 40);
  const Buf s = cat({identifier(), stored(a), skippable(0x80, 2), compressed(b), emptyStored(),
                     identifier(), stored(a)});
  MemoryPositionalSource src(s);
  const ChunkIndex index = buildOrFail(src);
  const uint32_t storedLen = static_cast<uint32_t>(stored(a).size());
  const uint32_t compLen = static_cast<uint32_t>(compressed(b).size());
  // Each entry gives the compressed offset, the data offset, the chunk's length with its header,
  // its data length and whether it is compressed. With 10 bytes of identifier and 18 for
  // stored(a), the second entry starts at 10 + 18 + 6 = 34. The third lies behind that chunk, 8
  // bytes of empty chunk and 10 of a second identifier; its data offset is 10 + 40 = 50.
  const std::vector<quazel::ChunkEntry> want = {
      {10, 0, storedLen, 10, false},
      {10 + storedLen + 6, 10, compLen, 40, true},
      {10 + storedLen + 6 + compLen + 8 + 10, 50, storedLen, 10, false},
  };
  EXPECT_EQ(std::vector<quazel::ChunkEntry>(index.chunks().begin(), index.chunks().end()), want);
  EXPECT_EQ(index.uncompressedSize(), 60u);
  // The first and last byte of each chunk are looked up, as an off-by-one search would go wrong
  // there. An offset equal to the data size gives 3, the number of chunks, meaning that no chunk
  // holds it.
  EXPECT_EQ(index.FindChunk(0), 0u);
  EXPECT_EQ(index.FindChunk(9), 0u);
  EXPECT_EQ(index.FindChunk(10), 1u);
  EXPECT_EQ(index.FindChunk(49), 1u);
  EXPECT_EQ(index.FindChunk(50), 2u);
  EXPECT_EQ(index.FindChunk(59), 2u);
  EXPECT_EQ(index.FindChunk(60), 3u);
}

// Several MiB of mixed data in full chunks from the Writer, read at random
// ranges from a file through pread.
TEST(ChunkIndex, RandomRangesOfALargeStreamFromAFile) {
  // The fixed seed makes a failing range come back on the next run.
  std::mt19937_64 rng(7);
  Buf data;
  // A third of the parts are noise and the others repeat a phrase, so the file mixes data that
  // compresses well with data that does not, about 3 MB in all.
  for (unsigned part = 0; part < 24; ++part) {
    const Buf piece =
        part % 3 == 0 ? noise(70000 + part * 1000, part) : repeated("large stream ", 150000);
    data.insert(data.end(), piece.begin(), piece.end());
  }
  const Buf stream = written(data);
  quazel_test::ScratchDir dir;
  quazel_test::writeTextFile("s.qz", std::string(stream.begin(), stream.end()));
  const int fd = ::open("s.qz", O_RDONLY);
  ASSERT_GE(fd, 0);
  quazel::FdPositionalSource src(fd);
  RandomAccessReader reader(src, buildOrFail(src));
  ASSERT_EQ(reader.size(), data.size());
  for (int i = 0; i < 300; ++i) {
    const uint64_t a = rng() % data.size();
    // Every tenth read may be as long as 300000 bytes and so span several chunks of at most 65536;
    // the rest stay within 9000. Adding 1 rules out empty reads, which follow a rule of their own.
    const size_t len = static_cast<size_t>(rng() % (i % 10 == 0 ? 300000 : 9000)) + 1;
    Buf got(len);
    const IoResult r = reader.ReadAt(a, got);
    // Starts are always inside the data, but a length may run past it; the part that exists is
    // then returned together with EndOfStream.
    const size_t exist = static_cast<size_t>(std::min<uint64_t>(len, data.size() - a));
    ASSERT_EQ(r.n, exist);
    ASSERT_EQ(r.err, exist < len ? quazel::EndOfStream : Error());
    ASSERT_TRUE(std::equal(got.begin(), got.begin() + static_cast<ptrdiff_t>(exist),
                           data.begin() + static_cast<ptrdiff_t>(a)))
        << "at " << a << " len " << len;
  }
  ::close(fd);
}

TEST(ChunkIndex, ReadsPastTheEndAndEmptyReads) {
  // This is 1000 bytes of data, not 1000 copies, so offset 1000 below is the first one past the
  // end.
  const Buf data = repeated("0123456789", 1000);
  const Buf s = written(data);
  MemoryPositionalSource src(s);
  RandomAccessReader reader(src, buildOrFail(src));
  Buf p(10);
  EXPECT_EQ(reader.ReadAt(1000, p).err, quazel::EndOfStream);
  EXPECT_EQ(reader.ReadAt(1000, p).n, 0u);
  // Adding the 10 bytes asked for to this offset would wrap round to 9, inside the data. The bound
  // has to be checked without that sum.
  EXPECT_EQ(reader.ReadAt(UINT64_MAX, p).err, quazel::EndOfStream);
  // A read across the end gives its 5 bytes and the error in one result, so a caller must use n
  // before acting on err.
  const IoResult tail = reader.ReadAt(995, p);
  EXPECT_EQ(tail.n, 5u);
  EXPECT_EQ(tail.err, quazel::EndOfStream);
  const IoResult none = reader.ReadAt(UINT64_MAX, {});
  EXPECT_EQ(none.n, 0u);
  EXPECT_FALSE(none.err);
}

// Broken framing is found while indexing, with the error a Reader gives.
TEST(ChunkIndex, MalformedStreamsFailAtIndexTimeWithTheReadersError) {
  const Buf a = bytes("abcd");
  // Most cases append their fault to this good stream, so indexing has to get past valid chunks
  // before it meets the bad one.
  const Buf good = cat({identifier(), stored(a), compressed(repeated("ab", 100))});
  // All six bytes have the continuation bit set, so the length they should spell does not end
  // within the block.
  Buf badPreamble = compressedBlock(a, {0xff, 0xff, 0xff, 0xff, 0xff, 0xff});
  // Some faults sit just past a limit: a stored body of 65541 is 4 checksum bytes and 65537 of
  // data, and the preamble 0x81 0x80 0x04 spells 1 + 4 * 16384 = 65537. The last two cases concern
  // chunks without data. These get no entry, so no later read would come across their damage, and
  // it has to be found while indexing.
  const std::vector<NamedStream> cases = {
      {"no identifier", stored(a)},
      {"identifier with a wrong body", cat({chunk(0xff, bytes("qUaZeX")), stored(a)})},
      {"identifier of length 7", cat({chunk(0xff, bytes("qUaZeL!")), stored(a)})},
      {"second identifier wrong", cat({good, chunk(0xff, bytes("qUaZeX"))})},
      {"reserved type", cat({good, chunk(0x02, a)})},
      {"body too long", cat({good, header(0x80, 76495), Buf(76495)})},
      {"stored chunk shorter than its checksum", cat({good, chunk(0x01, bytes("ab"))})},
      {"compressed chunk shorter than its checksum", cat({good, chunk(0x00, bytes("ab"))})},
      {"stored chunk with too much data", cat({good, header(0x01, 65541), Buf(65541)})},
      {"invalid preamble", cat({good, badPreamble})},
      {"preamble above 65536", cat({good, compressedBlock(a, {0x81, 0x80, 0x04, 0x00})})},
      {"truncated header", cat({good, Buf{0x01, 0x08}})},
      {"truncated body", Buf(good.begin(), good.end() - 3)},
      {"truncated skippable", cat({good, header(0x80, 10), Buf(4)})},
      {"empty compressed chunk that does not decode",
       cat({good, compressedBlock({}, {0x00, 0x00, 0x61})})},
      {"empty stored chunk with a wrong checksum", cat({good, chunk(0x01, le32(0x12345678))})},
  };
  for (const NamedStream& c : cases) {
    // The expected error is taken from a Reader instead of being written in the table, so the
    // index and the Reader cannot drift apart unnoticed. The ASSERT makes sure that the case
    // really is malformed.
    const FullDecode full = decodeAll(c.stream);
    ASSERT_TRUE(full.err) << c.name;
    MemoryPositionalSource positional(c.stream);
    EXPECT_EQ(quazel::BuildIndex(positional).err, full.err)
        << c.name << ": " << quazel::BuildIndex(positional).err.message();
    // The sequential source cannot skip ahead to a known size as the positional one can, so both
    // ways must come to the same error.
    ScriptedSource sequential(c.stream, Delivery::kWhole);
    EXPECT_EQ(quazel::BuildIndex(sequential).err, full.err) << c.name;
  }
}

// End marks: checked when asked, as a Reader checks them when asked.
TEST(ChunkIndex, EndMarksAreCheckedWhenAsked) {
  // The data exceeds two full chunks, so that cutting off the last chunk leaves others in front of
  // it.
  const Buf data = cat({repeated("end mark ", 150000), noise(9000, 5)});
  quazel::MemoryBuffer out;
  quazel::WriterOptions wo;
  wo.endMark = true;
  quazel::Writer w = quazel::Writer(&out, wo);
  ASSERT_FALSE(w.Write(data).err);
  ASSERT_FALSE(w.Close());
  const Buf marked(out.bytes().begin(), out.bytes().end());
  MemoryPositionalSource whole(marked);
  const quazel::ChunkIndex index = buildOrFail(whole);
  // The cut falls exactly on a chunk border and takes the end chunk away as well. What is left is
  // well-framed but has lost data.
  const Buf lastChunkCut(
      marked.begin(),
      marked.begin() + static_cast<ptrdiff_t>(index.chunks().back().compressedOffset));
  const Buf wrongCount = [&] {
    Buf b = marked;
    b[b.size() - 9] ^= 1;  // the data length the end chunk holds
    return b;
  }();
  // The last three bytes belong to the end chunk, so here the framing itself is broken.
  const Buf cutInsideEnd(marked.begin(), marked.end() - 3);
  // Each half carries its own end mark, so the counting has to work for a stream that continues
  // after one.
  const Buf twoParts = cat({marked, marked});
  for (const Buf* s : {&marked, &lastChunkCut, &wrongCount, &cutInsideEnd, &twoParts}) {
    for (bool check : {false, true}) {
      quazel::ReaderOptions ro;
      ro.checkEndMark = check;
      quazel::SpanSource src(*s);
      quazel::Reader r = quazel::Reader(&src, ro);
      Buf ignored;
      // Reader and index get the same setting, and the Reader's answer is the one expected, with a
      // clean end turned into the absent error.
      Error want = drain(r, ignored);
      if (want == quazel::EndOfStream) want = Error();
      MemoryPositionalSource positional(*s);
      EXPECT_EQ(quazel::BuildIndex(positional, {.checkEndMark = check}).err, want)
          << "check " << check << " size " << s->size();
      ScriptedSource sequential(*s, Delivery::kWhole);
      EXPECT_EQ(quazel::BuildIndex(sequential, {.checkEndMark = check}).err, want);
    }
  }
  // Ranges of a marked stream decode on their own with a Reader that does
  // not check end marks; the last one ends with the end chunk.
  for (const quazel::StreamRange& r : quazel::SplitIndex(index, 3)) {
    const Buf piece(marked.begin() + static_cast<ptrdiff_t>(r.compressedOffset),
                    marked.begin() + static_cast<ptrdiff_t>(r.compressedOffset + r.compressedLen));
    // A range from the middle starts without an identifier, so one is put in front. The first
    // range then has two in a row, which the format accepts as it does in concatenated streams.
    // End marks go unchecked because the end chunk speaks of the whole stream and not of the last
    // piece.
    const FullDecode d = decodeAll(cat({identifier(), piece}), false);
    EXPECT_FALSE(d.err);
    EXPECT_EQ(d.data.size(), r.uncompressedLen);
  }
}

TEST(ChunkIndex, ErrorsOfTheSourceComeBackUnchanged) {
  // A fresh error equals nothing but its own copies, so these comparisons fail if BuildIndex wraps
  // or replaces it.
  const Error failed = Error::New("test: read failed");
  const Buf s = written(repeated("abc", 1000));
  ScriptedSource sequential(s, Delivery::kWhole, failed);
  // The source fails where it should end.
  EXPECT_EQ(quazel::BuildIndex(sequential).err, failed);

  class FailingSource final : public quazel::PositionalSource {
   public:
    explicit FailingSource(Error e) : e_(std::move(e)) {}
    IoResult ReadAt(uint64_t, std::span<uint8_t>) const override { return {0, e_}; }
    // A size above 0 is needed: an empty stream is valid and might be indexed without reading, and
    // the error would then not come up.
    SizeResult Size() const override { return {100, Error()}; }

   private:
    Error e_;
  };
  EXPECT_EQ(quazel::BuildIndex(FailingSource(failed)).err, failed);
}

// A chunk whose body is damaged fails exactly the reads that touch it.
TEST(ChunkIndex, OnlyReadsThatTouchACorruptChunkFail) {
  // The four chunks hold 1200, 1000, 1200 and 500 bytes of data, alternating between compressed
  // and stored, so a broken chunk has good neighbours on both sides.
  const Buf a = repeated("first chunk ", 1200);  // compressed
  const Buf b = noise(1000, 3);                  // stored
  const Buf c = repeated("third ", 1200);        // compressed
  const Buf d = noise(500, 4);                   // stored
  struct Case {
    const char* name;
    Buf broken;  // replaces the second or third chunk
    int at;      // which chunk is broken
    Error want;
  };
  // In a chunk, 4 header bytes come first and 4 checksum bytes next. Index 5 here and index 4
  // below therefore damage checksums, while index 100 further down is data byte 92. None of the
  // changes touches a header or a preamble, so the index can still be built.
  Buf badChecksumStored = stored(b);
  badChecksumStored[5] ^= 1;
  Buf badChecksumCompressed = compressed(c);
  badChecksumCompressed[4] ^= 1;
  Buf badBlock = compressed(c);
  badBlock[badBlock.size() - 2] ^= 0x40;
  Buf badDataStored = stored(b);
  badDataStored[100] ^= 1;
  // How a damaged block fails depends on where the decoder trips, so the last case takes its error
  // from a Reader.
  const std::vector<Case> cases = {
      {"stored checksum", badChecksumStored, 1, quazel::ErrCorrupt},
      {"stored data", badDataStored, 1, quazel::ErrCorrupt},
      {"compressed checksum", badChecksumCompressed, 2, quazel::ErrCorrupt},
      {"compressed block", badBlock, 2, decodeAll(cat({identifier(), badBlock})).err},
  };
  for (const Case& k : cases) {
    const Buf s = cat({identifier(), compressed(a), k.at == 1 ? k.broken : stored(b),
                       k.at == 2 ? k.broken : compressed(c), stored(d)});
    MemoryPositionalSource src(s);
    RandomAccessReader reader(src, buildOrFail(src));
    const Buf data = cat({a, b, c, d});
    // Running totals of the data lengths, with the full size as a fifth value, so that chunk i
    // covers start[i] up to start[i + 1].
    const uint64_t start[] = {0, 1200, 2200, 3400, 3900};
    for (int chunkNo = 0; chunkNo < 4; ++chunkNo) {
      Buf got(start[chunkNo + 1] - start[chunkNo]);
      const IoResult r = reader.ReadAt(start[chunkNo], got);
      if (chunkNo == k.at) {
        EXPECT_EQ(r.err, k.want) << k.name;
        // No byte of a chunk that failed is counted, even if some had been decoded before the
        // fault was noticed.
        EXPECT_EQ(r.n, 0u) << k.name;
      } else {
        EXPECT_FALSE(r.err) << k.name << " chunk " << chunkNo;
        EXPECT_TRUE(std::equal(got.begin(), got.end(),
                               data.begin() + static_cast<ptrdiff_t>(start[chunkNo])))
            << k.name;
      }
      // A part of the chunk fails as well, and so does a read beginning
      // before it, which keeps the bytes it verified.
      Buf part(10);
      // Ten bytes from offset 5 do not include data byte 92, the one changed in the stored case.
      // The read must fail all the same, because the checksum covers the whole chunk and not just
      // the part asked for.
      EXPECT_EQ(static_cast<bool>(reader.ReadAt(start[chunkNo] + 5, part).err), chunkNo == k.at)
          << k.name;
    }
    // A read over everything stops at the broken chunk: n is 1200 when the second is damaged and
    // 2200 when the third is. The good chunks behind it are not delivered, so the n bytes are one
    // unbroken run.
    Buf across(3900);
    const IoResult r = reader.ReadAt(0, across);
    EXPECT_EQ(r.err, k.want) << k.name;
    EXPECT_EQ(r.n, start[k.at]) << k.name;
  }
}

// ---------------------------------------------------------------------------
// Splitting

TEST(SplitIndex, RangesCoverTheStreamAndEachDecodesOnItsOwn) {
  // The parts add up to 760000 bytes, which takes at least 12 chunks. The plain counts below are
  // therefore all smaller than the number of chunks.
  Buf data;
  for (unsigned part = 0; part < 9; ++part) {
    const Buf piece = part % 2 ? noise(30000, part) : repeated("split me ", 100000 + part * 7000);
    data.insert(data.end(), piece.begin(), piece.end());
  }
  // Concatenated streams with skippable chunks between, so that ranges
  // begin and end next to chunks of every kind.
  const Buf half1(data.begin(), data.begin() + 400000);
  const Buf half2(data.begin() + 400000, data.end());
  const Buf s = cat({written(half1), skippable(0x80, 9), written(half2), skippable(0x90, 3)});
  MemoryPositionalSource src(s);
  const ChunkIndex index = buildOrFail(src);
  const size_t chunks = index.chunks().size();
  // The last three values sit around the number of chunks. A chunk is not divided, so asking for
  // more ranges than that gives one for each chunk.
  for (size_t k :
       {size_t{1}, size_t{2}, size_t{3}, size_t{5}, size_t{8}, chunks - 1, chunks, chunks + 5}) {
    const std::vector<quazel::StreamRange> ranges = quazel::SplitIndex(index, k);
    ASSERT_EQ(ranges.size(), std::min(k, chunks));
    // These hold where the previous range ended. Each range must start exactly there, in the
    // stream and in the data, which rules out gaps and overlaps.
    uint64_t compressedAt = 0;
    uint64_t dataAt = 0;
    uint64_t smallest = UINT64_MAX;
    uint64_t largest = 0;
    for (const quazel::StreamRange& r : ranges) {
      ASSERT_EQ(r.compressedOffset, compressedAt) << "k=" << k;
      ASSERT_EQ(r.uncompressedOffset, dataAt) << "k=" << k;
      // A range without data would give a worker nothing to do, so chunks without data have to
      // travel with a neighbour.
      ASSERT_GT(r.uncompressedLen, 0u);
      const Buf piece(s.begin() + static_cast<ptrdiff_t>(r.compressedOffset),
                      s.begin() + static_cast<ptrdiff_t>(r.compressedOffset + r.compressedLen));
      const FullDecode d = decodeAll(cat({identifier(), piece}), false);
      ASSERT_FALSE(d.err) << "k=" << k;
      ASSERT_TRUE(d.data == Buf(data.begin() + static_cast<ptrdiff_t>(dataAt),
                                data.begin() + static_cast<ptrdiff_t>(dataAt + r.uncompressedLen)))
          << "k=" << k;
      compressedAt += r.compressedLen;
      dataAt += r.uncompressedLen;
      smallest = std::min(smallest, r.uncompressedLen);
      largest = std::max(largest, r.uncompressedLen);
    }
    // The ranges add up to the whole stream: the leading identifier and the trailing skippable
    // chunk belong to some range too, though they hold no data.
    EXPECT_EQ(compressedAt, s.size());
    EXPECT_EQ(dataAt, data.size());
    // About equal: within two chunks of each other (each cut is at most
    // half a chunk from its ideal place).
    if (k <= 8) {
      EXPECT_LE(largest - smallest, 2u * 65536) << "k=" << k;
    }
  }
}

TEST(SplitIndex, AStreamWithoutDataGivesNoRange) {
  MemoryPositionalSource empty({});
  EXPECT_TRUE(quazel::SplitIndex(buildOrFail(empty), 4).empty());
  // These 18 bytes are a valid stream, yet they fall into no range. Covering the stream is a
  // promise for streams that have data.
  const Buf s = cat({identifier(), skippable(0x80, 4)});
  MemoryPositionalSource src(s);
  EXPECT_TRUE(quazel::SplitIndex(buildOrFail(src), 4).empty());
}

// ---------------------------------------------------------------------------
// The saved index

Buf mixedStream() {
  // The written part brings an identifier of its own, so the gaps between entries vary: skippable
  // chunks, identifiers and an empty chunk, alone and together.
  const Buf a = bytes("abcdefghij");
  return cat({identifier(), skippable(0x80, 3), stored(a), written(repeated("saved ", 30000)),
              emptyStored(), identifier(), skippable(0xfb, 0), stored(a)});
}

TEST(SavedIndex, RoundTripsAndReadsTheSame) {
  for (const NamedStream& s : smallStreams()) {
    MemoryPositionalSource src(s.stream);
    const ChunkIndex index = buildOrFail(src);
    const Buf saved = quazel::SaveIndex(index);
    quazel::IndexResult loaded = quazel::LoadIndex(saved, src);
    ASSERT_FALSE(loaded.err) << s.name << ": " << loaded.err.message();
    // The comparison must come before the index is moved into the reader below.
    EXPECT_EQ(loaded.index, index) << s.name;
    RandomAccessReader reader(src, std::move(loaded.index));
    expectEveryRange(reader, decodeAll(s.stream).data, s.name);
  }
  const Buf s = mixedStream();
  MemoryPositionalSource src(s);
  const ChunkIndex index = buildOrFail(src);
  // The fixed part is 4 + 1 + 3 bytes of mark, version and zeros, three 8-byte numbers and a
  // 4-byte checksum: 36. The bound then allows 8 bytes for each entry, which keeps the saved form
  // compact.
  EXPECT_LE(quazel::SaveIndex(index).size(), 36 + 8 * index.chunks().size());
  quazel::IndexResult loaded = quazel::LoadIndex(quazel::SaveIndex(index), src);
  ASSERT_FALSE(loaded.err);
  EXPECT_EQ(loaded.index, index);
}

// Rewrites the checksum of a saved index after it has been changed, so that
// the checks behind the checksum are reached.
Buf resealed(Buf saved) {
  // The checksum covers everything before the last 4 bytes and is stored there in little-endian
  // order. The input must have those 4 bytes, whatever they contain.
  const uint32_t sum = quazel::crc(std::span<const uint8_t>(saved).first(saved.size() - 4));
  const Buf tail = le32(sum);
  std::copy(tail.begin(), tail.end(), saved.end() - 4);
  return saved;
}

// The index lists chunks whose bodies it has not looked at; its saved form
// keeps them, however short, and reading them still fails.
TEST(SavedIndex, KeepsChunksWhoseBodiesAreBroken) {
  // The block states 4 bytes of data and then holds a single tag. Its framing and preamble are in
  // order, so it gets an entry of 4 data bytes, and the second chunk starts at data offset 4.
  const Buf s =
      cat({identifier(), compressedBlock(bytes("abcd"), {0x04, 0x03}), stored(bytes("ok"))});
  MemoryPositionalSource src(s);
  const ChunkIndex index = buildOrFail(src);
  ASSERT_EQ(index.chunks().size(), 2u);
  quazel::IndexResult loaded = quazel::LoadIndex(quazel::SaveIndex(index), src);
  ASSERT_FALSE(loaded.err) << loaded.err.message();
  RandomAccessReader reader(src, std::move(loaded.index));
  Buf p(2);
  // The loaded index gives no hint of the damage; the read decodes the chunk and fails as a Reader
  // does.
  EXPECT_EQ(reader.ReadAt(0, p).err, decodeAll(s).err);
  EXPECT_FALSE(reader.ReadAt(4, p).err);
  EXPECT_EQ(p, bytes("ok"));
}

TEST(SavedIndex, TruncatedOrDamagedIndexesAreRejected) {
  const Buf s = mixedStream();
  MemoryPositionalSource src(s);
  const Buf saved = quazel::SaveIndex(buildOrFail(src));
  // Every proper prefix is tried, the empty one included, so loading must check the length before
  // it looks at any field.
  for (size_t n = 0; n < saved.size(); ++n) {
    EXPECT_EQ(quazel::LoadIndex(std::span(saved).first(n), src).err, quazel::ErrIndexCorrupt)
        << "first " << n << " bytes";
  }
  for (size_t i = 0; i < saved.size(); ++i) {
    // The lowest and the highest bit of each byte are flipped, those of the checksum too. The
    // answer is corrupt and never mismatch, so the damage has to be noticed before the index is
    // held against the stream.
    for (uint8_t bit : {uint8_t{0x01}, uint8_t{0x80}}) {
      Buf bad = saved;
      bad[i] ^= bit;
      EXPECT_EQ(quazel::LoadIndex(bad, src).err, quazel::ErrIndexCorrupt) << "byte " << i;
    }
  }
  Buf longer = saved;
  // One zero byte is slipped in behind the last entry and the checksum made right again. What
  // rejects it is the rule that the entries fill the space exactly.
  longer.insert(longer.end() - 4, 0x00);
  EXPECT_EQ(quazel::LoadIndex(resealed(longer), src).err, quazel::ErrIndexCorrupt);
}

// Saved indexes whose checksum is right but whose claims are wrong, made by
// hand in the saved layout.
Buf savedIndex(uint64_t compressedSize, uint64_t uncompressedSize, uint64_t count,
               const Buf& entries, uint8_t version = 1) {
  Buf out = bytes("qzix");
  out.push_back(version);
  out.insert(out.end(), 3, 0);
  for (uint64_t v : {compressedSize, uncompressedSize, count}) {
    // Little-endian, 8 bytes each: 34 becomes 0x22 followed by seven zeros.
    for (int k = 0; k < 8; ++k) out.push_back(static_cast<uint8_t>(v >> (8 * k)));
  }
  out.insert(out.end(), entries.begin(), entries.end());
  // Room for the checksum, which resealed writes over the last 4 bytes.
  out.insert(out.end(), 4, 0);
  return resealed(out);
}

TEST(SavedIndex, ClaimsThatNoStreamOrNotThisStreamFitsAreRejected) {
  // identifier (10), stored "abcd" (12), stored "abcd" (12): 34 bytes.
  const Buf s = cat({identifier(), stored(bytes("abcd")), stored(bytes("abcd"))});
  MemoryPositionalSource src(s);
  // Entry: gap, body length * 2 + 1 (stored). Body length 8.
  const Buf good = {10, 17, 0, 17};
  // The handmade index must load first; if it did not, the refusals below could have some other
  // cause.
  ASSERT_FALSE(quazel::LoadIndex(savedIndex(34, 8, 2, good), src).err);
  // Equality byte for byte ties the handmade layout to the one SaveIndex writes, so a change of
  // format shows up here.
  ASSERT_EQ(quazel::SaveIndex(buildOrFail(src)), savedIndex(34, 8, 2, good));

  // The expected error tells two kinds of refusal apart. ErrIndexCorrupt is for claims that
  // contradict each other or fit no stream at all; ErrIndexMismatch is for an index that is sound
  // in itself but disagrees with this stream.
  struct Case {
    const char* name;
    Buf saved;
    Error want;
  };
  // An even second number marks a compressed chunk, and its data length follows: 16 is a body of
  // 8. The bytes 0x8b 0x80 0x08 spell 131083 = 65541 * 2 + 1, a stored body with 65537 bytes of
  // data. In the mismatch cases the sums work out: with {11, 17, 0, 15} the chunks end at 11 + 12
  // = 23 and 23 + 11 = 34, and hold 4 + 3 = 7 bytes, so the stream itself has to be consulted.
  const std::vector<Case> cases = {
      {"other version", savedIndex(34, 8, 2, good, 2), quazel::ErrIndexCorrupt},
      {"count beyond the entries", savedIndex(34, 8, 3, good), quazel::ErrIndexCorrupt},
      {"huge count", savedIndex(34, 8, UINT64_MAX, good), quazel::ErrIndexCorrupt},
      {"fewer entries than bytes", savedIndex(34, 8, 1, good), quazel::ErrIndexCorrupt},
      {"data total disagrees", savedIndex(34, 9, 2, good), quazel::ErrIndexCorrupt},
      {"first chunk at offset 0", savedIndex(34, 8, 2, {0, 17, 10, 17}), quazel::ErrIndexCorrupt},
      {"chunk past the stream's end", savedIndex(34, 8, 2, {10, 17, 1, 17}),
       quazel::ErrIndexCorrupt},
      {"body too short for data", savedIndex(34, 0, 1, {10, 9}), quazel::ErrIndexCorrupt},
      {"stored body too long", savedIndex(34, 65537, 1, {10, 0x8b, 0x80, 0x08}),
       quazel::ErrIndexCorrupt},
      {"compressed data of 0 bytes", savedIndex(34, 0, 1, {10, 16, 0}), quazel::ErrIndexCorrupt},
      {"compressed data over 65536", savedIndex(34, 65537, 1, {10, 16, 0x81, 0x80, 0x04}),
       quazel::ErrIndexCorrupt},
      {"unterminated varint", savedIndex(34, 8, 2, {10, 17, 0, 0x91}), quazel::ErrIndexCorrupt},
      // Well-formed, but not an index of this stream.
      {"stream length differs", savedIndex(35, 8, 2, {10, 17, 0, 17}), quazel::ErrIndexMismatch},
      {"a data chunk hidden in a gap", savedIndex(34, 4, 1, {22, 17}), quazel::ErrIndexMismatch},
      {"all data hidden", savedIndex(34, 0, 0, {}), quazel::ErrIndexMismatch},
      {"gaps end inside chunks", savedIndex(34, 8, 2, {9, 17, 1, 17}), quazel::ErrIndexMismatch},
      {"offsets shifted", savedIndex(34, 7, 2, {11, 17, 0, 15}), quazel::ErrIndexMismatch},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(quazel::LoadIndex(c.saved, src).err, c.want) << c.name;
  }
}

// A saved index of another stream of the same length and layout of gaps
// is rejected: every data chunk is compared with its entry.
TEST(SavedIndex, AnIndexOfAnotherStreamIsRejected) {
  // Both streams are 10 + 12 + 14 = 36 bytes long with 10 bytes of data, and the first chunk
  // starts at the same place. The totals agree, so the difference shows in the chunk lengths
  // alone.
  const Buf s = cat({identifier(), stored(bytes("abcd")), stored(bytes("efghij"))});
  const Buf other = cat({identifier(), stored(bytes("abcdef")), stored(bytes("ghij"))});
  MemoryPositionalSource src(s);
  MemoryPositionalSource otherSrc(other);
  EXPECT_EQ(quazel::LoadIndex(quazel::SaveIndex(buildOrFail(otherSrc)), src).err,
            quazel::ErrIndexMismatch);

  // Compressed chunks of the same size whose preambles disagree.
  const Buf c1 = cat({identifier(), compressed(repeated("ab", 300)), stored(bytes("z"))});
  const Buf c2 = cat({identifier(), compressed(repeated("ab", 301)), stored(bytes("z"))});
  // The test depends on this: with equal sizes, the data length in the preamble, 300 against 301,
  // is the one claim of the entry that is wrong.
  ASSERT_EQ(c1.size(), c2.size());
  MemoryPositionalSource src1(c1);
  MemoryPositionalSource src2(c2);
  EXPECT_EQ(quazel::LoadIndex(quazel::SaveIndex(buildOrFail(src2)), src1).err,
            quazel::ErrIndexMismatch);
}

// A long index is checked by several threads; a chunk that differs late in
// the stream is found all the same.
TEST(SavedIndex, EveryChunkOfALongIndexIsChecked) {
  quazel::MemoryBuffer out;
  quazel::Writer w = quazel::NewWriter(&out);
  for (int i = 0; i < 20000; ++i) {
    // The Writer does not gather small writes, so each call gives a chunk of 18 bytes; the count
    // of 20000 below confirms it.
    ASSERT_FALSE(w.Write(bytes("ten bytes!")).err);  // one stored chunk each
  }
  ASSERT_FALSE(w.Close());
  Buf s(out.bytes().begin(), out.bytes().end());
  MemoryPositionalSource src(s);
  const ChunkIndex index = buildOrFail(src);
  ASSERT_EQ(index.chunks().size(), 20000u);
  const Buf saved = quazel::SaveIndex(index);
  ASSERT_FALSE(quazel::LoadIndex(saved, src).err);
  // First, middle and last chunk, so that a share of the work left out at either end would be
  // noticed.
  for (size_t chunkNo : {size_t{0}, size_t{9999}, size_t{19999}}) {
    Buf changed = s;
    // This is the type byte at the start of the header. Lengths and offsets stay as they were, so
    // the check has to compare the type as well.
    changed[index.chunks()[chunkNo].compressedOffset] = 0x00;  // stored becomes compressed
    MemoryPositionalSource changedSrc(changed);
    EXPECT_EQ(quazel::LoadIndex(saved, changedSrc).err, quazel::ErrIndexMismatch) << chunkNo;
  }
}

// A stream that changes under its index fails the reads of the chunks that
// no longer match, instead of giving wrong bytes.
TEST(RandomAccessReader, AChunkThatNoLongerMatchesItsEntryFailsItsReads) {
  const Buf s = cat({identifier(), stored(bytes("abcd")), stored(bytes("efghij")),
                     compressed(repeated("ab", 300))});
  const Buf other = cat({identifier(), stored(bytes("abcdef")), stored(bytes("ghij")),
                         compressed(repeated("ab", 301))});
  // Equal sizes matter twice: the length of the stream gives nothing away, and the assignment
  // below can reuse the vector's storage, which the source is still looking at.
  ASSERT_EQ(s.size(), other.size());
  Buf changing = s;
  MemoryPositionalSource src(changing);
  RandomAccessReader reader(src, buildOrFail(src));
  changing = other;
  Buf p(2);
  EXPECT_EQ(reader.ReadAt(0, p).err, quazel::ErrIndexMismatch);
  // The second entry points to stream offset 22. The first chunk has grown by two bytes and now
  // covers that place, so what is read there as a header is really data.
  EXPECT_EQ(reader.ReadAt(8, p).err, quazel::ErrIndexMismatch);
  // The third chunk still starts at 36 with the same length and type; its preamble now says 301
  // where the entry says 300.
  EXPECT_EQ(reader.ReadAt(10, p).err, quazel::ErrIndexMismatch);
}

// ---------------------------------------------------------------------------
// Threads and memory

TEST(RandomAccessReader, ManyThreadsOnOneReaderWithASmallPool) {
  Buf data;
  for (unsigned part = 0; part < 6; ++part) {
    const Buf piece = part % 2 ? noise(50000, part) : repeated("threads ", 90000);
    data.insert(data.end(), piece.begin(), piece.end());
  }
  const Buf s = written(data);
  MemoryPositionalSource src(s);
  // The reader is const and shared by all threads, so whatever state its reads use inside must do
  // its own locking.
  const RandomAccessReader reader(src, buildOrFail(src), 2);
  std::vector<std::thread> threads;
  // Threads count their failures here and the test thread checks the sum after the joins, which
  // keeps a broken reader from printing hundreds of messages.
  std::atomic<int> failures = 0;
  for (int t = 0; t < 8; ++t) {
    // The thread number is captured by value because the loop changes t while earlier threads are
    // running.
    threads.emplace_back([&, t] {
      std::mt19937_64 rng(static_cast<uint64_t>(t));
      quazel::ReadScratch own;
      for (int i = 0; i < 100; ++i) {
        const uint64_t a = rng() % data.size();
        Buf got(static_cast<size_t>(rng() % 70000) + 1);
        // Odd threads use the two-argument call, which leaves the working memory to the reader;
        // even ones bring their own scratch. Both ways run at the same time on one reader and must
        // not disturb each other.
        const IoResult r = t % 2 ? reader.ReadAt(a, got) : reader.ReadAt(a, got, own);
        const size_t exist = static_cast<size_t>(std::min<uint64_t>(got.size(), data.size() - a));
        if (r.n != exist || !std::equal(got.begin(), got.begin() + static_cast<ptrdiff_t>(exist),
                                        data.begin() + static_cast<ptrdiff_t>(a))) {
          failures++;
        }
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(failures, 0);
}

TEST(RandomAccessReader, ReadsAllocateNothing) {
  const Buf data = cat({repeated("no allocation ", 100000), noise(100000, 9)});
  const Buf s = written(data);
  MemoryPositionalSource src(s);
  const RandomAccessReader reader(src, buildOrFail(src), 1);
  // The index, the reader and this buffer are all made before counting starts, so what is counted
  // belongs to the reads. Memory first allocated on the first read would count too.
  Buf got(200000);
  alloc_counter::Scope scope;
  // The starts lie on both sides of the chunk border at 65536, and each read of 100000 bytes
  // crosses chunks. The last one runs from 99999 to 199999, just inside the 200000 bytes of data.
  for (uint64_t a : {0ull, 1ull, 65535ull, 65536ull, 99999ull}) {
    EXPECT_FALSE(reader.ReadAt(a, std::span(got).first(100000)).err);
  }
  // A read that runs off the end must not allocate either, although it returns an error value with
  // its 5 bytes.
  EXPECT_EQ(reader.ReadAt(data.size() - 5, got).n, 5u);
  EXPECT_EQ(scope.Calls(), 0u);
}

}  // namespace
