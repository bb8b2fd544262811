// End marks: a Writer with WriterOptions::endMark announces an end chunk
// after the identifier and writes it on Close; a Reader (plain, parallel,
// or the push decoder) with ReaderOptions::checkEndMark then tells a stream
// cut anywhere, at a chunk boundary included, from a complete one.
#include <gtest/gtest.h>

#include <functional>
#include <vector>

#include "quazel/chunk.h"
#include "quazel/index.h"
#include "quazel/stream.h"
#include "stream_test_util.h"

namespace {

using namespace stream_test;
using quazel::Error;

// 141020 bytes, which the Writer cuts into three chunks. The noise seeds are fixed, so tests can
// call this again to get the same data or its length.
Buf data() { return cat({Buf(70000, 'a'), noise(70000, 8), Buf(1000, 'b'), noise(20, 9)}); }

// The Flush between the writes puts "tail" in a chunk of its own; a buffering Writer could
// otherwise join it to the data before. The result therefore decodes to d followed by 4 more
// bytes.
Buf write(const Buf& d, bool endMark, int concurrency = 1) {
  quazel::MemoryBuffer sink;
  quazel::Writer w =
      quazel::Writer(&sink, {.buffered = true, .concurrency = concurrency, .endMark = endMark});
  EXPECT_FALSE(w.Write(d).err);
  EXPECT_FALSE(w.Flush());
  EXPECT_FALSE(w.Write(bytes("tail")).err);
  EXPECT_FALSE(w.Close());
  return {sink.bytes().begin(), sink.bytes().end()};
}

// Returns the offset just past each chunk. For a marked stream, entry 0 is 10 (identifier), entry
// 1 is 14 (announcement), and entry 2 ends the first data chunk. The stream must be whole, since a
// body length is not compared with the bytes that remain.
std::vector<size_t> chunkEnds(const Buf& stream) {
  std::vector<size_t> ends;
  for (size_t pos = 0; pos + 4 <= stream.size();) {
    pos += 4 + quazel::chunkBodyLen(&stream[pos]);
    ends.push_back(pos);
  }
  return ends;
}

// One way to decode a whole stream, so that the same cases run over each. decode leaves the data
// it got in its last argument and returns EndOfStream for a clean end, otherwise the error that
// stopped it.
struct Decoder {
  const char* name;
  std::function<Error(const Buf&, bool, Buf&)> decode;  // stream, checkEndMark, data
};

Error viaReader(const Buf& s, bool check, Buf& out, int concurrency) {
  quazel::SpanSource source(s);
  quazel::Reader r(&source, {.concurrency = concurrency, .checkEndMark = check});
  return drain(r, out);
}

Error viaPush(const Buf& s, bool check, Buf& out) {
  quazel::StreamDecoder dec({.checkEndMark = check});
  Buf room(100000);
  out.clear();
  std::span<const uint8_t> in(s);
  // Input can run out while decoded data still waits for room, so the loop also goes on while
  // Pending is above zero.
  while (!in.empty() || dec.Pending() > 0) {
    const quazel::StreamStep step = dec.Decode(in, room);
    // Output is kept before the error is looked at, so data produced by a failing step is not
    // lost.
    out.insert(out.end(), room.begin(), room.begin() + static_cast<ptrdiff_t>(step.produced));
    if (step.err) return step.err;
    in = in.subspan(step.consumed);
  }
  // Only Finish can tell the decoder that no more input will come. It reports a clean end as no
  // error, which becomes EndOfStream here to match the Readers.
  const Error end = dec.Finish();
  return end ? end : quazel::EndOfStream;
}

const Decoder decoders[] = {
    {"plain", [](const Buf& s, bool c, Buf& o) { return viaReader(s, c, o, 1); }},
    {"parallel", [](const Buf& s, bool c, Buf& o) { return viaReader(s, c, o, 3); }},
    {"push", viaPush},
};

TEST(EndMark, WriterAddsOnlyTheAnnouncementAndTheEndChunk) {
  const Buf d = data();
  for (const int concurrency : {1, 4}) {
    const Buf plain = write(d, false, concurrency);
    const Buf marked = write(d, true, concurrency);
    EXPECT_EQ(plain, write(d, false, 1)) << "no options, the same bytes";
    // The announcement is a bare 4-byte header; the end chunk is a 4-byte header and a 20-byte
    // body.
    ASSERT_EQ(marked.size(), plain.size() + 4 + 24);
    const Buf announcement = {0xfd, 0, 0, 0};
    // The identifier chunk takes the first 10 bytes, so the announcement lies at 10 to 13.
    EXPECT_EQ(Buf(marked.begin() + 10, marked.begin() + 14), announcement);
    EXPECT_EQ(cat({Buf(marked.begin(), marked.begin() + 10),
                   Buf(marked.begin() + 14, marked.end() - 24)}),
              plain);
    // The end chunk: 0xfe, 20 bytes, a checksum, 4 data chunks (three of the
    // first Write, one of "tail") and the data's length.
    const Buf end(marked.end() - 24, marked.end());
    EXPECT_EQ(Buf(end.begin(), end.begin() + 4), Buf({0xfe, 20, 0, 0}));
    // Inside the end chunk the checksum is at 4, the chunk count at 8 and the data length at 16,
    // the last two 8 bytes each.
    uint64_t chunks, len;
    std::memcpy(&chunks, &end[8], 8);
    std::memcpy(&len, &end[16], 8);
    EXPECT_EQ(chunks, 4u);
    EXPECT_EQ(len, d.size() + 4);
  }
}

TEST(EndMark, EmptyStreamWithAnEndMarkIsNotEmpty) {
  quazel::MemoryBuffer sink;
  quazel::Writer w = quazel::Writer(&sink, {.endMark = true});
  // A Flush with nothing written puts out nothing, not even the identifier; Close then writes
  // identifier, announcement and end chunk.
  EXPECT_FALSE(w.Flush());
  EXPECT_EQ(sink.size(), 0u);
  EXPECT_FALSE(w.Close());
  const Buf s(sink.bytes().begin(), sink.bytes().end());
  EXPECT_EQ(s.size(), 10u + 4 + 24);
  for (const Decoder& dec : decoders) {
    Buf out;
    EXPECT_TRUE(dec.decode(s, true, out) == quazel::EndOfStream) << dec.name;
    EXPECT_TRUE(out.empty());
    // Without its end chunk, the stream is truncated even though no data is missing.
    EXPECT_TRUE(dec.decode(Buf(s.begin(), s.end() - 24), true, out) == quazel::ErrTruncated);
  }
}

// Every cut: with the check, truncated wherever the stream was cut (a
// cut inside the end chunk too); without it, today's verdicts.
TEST(EndMark, EveryCutIsTruncated) {
  const Buf d = data();
  const Buf s = write(d, true);
  const std::vector<size_t> ends = chunkEnds(s);
  Buf full;
  ASSERT_TRUE(viaReader(s, true, full, 1) == quazel::EndOfStream);
  ASSERT_EQ(full, cat({d, bytes("tail")}));
  for (const Decoder& dec : decoders) {
    // Goes byte by byte through the first 40 and last 60 bytes, where the identifier, the
    // announcement and the end chunk lie, and in steps of 997 between them.
    for (size_t cut = 0; cut < s.size(); cut += (cut < 40 || s.size() - cut < 60 ? 1u : 997u)) {
      SCOPED_TRACE(testing::Message() << dec.name << ", cut " << cut);
      const Buf part(s.begin(), s.begin() + static_cast<ptrdiff_t>(cut));
      const bool boundary = cut == 0 || std::find(ends.begin(), ends.end(), cut) != ends.end();
      // The identifier alone announces nothing yet.
      const bool announced = cut >= 14;
      Buf out;
      const Error checked = dec.decode(part, true, out);
      EXPECT_TRUE(checked == (announced  ? quazel::ErrTruncated
                              : boundary ? quazel::EndOfStream
                                         : quazel::ErrCorrupt))
          << checked.message();
      // Whatever the verdict, the data handed out must be a prefix of the full data.
      EXPECT_TRUE(std::equal(out.begin(), out.end(), full.begin()));
      const Error unchecked = dec.decode(part, false, out);
      EXPECT_TRUE(unchecked == (boundary ? quazel::EndOfStream : quazel::ErrCorrupt))
          << unchecked.message();
    }
    // At each chunk boundary exactly.
    for (size_t cut : ends) {
      // The last boundary is the end of the whole stream, so it is not a cut.
      if (cut == s.size()) continue;
      Buf out;
      EXPECT_TRUE(dec.decode(Buf(s.begin(), s.begin() + static_cast<ptrdiff_t>(cut)), true, out) ==
                  (cut >= 14 ? quazel::ErrTruncated : quazel::EndOfStream))
          << dec.name << " " << cut;
    }
  }
}

TEST(EndMark, ConcatenatedStreamsAreCheckedPartByPart) {
  const Buf a = write(Buf(100, 'a'), true);
  const Buf b = write(noise(100000, 2), true);
  const Buf plain = write(Buf(50, 'p'), false);
  for (const Decoder& dec : decoders) {
    SCOPED_TRACE(dec.name);
    Buf out;
    // Each identifier starts a new part with its own counts, and a part that announced nothing
    // owes no end chunk.
    EXPECT_TRUE(dec.decode(cat({a, b}), true, out) == quazel::EndOfStream);
    EXPECT_TRUE(dec.decode(cat({a, plain, b}), true, out) == quazel::EndOfStream);
    EXPECT_TRUE(dec.decode(cat({plain, a}), true, out) == quazel::EndOfStream);
    // The first part without its end chunk, then a whole second part.
    EXPECT_TRUE(dec.decode(cat({Buf(a.begin(), a.end() - 24), b}), true, out) ==
                quazel::ErrTruncated);
    // The second part cut at a chunk boundary.
    const std::vector<size_t> ends = chunkEnds(b);
    // ends[2] is just past the first data chunk of b, so b has been announced but not ended.
    EXPECT_TRUE(dec.decode(cat({a, Buf(b.begin(), b.begin() + static_cast<ptrdiff_t>(ends[2]))}),
                           true, out) == quazel::ErrTruncated);
    // The first part's 100 bytes and "tail" come out before the second part fails.
    EXPECT_EQ(Buf(out.begin(), out.begin() + 104), cat({Buf(100, 'a'), bytes("tail")}));
  }
}

TEST(EndMark, AlteredEndChunkOrDataAfterItIsAnError) {
  const Buf s = write(data(), true);
  Buf wrongCount = s;
  // The end chunk starts 24 bytes before the end, so 16 before it is offset 8 in the chunk: the
  // lowest byte of the count.
  wrongCount[wrongCount.size() - 16] ^= 1;  // the chunk count, its checksum now wrong
  // An end chunk with a right checksum over wrong counts.
  Buf forged(s.begin(), s.end() - 24);
  Buf end(24);
  {
    quazel::MemoryBuffer one;
    quazel::Writer w = quazel::Writer(&one, {.endMark = true});
    ASSERT_FALSE(w.Write(bytes("xy")).err);
    ASSERT_FALSE(w.Close());
    // This end chunk counts 1 chunk and 2 bytes. Put on s, which holds 4 chunks and 141024 bytes,
    // its checksum is right but its counts are not.
    std::copy(one.bytes().end() - 24, one.bytes().end(), end.begin());
  }
  forged = cat({forged, end});
  const Buf dataAfter = cat({s, stored(bytes("late"))});
  const Buf endTwice = cat({s, Buf(s.end() - 24, s.end())});
  struct Case {
    const char* name;
    Buf stream;
    Error want;
  };
  // An end chunk that does not fit gives ErrEndMismatch, whether its contents, its length or its
  // repetition is wrong. Data after the end, or an announcement after data, gives ErrCorrupt.
  const Case cases[] = {
      {"count changed", wrongCount, quazel::ErrEndMismatch},
      {"end of another stream", forged, quazel::ErrEndMismatch},
      {"data after the end chunk", dataAfter, quazel::ErrCorrupt},
      {"a second end chunk", endTwice, quazel::ErrEndMismatch},
      {"end chunk of the wrong length",
       cat({Buf(s.begin(), s.end() - 24), chunk(0xfe, Buf(19, 0))}), quazel::ErrEndMismatch},
      {"announcement after data", cat({Buf(s.begin(), s.end() - 24), chunk(0xfd, {})}),
       quazel::ErrCorrupt},
  };
  for (const Decoder& dec : decoders) {
    for (const Case& c : cases) {
      SCOPED_TRACE(testing::Message() << dec.name << ", " << c.name);
      Buf out;
      const Error got = dec.decode(c.stream, true, out);
      EXPECT_TRUE(got == c.want) << got.message();
      // Without the check, end chunks are skippable chunks like any other.
      const Error unchecked = dec.decode(c.stream, false, out);
      EXPECT_TRUE(unchecked == quazel::EndOfStream) << unchecked.message();
    }
  }
}

TEST(EndMark, PositionNamesTheChunkAndItsOffset) {
  const Buf s = write(data(), true);
  const std::vector<size_t> ends = chunkEnds(s);
  // Break the checksum of the third data chunk (chunks: identifier,
  // announcement, then data).
  Buf broken = s;
  // ends[3] is where the third data chunk starts, and adding 4 skips its header to reach the
  // checksum.
  broken[ends[3] + 4] ^= 1;
  for (const int concurrency : {1, 3}) {
    quazel::SpanSource source(broken);
    quazel::Reader r(&source, {.concurrency = concurrency, .checkEndMark = true});
    Buf out;
    EXPECT_TRUE(drain(r, out) == quazel::ErrCorrupt);
    const quazel::ReaderPosition pos = r.Position();
    EXPECT_TRUE(pos.endMarkAnnounced);
    // The two intact data chunks count as verified, while the identifier and the announcement do
    // not. The offset names the start of the failing chunk, the same for one worker as for three.
    EXPECT_EQ(pos.chunksVerified, 2u);
    EXPECT_EQ(pos.chunkOffset, ends[3]);
  }
  const Buf plainStream = write(data(), false);
  quazel::SpanSource plainSource(plainStream);
  quazel::Reader plain(&plainSource);
  Buf p(10);
  ASSERT_FALSE(plain.Read(p).err);
  EXPECT_FALSE(plain.Position().endMarkAnnounced);
  // Reading 10 bytes is enough to have the whole first data chunk verified. The offset stays at
  // that chunk's start, 10, just after the identifier.
  EXPECT_EQ(plain.Position().chunksVerified, 1u);
  EXPECT_EQ(plain.Position().chunkOffset, 10u);
}

TEST(EndMark, WalkerChecksTheEndChunk) {
  const Buf s = write(data(), true);
  quazel::SpanSource source(s);
  quazel::ChunkWalker walker(&source, {.checkEndMark = true});
  quazel::ChunkInfo c;
  std::vector<quazel::ChunkInfo> seen;
  Error err;
  while (!(err = walker.Next(c))) seen.push_back(c);
  EXPECT_TRUE(err == quazel::EndOfStream);
  ASSERT_GE(seen.size(), 3u);
  EXPECT_EQ(seen[1].kind, quazel::ChunkKind::kEndAnnouncement);
  EXPECT_EQ(seen.back().kind, quazel::ChunkKind::kEnd);
  // The walker passes on the counts stored in the end chunk: three chunks from data() and one for
  // "tail".
  EXPECT_EQ(seen.back().endChunks, 4u);
  EXPECT_EQ(seen.back().endDataLen, data().size() + 4);

  const Buf cut(s.begin(), s.end() - 24);
  quazel::SpanSource cutSource(cut);
  quazel::ChunkWalker cutWalker(&cutSource, {.checkEndMark = true});
  // Only the error that ends the walk matters, so the chunks are dropped.
  while (!(err = cutWalker.Next(c))) {
  }
  EXPECT_TRUE(err == quazel::ErrTruncated);
  // The announcement is still known after the failure, so a caller can tell that an end mark was
  // promised.
  EXPECT_TRUE(cutWalker.endMarkAnnounced());
}

}  // namespace

// Every reader checks end marks unless told not to: a marked stream cut at
// a chunk boundary fails with the default options, and a stream that
// announced nothing reads as it always did.
TEST(EndMark, ReadersCheckByDefault) {
  const Buf d = data();
  const Buf marked = write(d, true);
  // ends[3] is just past the second data chunk: data is missing, but no chunk is broken, so only
  // the end mark can reveal the cut.
  const Buf cut(marked.begin(), marked.begin() + static_cast<ptrdiff_t>(chunkEnds(marked)[3]));
  const Buf plainStream = write(d, false);
  struct Case {
    // Held by pointer so that the trace below can name the stream by comparing addresses.
    const Buf* stream;
    Error want;
  };
  for (const Case& c : {Case{&cut, quazel::ErrTruncated}, Case{&marked, quazel::EndOfStream},
                        Case{&plainStream, quazel::EndOfStream}}) {
    SCOPED_TRACE(c.stream == &cut ? "cut" : c.stream == &marked ? "marked" : "plain");
    // Finish and BuildIndex report success as an empty Error, while the Readers and the walker
    // report EndOfStream.
    const Error wantIndex = c.want == quazel::EndOfStream ? Error() : c.want;
    {
      quazel::SpanSource source(*c.stream);
      quazel::Reader r = quazel::NewReader(&source);
      Buf out;
      EXPECT_EQ(drain(r, out), c.want);
    }
    {
      quazel::SpanSource source(*c.stream);
      quazel::Reader r(&source, quazel::ReaderOptions{.concurrency = 3});
      Buf out;
      EXPECT_EQ(drain(r, out), c.want);
    }
    {
      quazel::StreamDecoder dec;
      Buf room(quazel::MaxChunkDataLen);
      std::span<const uint8_t> in(*c.stream);
      Error err;
      while (!err && (!in.empty() || dec.Pending() > 0)) {
        const quazel::StreamStep step = dec.Decode(in, room);
        err = step.err;
        in = in.subspan(step.consumed);
      }
      // An error from Decode comes first. The cut stream gives none there, because its chunks are
      // whole, so its ErrTruncated comes from Finish.
      EXPECT_EQ(err ? err : dec.Finish(), wantIndex);
    }
    {
      quazel::SpanSource source(*c.stream);
      quazel::ChunkWalker walker(&source);
      quazel::ChunkInfo info;
      Error err;
      while (!(err = walker.Next(info))) {
      }
      EXPECT_EQ(err, c.want);
    }
    {
      quazel::SpanSource source(*c.stream);
      EXPECT_EQ(quazel::BuildIndex(source).err, wantIndex);
    }
  }
  // Told not to, the cut stream reads as a whole one.
  quazel::SpanSource source(cut);
  // The data is still incomplete; with the check off, nothing reports it.
  quazel::Reader r(&source, quazel::ReaderOptions{.checkEndMark = false});
  Buf out;
  EXPECT_EQ(drain(r, out), quazel::EndOfStream);
}
