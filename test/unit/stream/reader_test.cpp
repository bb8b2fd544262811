// The stream Reader: every row of its failure table on hand-made streams,
// delivered whole, a byte at a time and with empty reads in between; then
// the edges of handing data out, Reset, and memory use.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "alloc_counter.h"
#include "block/block_internal.h"
#include "quazel/stream.h"
#include "stream/stream_internal.h"
#include "stream_test_util.h"

namespace {

using namespace stream_test;
using quazel::Error;
using quazel::IoResult;
using quazel::Reader;
using quazel::StreamFailure;

// An error of the source's own, which must come through the Reader unchanged rather than turn into
// ErrCorrupt.
const Error sourceErr = Error::New("source failed");

TEST(StreamReader, FailureTable) {
  const Buf abcd = bytes("abcd");
  const Buf full(65536, 'z');
  // The header still promises the full body, so the source ends one byte before the chunk does.
  Buf fullChunkButOne = compressed(full);
  fullChunkButOne.pop_back();
  struct Case {
    const char* name;
    // The raw bytes given to the source. A chunk is a type byte, a length of three bytes with the
    // lowest first, and the body; in a data chunk the body starts with a checksum of 4 bytes.
    Buf stream;
    Error wantErr;
    Buf wantData;  // handed out before the error
    // What the source answers once its bytes are used up. Other values than the default test how
    // the Reader passes on or translates a source's error.
    Error sourceEnd = quazel::EndOfStream;
    StreamFailure why = StreamFailure::none;  // as Position() says
  };
  // Where a bad chunk follows a good one, wantData holds the good chunk's data, which is still
  // handed out. Some rows pin the order of checks: a first chunk of type 0x01 with length 0xffffff
  // is notAStream, not a bad length. Others sit on a limit: a skippable body of 76494 passes and
  // 76495 does not, and a stored body of 65541 is 65537 bytes of data plus the checksum. The
  // preamble 0x81 0x80 0x04 carries seven bits a byte, lowest first: 1 + 0 + 4 * 16384 = 65537.
  const Case cases[] = {
      // The clean end, before the first byte of a chunk header.
      {"empty source", {}, quazel::EndOfStream, {}, quazel::EndOfStream, StreamFailure::none},
      {"identifier only",
       identifier(),
       quazel::EndOfStream,
       {},
       quazel::EndOfStream,
       StreamFailure::none},
      {"one stored chunk", cat({identifier(), stored(abcd)}), quazel::EndOfStream, abcd,
       quazel::EndOfStream, StreamFailure::none},
      {"one compressed chunk", cat({identifier(), compressed(full)}), quazel::EndOfStream, full,
       quazel::EndOfStream, StreamFailure::none},
      {"stored chunk of 65536", cat({identifier(), stored(full)}), quazel::EndOfStream, full,
       quazel::EndOfStream, StreamFailure::none},
      {"empty data chunks", cat({identifier(), stored({}), compressed({}), stored(abcd)}),
       quazel::EndOfStream, abcd, quazel::EndOfStream, StreamFailure::none},
      {"skippable of 0", cat({identifier(), chunk(0x80, {}), stored(abcd)}), quazel::EndOfStream,
       abcd, quazel::EndOfStream, StreamFailure::none},
      {"skippable of 76494", cat({identifier(), chunk(0xfb, Buf(76494, 7)), stored(abcd)}),
       quazel::EndOfStream, abcd, quazel::EndOfStream, StreamFailure::none},
      {"second identifier", cat({identifier(), stored(abcd), identifier(), stored(abcd)}),
       quazel::EndOfStream, bytes("abcdabcd"), quazel::EndOfStream, StreamFailure::none},

      // The source ends inside a chunk, or says so itself.
      {"end after 1 header byte",
       cat({identifier(), {0x01}}),
       quazel::ErrCorrupt,
       {},
       quazel::EndOfStream,
       StreamFailure::truncated},
      {"end after 3 header bytes",
       cat({identifier(), {0x01, 0x08, 0x00}}),
       quazel::ErrCorrupt,
       {},
       quazel::EndOfStream,
       StreamFailure::truncated},
      {"end inside identifier",
       {0xff, 0x06, 0x00, 0x00, 'q', 'U'},
       quazel::ErrCorrupt,
       {},
       quazel::EndOfStream,
       StreamFailure::truncated},
      {"end before stored checksum",
       cat({identifier(), header(0x01, 4)}),
       quazel::ErrCorrupt,
       {},
       quazel::EndOfStream,
       StreamFailure::truncated},
      {"end inside stored data",
       cat({identifier(), header(0x01, 8), le32(quazel::crc(abcd)), {'a'}}),
       quazel::ErrCorrupt,
       {},
       quazel::EndOfStream,
       StreamFailure::truncated},
      {"end inside compressed body", cat({identifier(), stored(abcd), fullChunkButOne}),
       quazel::ErrCorrupt, abcd, quazel::EndOfStream, StreamFailure::truncated},
      {"end inside skippable",
       cat({identifier(), header(0x99, 10), Buf(9, 0)}),
       quazel::ErrCorrupt,
       {},
       quazel::EndOfStream,
       StreamFailure::truncated},
      {"source reports unexpected EOF", cat({identifier(), stored(abcd)}), quazel::ErrCorrupt, abcd,
       quazel::UnexpectedEndOfStream, StreamFailure::truncated},
      {"source reports its own error", cat({identifier(), stored(abcd)}), sourceErr, abcd,
       sourceErr, StreamFailure::sourceFailed},

      // The identifier comes first, is checked before the length, and is exact.
      {"data chunk first",
       stored(abcd),
       quazel::ErrCorrupt,
       {},
       quazel::EndOfStream,
       StreamFailure::notAStream},
      {"skippable first",
       cat({chunk(0x80, {}), identifier()}),
       quazel::ErrCorrupt,
       {},
       quazel::EndOfStream,
       StreamFailure::notAStream},
      {"type before length",
       cat({header(0x01, 0xffffff)}),
       quazel::ErrCorrupt,
       {},
       quazel::EndOfStream,
       StreamFailure::notAStream},
      {"identifier length 7",
       chunk(0xff, bytes("qUaZeL!")),
       quazel::ErrCorrupt,
       {},
       quazel::EndOfStream,
       StreamFailure::badChunkHeader},
      {"identifier length 5",
       chunk(0xff, bytes("qUaZe")),
       quazel::ErrCorrupt,
       {},
       quazel::EndOfStream,
       StreamFailure::badChunkHeader},
      {"identifier body wrong",
       chunk(0xff, bytes("qUaZeM")),
       quazel::ErrCorrupt,
       {},
       quazel::EndOfStream,
       StreamFailure::badChunkHeader},
      {"second identifier wrong", cat({identifier(), stored(abcd), chunk(0xff, bytes("quazel"))}),
       quazel::ErrCorrupt, abcd, quazel::EndOfStream, StreamFailure::badChunkHeader},

      // Lengths and types the reader does not support.
      {"identifier length too long",
       header(0xff, 76495),
       quazel::ErrUnsupported,
       {},
       quazel::EndOfStream,
       StreamFailure::badChunkHeader},
      {"skippable of 76495",
       cat({identifier(), header(0x80, 76495)}),
       quazel::ErrUnsupported,
       {},
       quazel::EndOfStream,
       StreamFailure::badChunkHeader},
      {"compressed of 0xffffff",
       cat({identifier(), header(0x00, 0xffffff)}),
       quazel::ErrUnsupported,
       {},
       quazel::EndOfStream,
       StreamFailure::badChunkHeader},
      {"reserved 0x02",
       cat({identifier(), chunk(0x02, {})}),
       quazel::ErrUnsupported,
       {},
       quazel::EndOfStream,
       StreamFailure::reservedChunkType},
      {"reserved 0x7f", cat({identifier(), stored(abcd), chunk(0x7f, abcd)}),
       quazel::ErrUnsupported, abcd, quazel::EndOfStream, StreamFailure::reservedChunkType},

      // Data chunks that break their own rules.
      {"compressed shorter than checksum",
       cat({identifier(), chunk(0x00, {1, 2, 3})}),
       quazel::ErrCorrupt,
       {},
       quazel::EndOfStream,
       StreamFailure::badChunkHeader},
      {"stored shorter than checksum",
       cat({identifier(), chunk(0x01, {})}),
       quazel::ErrCorrupt,
       {},
       quazel::EndOfStream,
       StreamFailure::badChunkHeader},
      {"compressed without block",
       cat({identifier(), compressedBlock({}, {})}),
       quazel::ErrCorrupt,
       {},
       quazel::EndOfStream,
       StreamFailure::blockDoesNotDecode},
      {"compressed bad preamble",
       cat({identifier(), compressedBlock({}, {0xff})}),
       quazel::ErrCorrupt,
       {},
       quazel::EndOfStream,
       StreamFailure::blockDoesNotDecode},
      {"compressed decodes to 65537",
       cat({identifier(), compressedBlock({}, {0x81, 0x80, 0x04, 0x00, 'a'})}),
       quazel::ErrCorrupt,
       {},
       quazel::EndOfStream,
       StreamFailure::blockDoesNotDecode},
      {"compressed copy offset 0",
       cat({identifier(), compressedBlock({}, {0x09, 0x00, 'a', 0x11, 0x00})}),
       quazel::ErrCorrupt,
       {},
       quazel::EndOfStream,
       StreamFailure::blockDoesNotDecode},
      {"compressed copy4 tag",
       cat({identifier(), compressedBlock({}, {0x04, 0x03})}),
       quazel::ErrUnsupportedCopy4Tag,
       {},
       quazel::EndOfStream,
       StreamFailure::blockDoesNotDecode},
      {"stored of 65537",
       cat({identifier(), header(0x01, 65541), Buf(65541, 0)}),
       quazel::ErrCorrupt,
       {},
       quazel::EndOfStream,
       StreamFailure::badChunkHeader},
      {"stored of 65537 with its checksum",
       cat({identifier(), stored(Buf(65537, 'y'))}),
       quazel::ErrCorrupt,
       {},
       quazel::EndOfStream,
       StreamFailure::badChunkHeader},
      {"stored checksum wrong",
       cat({identifier(), chunk(0x01, cat({le32(quazel::crc(abcd) ^ 1), abcd}))}),
       quazel::ErrCorrupt,
       {},
       quazel::EndOfStream,
       StreamFailure::checksumMismatch},
      {"compressed checksum wrong",
       cat({identifier(), compressedBlock(bytes("abce"), quazel::EncodeToVector(abcd))}),
       quazel::ErrCorrupt,
       {},
       quazel::EndOfStream,
       StreamFailure::checksumMismatch},
  };

  // These change how the same bytes arrive, never which bytes, so error, data and failure must be
  // the same for each of them.
  const Delivery deliveries[] = {Delivery::kWhole,      Delivery::kOneByte,
                                 Delivery::kEmptyReads, Delivery::kErrWithLast,
                                 Delivery::kInPlace,    Delivery::kInPlaceWrong};
  for (const Case& c : cases) {
    for (Delivery d : deliveries) {
      SCOPED_TRACE(testing::Message() << c.name << ", delivery " << static_cast<int>(d));
      // A source is used up by one run, so each delivery gets a new one.
      ScriptedSource source(c.stream, d, c.sourceEnd);
      Reader r(&source);
      Buf got;
      const Error err = drain(r, got);
      EXPECT_TRUE(err == c.wantErr) << "got " << err.message() << ", want " << c.wantErr.message();
      EXPECT_EQ(got, c.wantData);
      // Compared as text, so that a mismatch prints words instead of a bare enum value.
      EXPECT_EQ(quazel::StreamFailureText(r.Position().failure), quazel::StreamFailureText(c.why));
      if (d == Delivery::kWhole) {
        // The parallel Reader and the push decoder say the same, of the
        // same chunk.
        ScriptedSource again(c.stream, d, c.sourceEnd);
        // The concurrent Reader must also stop at the same chunk: number and offset are compared
        // with those of the plain Reader, not with values in the table.
        Reader parallel = quazel::Reader(&again, quazel::ReaderOptions{.concurrency = 3});
        Buf gotParallel;
        EXPECT_TRUE(drain(parallel, gotParallel) == c.wantErr);
        EXPECT_EQ(quazel::StreamFailureText(parallel.Position().failure),
                  quazel::StreamFailureText(c.why));
        EXPECT_EQ(parallel.Position().chunkNumber, r.Position().chunkNumber);
        EXPECT_EQ(parallel.Position().chunkOffset, r.Position().chunkOffset);
        // The decoder has no source, so rows where the source reports an error of its own do not
        // apply. Clean rows are left out as well: Finish reports a clean end as no error, not as
        // EndOfStream.
        if (c.sourceEnd == quazel::EndOfStream && !(c.wantErr == quazel::EndOfStream)) {
          quazel::StreamDecoder dec;
          // More than the 65536 bytes a chunk can decode to, so in these rows one Decode call is
          // not held up by lack of room.
          Buf out(70000);
          const quazel::StreamStep step = dec.Decode(c.stream, out);
          // A stream that just stops gives no error in Decode, which could still be waiting for
          // input; the truncated rows get their error from Finish.
          const Error end = step.err ? step.err : dec.Finish();
          EXPECT_TRUE(end == c.wantErr) << end.message();
          EXPECT_EQ(quazel::StreamFailureText(dec.Position().failure),
                    quazel::StreamFailureText(c.why));
          EXPECT_EQ(dec.Position().chunkNumber, r.Position().chunkNumber);
        }
      }

      // The error sticks, and the source is not asked again.
      const int calls = source.calls;
      Buf p(16);
      IoResult again = r.Read(p);
      EXPECT_EQ(again.n, 0u);
      EXPECT_TRUE(again.err == c.wantErr);
      EXPECT_EQ(source.calls, calls);
    }
  }
}

// A source that holds its bytes in memory has the compressed bodies decoded
// where they are and the stored data copied out from where it is (four
// spans here); one that answers with a span of the wrong length is read as
// any other. Both give the data and the positions a plain source gives.
TEST(StreamReader, ChunkBodiesAreTakenInPlace) {
  // 70000 bytes make a compressed chunk of 65536 and a stored one of 4464; the 100000 bytes of b
  // make compressed chunks of 65536 and 34464.
  const Buf a = noise(70000, 3);
  const Buf b(100000, 'b');
  const Buf stream =
      cat({identifier(), compressed({a.begin(), a.begin() + 65536}),
           stored({a.begin() + 65536, a.end()}), compressed({b.begin(), b.begin() + 65536}),
           compressed({b.begin() + 65536, b.end()})});
  struct Result {
    Buf data;
    std::vector<uint64_t> chunkOffsets;  // after every Read
    int inPlace = 0;
    size_t consumed = 0;
  };
  const auto readAll = [&](Delivery delivery) {
    ScriptedSource source(stream, delivery);
    Reader r(&source);
    Result out;
    // Smaller than each of the four chunks, so a chunk takes many Reads and the recorded offsets
    // show at which call the position moves on.
    Buf p(1000);
    for (;;) {
      const IoResult res = r.Read(p);
      // Added before the error is looked at, so bytes that came along with the end would not be
      // lost.
      out.data.insert(out.data.end(), p.begin(), p.begin() + static_cast<ptrdiff_t>(res.n));
      out.chunkOffsets.push_back(r.Position().chunkOffset);
      if (res.err) {
        EXPECT_TRUE(res.err == quazel::EndOfStream) << res.err.message();
        break;
      }
    }
    out.inPlace = source.inPlace;
    out.consumed = source.consumed();
    return out;
  };
  // The plain source sets the standard: both in-place deliveries must repeat its data, its offsets
  // call by call and its consumed count.
  const Result plain = readAll(Delivery::kWhole);
  EXPECT_EQ(plain.data, cat({a, b}));
  EXPECT_EQ(plain.consumed, stream.size());
  // Four spans are one for the body of each data chunk, three compressed and one stored. A span of
  // the wrong length must not be counted as used.
  for (const auto& [delivery, wantInPlace] :
       {std::pair{Delivery::kInPlace, 4}, std::pair{Delivery::kInPlaceWrong, 0}}) {
    SCOPED_TRACE(static_cast<int>(delivery));
    const Result got = readAll(delivery);
    EXPECT_EQ(got.data, plain.data);
    EXPECT_EQ(got.chunkOffsets, plain.chunkOffsets);
    EXPECT_EQ(got.consumed, plain.consumed);
    EXPECT_EQ(got.inPlace, wantInPlace);
  }
}

TEST(StreamReader, WithoutSource) {
  Reader r;
  Buf p(4);
  IoResult res = r.Read(p);
  EXPECT_EQ(res.n, 0u);
  EXPECT_TRUE(res.err == quazel::ErrNoSource);

  // A moved-from Reader fails the same way, even after Reset.
  ScriptedSource source(cat({identifier(), stored(bytes("abcd"))}), Delivery::kWhole);
  Reader a(&source);
  Reader b(std::move(a));
  // The source given here is the one b reads from. The failed Read on a must leave it untouched,
  // or b could not deliver "abcd" below.
  a.Reset(&source);
  EXPECT_TRUE(a.Read(p).err == quazel::ErrNoSource);
  Buf got;
  EXPECT_TRUE(drain(b, got) == quazel::EndOfStream);
  EXPECT_EQ(got, bytes("abcd"));
}

TEST(StreamReader, OneByteReadsServeAChunkBeforeReadingAgain) {
  const Buf first = bytes("hello");
  const Buf second = bytes("world!");
  const Buf stream = cat({identifier(), stored(first), compressed(second)});
  ScriptedSource source(stream, Delivery::kWhole);
  Reader r(&source);
  Buf got;
  uint8_t one[1];
  IoResult res = r.Read(one);
  ASSERT_EQ(res.n, 1u);
  // Exactly the identifier and the first chunk, 10 + (4 + 4 + 5) = 23 bytes: the Reader has
  // fetched the whole chunk for one byte of data, but has not read ahead into the next.
  const size_t afterFirstChunk = identifier().size() + stored(first).size();
  EXPECT_EQ(source.consumed(), afterFirstChunk);
  got.push_back(one[0]);
  for (size_t k = 1; k < first.size(); k++) {
    res = r.Read(one);
    ASSERT_EQ(res.n, 1u);
    ASSERT_FALSE(res.err);
    got.push_back(one[0]);
    EXPECT_EQ(source.consumed(), afterFirstChunk) << "source read with data pending";
  }
  EXPECT_EQ(got, first);
  // With "hello" used up, this Read has to fetch the second chunk, which takes the source to its
  // end.
  res = r.Read(one);
  ASSERT_EQ(res.n, 1u);
  EXPECT_EQ(one[0], 'w');
  EXPECT_EQ(source.consumed(), stream.size());
}

TEST(StreamReader, ReadHandsOutOneChunkPerCall) {
  ScriptedSource source(cat({identifier(), stored(bytes("ab")), stored(bytes("cd"))}),
                        Delivery::kWhole);
  Reader r(&source);
  // Has room for both chunks, yet the Read stops after the first one's 2 bytes and does not go on
  // to fill the buffer.
  Buf p(10);
  IoResult res = r.Read(p);
  EXPECT_EQ(res.n, 2u);
  EXPECT_FALSE(res.err);
}

TEST(StreamReader, ReadSizesAroundAChunkLength) {
  // A buffer that holds a whole chunk gets the chunk decoded straight into
  // it; a smaller one gets it piece by piece. Either way a call hands out
  // one chunk at most and writes nothing past what it hands out.
  Buf text;
  // Words of 6 bytes that repeat after seven, so the text compresses. The loop ends at 167 words,
  // or 1002 bytes, and the resize cuts that to 1000.
  for (int k = 0; text.size() < 1000; k++) {
    const std::string word = "word" + std::to_string(k % 7) + " ";
    text.insert(text.end(), word.begin(), word.end());
  }
  text.resize(1000);
  const Buf random = noise(700, 7);
  const Buf stream = cat({identifier(), compressed(text), stored(random), compressed(text)});
  const Buf want = cat({text, random, text});
  // One below, at and one above each of the two chunk lengths, 700 and 1000, where the choice
  // between decoding straight into p and going through a buffer changes; 65536 is well above both.
  for (const size_t size : {699u, 700u, 701u, 999u, 1000u, 1001u, 65536u}) {
    SCOPED_TRACE(testing::Message() << "read size " << size);
    ScriptedSource source(stream, Delivery::kWhole);
    Reader r(&source);
    Buf got;
    for (;;) {
      // Filled afresh for each call, so that the check below sees what this Read wrote and nothing
      // from the one before.
      Buf p(size, 0xee);
      const IoResult res = r.Read(p);
      if (res.err) {
        EXPECT_TRUE(res.err == quazel::EndOfStream);
        break;
      }
      // Ends the test if a Read gives neither data nor an error, as this loop would then go on
      // forever.
      ASSERT_GT(res.n, 0u);
      EXPECT_LE(res.n, 1000u) << "one chunk per call";
      // The whole tail behind the res.n bytes must still hold the fill value, so the count has to
      // equal the length of the tail.
      EXPECT_EQ(std::count(p.begin() + static_cast<ptrdiff_t>(res.n), p.end(), 0xee),
                static_cast<ptrdiff_t>(size - res.n))
          << "written past the bytes handed out";
      got.insert(got.end(), p.begin(), p.begin() + static_cast<ptrdiff_t>(res.n));
    }
    EXPECT_EQ(got, want);
  }
}

TEST(StreamReader, EmptyReadFetchesTheNextChunk) {
  const Buf stream = cat({identifier(), chunk(0x80, {}), stored({}), stored(bytes("abcd"))});
  ScriptedSource source(stream, Delivery::kWhole);
  Reader r(&source);
  // Even without room for data, the call goes past the identifier, the skippable chunk and the
  // empty stored chunk, and stops at the first chunk that has data.
  IoResult res = r.Read({});
  EXPECT_EQ(res.n, 0u);
  EXPECT_FALSE(res.err);
  EXPECT_EQ(source.consumed(), stream.size()) << "the data chunk was fetched and verified";

  // With data pending, an empty read is a no-op.
  const int calls = source.calls;
  res = r.Read({});
  EXPECT_EQ(res.n, 0u);
  EXPECT_FALSE(res.err);
  EXPECT_EQ(source.calls, calls);

  // The data fetched by the empty Read was kept, not dropped, so it comes out here.
  Buf got;
  EXPECT_TRUE(drain(r, got) == quazel::EndOfStream);
  EXPECT_EQ(got, bytes("abcd"));

  // At the end, an empty read reports the end.
  EXPECT_TRUE(r.Read({}).err == quazel::EndOfStream);
}

TEST(StreamReader, EmptyReadSurfacesAChunkError) {
  // The checksum 0 does not belong to "abcd". The error has to come from the empty Read itself, as
  // fetching a chunk includes verifying it.
  ScriptedSource source(cat({identifier(), chunk(0x01, cat({le32(0), bytes("abcd")}))}),
                        Delivery::kWhole);
  Reader r(&source);
  IoResult res = r.Read({});
  EXPECT_EQ(res.n, 0u);
  EXPECT_TRUE(res.err == quazel::ErrCorrupt);
}

TEST(StreamReader, ResetStartsOverFromAnyState) {
  const Buf first(100000, 'q');
  const Buf second = bytes("the second stream");
  // 100000 bytes are more than one chunk may hold, so they are split into 65536 compressed and
  // 34464 stored.
  const Buf good = cat({identifier(), compressed(Buf(first.begin(), first.begin() + 65536)),
                        stored(Buf(first.begin() + 65536, first.end()))});
  const Buf other = cat({identifier(), stored(second)});

  // The same Reader goes through the whole test, so each Reset meets the state the stream before
  // it left behind. The Reader is given pointers, so the sources have to live as long as they are
  // read from.
  Reader r;
  ScriptedSource s1(good, Delivery::kWhole);
  ScriptedSource s2(other, Delivery::kWhole);
  ScriptedSource s3(bytes("invalid"), Delivery::kWhole);
  ScriptedSource s4(other, Delivery::kWhole);
  ScriptedSource s5(good, Delivery::kWhole);
  ScriptedSource s6(other, Delivery::kWhole);
  Buf got;

  // Partial: data of the first chunk still pending.
  r.Reset(&s1);
  // Takes 101 of the 65536 bytes in the first chunk. The other 65435 are pending at the Reset, and
  // none of them may turn up in front of the second stream.
  Buf p(101);
  ASSERT_EQ(r.Read(p).n, 101u);
  r.Reset(&s2);
  EXPECT_TRUE(drain(r, got) == quazel::EndOfStream);
  EXPECT_EQ(got, second);

  // After the end.
  r.Reset(&s3);
  EXPECT_TRUE(drain(r, got) == quazel::ErrCorrupt);
  // After an error.
  r.Reset(&s4);
  EXPECT_TRUE(drain(r, got) == quazel::EndOfStream);
  EXPECT_EQ(got, second);
  // A stream without its own identifier is not accepted after Reset: the
  // identifier is required again.
  ScriptedSource bare(stored(second), Delivery::kWhole);
  r.Reset(&bare);
  EXPECT_TRUE(drain(r, got) == quazel::ErrCorrupt);

  r.Reset(&s5);
  EXPECT_TRUE(drain(r, got) == quazel::EndOfStream);
  EXPECT_EQ(got, first);
  r.Reset(&s6);
  EXPECT_TRUE(drain(r, got, 1) == quazel::EndOfStream);
  EXPECT_EQ(got, second);
}

TEST(StreamReader, SourceClaimingMoreThanAskedIsClamped) {
  // A broken source must not make the Reader read or write past its buffers.
  class Liar final : public quazel::ByteSource {
   public:
    // Copies no more than fits in p and only lies about the count: any call that copied something
    // claims p.size() + 1000. When nothing is left it reports a proper end, so the drain can
    // finish.
    IoResult Read(std::span<uint8_t> p) override {
      const Buf s = cat({identifier(), stored(bytes("abcd"))});
      const size_t n = std::min(p.size(), s.size() - std::min(pos, s.size()));
      std::memcpy(p.data(), s.data() + pos, n);
      pos += n;
      return {n == 0 ? 0 : p.size() + 1000, n == 0 ? quazel::EndOfStream : Error()};
    }
    size_t pos = 0;
  } liar;
  Reader r(&liar);
  Buf got;
  (void)drain(r, got);
  // The stream carries 4 bytes of data, so more than that would have come from outside it. The
  // error is left open, as a false count may well spoil the stream.
  EXPECT_LE(got.size(), 4u);
}

TEST(StreamReader, DecodesWithoutAllocating) {
  std::mt19937 rng(7);
  Buf data(1000000);
  for (size_t k = 0; k < data.size(); k++) {
    // Stretches of 50000 bytes take turns: first a pattern that repeats after 7 bytes, then random
    // bytes, so the Reader meets data that compresses well and data that does not.
    data[k] = (k / 50000) % 2 ? static_cast<uint8_t>(rng()) : static_cast<uint8_t>(k % 7);
  }
  quazel::MemoryBuffer encoded;
  {
    quazel::Writer w = quazel::NewWriter(&encoded);
    ASSERT_FALSE(w.Write(data).err);
  }
  quazel::SpanSource source(encoded.bytes());
  // Both sources are made before counting starts; this one serves the second pass.
  quazel::SpanSource again(encoded.bytes());
  Buf out(data.size());
  // Built ahead of the Scope, so memory the Reader takes when it is constructed is not counted,
  // while that of Read and Reset is.
  Reader r(&source);

  alloc_counter::Scope scope;
  size_t got = 0;
  for (int pass = 0; pass < 2; pass++) {
    got = 0;
    for (;;) {
      // Once `out` is full the span is empty. Such a Read still looks for the next chunk and so
      // reports the end of the stream, which is what leaves the loop.
      IoResult res =
          r.Read(std::span<uint8_t>(out).subspan(got, std::min<size_t>(777, out.size() - got)));
      got += res.n;
      if (res.err) {
        ASSERT_TRUE(res.err == quazel::EndOfStream) << res.err.message();
        break;
      }
    }
    // Sends the second pass through a Reader that has been used, so a Reset that allocated would
    // be counted too. After the second pass it has no further effect, as nothing is read.
    r.Reset(&again);
  }
  EXPECT_EQ(scope.Calls(), 0u);
  // got starts from 0 in each pass, so this is the length of the second one, which wrote over what
  // the first had left in `out`.
  EXPECT_EQ(got, data.size());
  EXPECT_EQ(out, data);
}

}  // namespace
