// The stream Writer: sink failures at every write of a multi-chunk stream,
// the closed state and Reset, how data is cut into chunks, and memory use.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "alloc_counter.h"
#include "quazel/stream.h"
#include "stream/stream_internal.h"
#include "stream_test_util.h"

namespace {

using namespace stream_test;
using quazel::Error;
using quazel::IoResult;
using quazel::Writer;

// Where a sink write lands in a chunk-by-chunk walk of the stream: the data
// length of every data chunk, in order.
std::vector<size_t> dataChunkLens(const Buf& stream) {
  std::vector<size_t> lens;
  size_t pos = 0;
  // At least a full four-byte header must be left. Other chunk types, such as the identifier, are
  // stepped over without an entry.
  while (pos + 4 <= stream.size()) {
    const uint8_t type = stream[pos];
    const size_t len = quazel::chunkBodyLen(&stream[pos]);
    const std::span<const uint8_t> body(stream.data() + pos + 4, len);
    if (type == quazel::ChunkTypeCompressed) {
      // The body starts with four bytes that are not part of the block; the block's own prefix
      // gives the decoded length.
      lens.push_back(static_cast<size_t>(quazel::DecodedLen(body.subspan(4)).len));
    } else if (type == quazel::ChunkTypeUncompressed) {
      // The same four leading bytes are taken off: a stored chunk holding 1 byte of data has a
      // body length of 5.
      lens.push_back(len - 4);
    }
    pos += 4 + len;
  }
  // Fails when bytes are left that are too few for a header, and when a header claims a body
  // reaching past the end.
  EXPECT_EQ(pos, stream.size()) << "the stream ends on a chunk boundary";
  return lens;
}

Buf decodeAll(const Buf& stream) {
  quazel::SpanSource source(stream);
  quazel::Reader r(&source);
  Buf out;
  // ReadAll must finish without an error, so a stream cut short or damaged fails here and not just
  // in the caller's comparison.
  EXPECT_FALSE(quazel::ReadAll(r, out));
  return out;
}

void expectFailedFor(Writer& w, const Error& want) {
  // Write, Flush and Close must all give the same error, and Close twice, so that the first Close
  // can't turn the failed state into a closed one. It serves for ErrClosed too.
  IoResult res = w.Write(bytes("more"));
  EXPECT_EQ(res.n, 0u);
  EXPECT_TRUE(res.err == want);
  EXPECT_TRUE(w.Flush() == want);
  EXPECT_TRUE(w.Close() == want) << "a failed writer keeps the sink's error";
  EXPECT_TRUE(w.Close() == want);
}

TEST(StreamWriter, UnbufferedSinkFailureAtEveryWrite) {
  // Compressed (1 write), stored (2 writes), compressed (1 write).
  const Buf data = cat({Buf(65536, 'a'), noise(65536, 1), Buf(1000, 'b')});
  struct Case {
    int failAt;
    size_t wantN;  // bytes of the chunks written completely before
  };
  // A stored chunk counts only once both of its writes succeed, so failing at write 2 or 3 gives
  // the same 65536. Write 4 carries the last chunk, after 65536 + 65536 = 131072 bytes are out.
  const Case cases[] = {{1, 0}, {2, 65536}, {3, 65536}, {4, 131072}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "failAt " << c.failAt);
    RecordingSink sink(c.failAt);
    Writer w = quazel::NewWriter(&sink);
    IoResult res = w.Write(data);
    EXPECT_EQ(res.n, c.wantN);
    EXPECT_TRUE(res.err == sinkErr);
    EXPECT_EQ(sink.calls, c.failAt) << "no sink write after the failing one";
    expectFailedFor(w, sinkErr);
    // The Write, Flush and Close calls of the helper must not have reached the sink again.
    EXPECT_EQ(sink.calls, c.failAt);
  }
  // The same data without a failure confirms that the stream takes four writes, which the case
  // table relies on.
  RecordingSink sink;
  Writer w = quazel::NewWriter(&sink);
  IoResult res = w.Write(data);
  EXPECT_EQ(res.n, data.size());
  EXPECT_FALSE(res.err);
  EXPECT_EQ(sink.calls, 4);
  EXPECT_EQ(decodeAll(sink.all()), data);
}

TEST(StreamWriter, BufferedSinkFailureAtEveryWrite) {
  const Buf first(40000, 'a');
  const Buf second = noise(100000, 2);
  const Buf third(1000, 'b');
  // second: tops up the buffer (compressed chunk, write 1), then goes out
  // directly as a stored 65536 (writes 2, 3) and a stored 8928 (writes 4,
  // 5). third waits in the buffer until Flush (write 6).
  enum Step { kSecondWrite, kFlush, kNone };
  struct Case {
    int failAt;
    Step failingStep;
    size_t wantN;  // returned by the failing Write
  };
  // The buffer holds 40000 bytes, so 65536 - 40000 = 25536 of second fill it. The other 74464
  // split into 65536 and 8928. A failure at write 4 or 5 thus reports 25536 + 65536 = 91072, as
  // the 8928 never went out whole. The stream has six writes, so failAt 7 is the run without a
  // failure.
  const Case cases[] = {
      {1, kSecondWrite, 25536},  // taken into the buffer, then lost with it
      {2, kSecondWrite, 25536},         {3, kSecondWrite, 25536}, {4, kSecondWrite, 25536 + 65536},
      {5, kSecondWrite, 25536 + 65536}, {6, kFlush, 0},           {7, kNone, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "failAt " << c.failAt);
    RecordingSink sink(c.failAt);
    Writer w = quazel::NewBufferedWriter(&sink);
    IoResult res = w.Write(first);
    ASSERT_EQ(res.n, first.size());
    ASSERT_FALSE(res.err);
    // 40000 bytes fit in the buffer, so the sink has seen nothing, not even the stream identifier.
    EXPECT_EQ(sink.calls, 0);

    res = w.Write(second);
    if (c.failingStep == kSecondWrite) {
      EXPECT_EQ(res.n, c.wantN);
      EXPECT_TRUE(res.err == sinkErr);
      EXPECT_EQ(sink.calls, c.failAt);
      expectFailedFor(w, sinkErr);
      EXPECT_EQ(sink.calls, c.failAt);
      continue;
    }
    EXPECT_EQ(res.n, second.size());
    EXPECT_FALSE(res.err);
    res = w.Write(third);
    EXPECT_EQ(res.n, third.size());
    EXPECT_FALSE(res.err);
    // Still five: third stays in the buffer, which puts the sixth write in Flush or Close.
    EXPECT_EQ(sink.calls, 5);
    if (c.failingStep == kFlush) {
      EXPECT_TRUE(w.Flush() == sinkErr);
      expectFailedFor(w, sinkErr);
      continue;
    }
    // Close has to write out the buffered third by itself, as this path makes no Flush call.
    EXPECT_FALSE(w.Close());
    EXPECT_EQ(sink.calls, 6);
    EXPECT_EQ(decodeAll(sink.all()), cat({first, second, third}));
  }
}

TEST(StreamWriter, CloseFailsWithTheFlushError) {
  // The four bytes wait in the buffer, so the sink's first write, the failing one, happens inside
  // Close.
  RecordingSink sink(1);
  Writer w = quazel::NewBufferedWriter(&sink);
  ASSERT_FALSE(w.Write(bytes("abcd")).err);
  EXPECT_TRUE(w.Close() == sinkErr);
  EXPECT_TRUE(w.Close() == sinkErr) << "failed, not closed";
}

TEST(StreamWriter, ClosedUntilReset) {
  for (const bool buffered : {false, true}) {
    SCOPED_TRACE(buffered ? "buffered" : "unbuffered");
    RecordingSink sink;
    Writer w = buffered ? quazel::NewBufferedWriter(&sink) : quazel::NewWriter(&sink);
    ASSERT_FALSE(w.Write(bytes("abcd")).err);
    EXPECT_FALSE(w.Close());
    // A copy made before the rejected calls, so that anything they add to the sink shows as a
    // difference.
    const Buf closedOutput = sink.all();
    expectFailedFor(w, quazel::ErrClosed);
    EXPECT_EQ(sink.all(), closedOutput) << "nothing written after Close";
    EXPECT_EQ(decodeAll(closedOutput), bytes("abcd"));

    RecordingSink next;
    w.Reset(&next);
    ASSERT_FALSE(w.Write(bytes("efgh")).err);
    EXPECT_FALSE(w.Close());
    // The second stream starts with an identifier of its own; Reset must forget that one was
    // already written.
    EXPECT_EQ(next.all(), cat({identifier(), stored(bytes("efgh"))}));
  }
}

TEST(StreamWriter, ResetRevivesAFailedWriter) {
  RecordingSink bad(1);
  Writer w = quazel::NewWriter(&bad);
  // Without a buffer the failure shows in the Write itself.
  EXPECT_TRUE(w.Write(bytes("abcd")).err == sinkErr);
  RecordingSink good;
  w.Reset(&good);
  ASSERT_FALSE(w.Write(bytes("abcd")).err);
  // Nothing of the failed stream may carry over: the output is that of a fresh Writer.
  EXPECT_EQ(good.all(), cat({identifier(), stored(bytes("abcd"))}));
}

TEST(StreamWriter, ChunkSizes) {
  struct Case {
    const char* name;
    bool buffered;
    std::vector<size_t> writes;
    std::vector<size_t> wantChunks;  // after the last write, before any Flush
  };
  // 15 full chunks make 983040 bytes, which leaves 16960 for the sixteenth.
  std::vector<size_t> million(16, 65536);
  million.back() = 16960;
  // In the fourth case 25536 bytes top up the buffer, leaving 124464, which go out as 65536 and
  // 58928. A buffer filled exactly is held back until one more byte arrives. A single Write of
  // 65537 into an empty buffer leaves nothing waiting, so its last byte is a chunk of its own.
  const Case cases[] = {
      {"65537 unbuffered", false, {65537}, {65536, 1}},
      {"1000000 unbuffered", false, {1000000}, million},
      {"1 unbuffered", false, {1}, {1}},
      {"40000 then 150000 buffered", true, {40000, 150000}, {65536, 65536, 58928}},
      {"exactly full buffer waits", true, {65536}, {}},
      {"full buffer then 1", true, {65536, 1}, {65536}},
      {"65537 buffered", true, {65537}, {65536, 1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RecordingSink sink;
    Writer w = c.buffered ? quazel::NewBufferedWriter(&sink) : quazel::NewWriter(&sink);
    Buf all;
    for (size_t k = 0; k < c.writes.size(); k++) {
      // Noise goes out as stored chunks of the same size, and the seed changes per write so that
      // swapped or repeated pieces would be noticed.
      const Buf piece = noise(c.writes[k], static_cast<unsigned>(k + 10));
      IoResult res = w.Write(piece);
      ASSERT_EQ(res.n, piece.size());
      ASSERT_FALSE(res.err);
      all.insert(all.end(), piece.begin(), piece.end());
    }
    // Must come before the Flush, which would also push out the bytes meant to be still waiting.
    EXPECT_EQ(dataChunkLens(sink.all()), c.wantChunks);
    ASSERT_FALSE(w.Flush());
    size_t emitted = 0;
    for (size_t n : dataChunkLens(sink.all())) emitted += n;
    EXPECT_EQ(emitted, all.size()) << "Flush emits what waited";
    EXPECT_EQ(decodeAll(sink.all()), all);
  }
}

TEST(StreamWriter, CompressesOnlyWhenTheBlockSavesAnEighth) {
  // Noise followed by a run: as the run grows, the block grows more slowly
  // than the data, so its length crosses len - len/8 from above. Find the
  // inputs right at that line and one byte off it, and check the type of
  // chunk the writer picks for each.
  const Buf head = noise(1000, 5);
  int seen[2] = {0, 0};
  for (size_t run = 0; run < 2000; run++) {
    Buf u = cat({head, Buf(run, 'a')});
    const size_t blockLen = quazel::EncodeToVector(u).size();
    // For 1200 bytes the line is 1200 - 150 = 1050: a block of 1049 is sent compressed, a block of
    // 1050 is not.
    const size_t threshold = u.size() - u.size() / 8;
    // Skips lengths away from the line, since the two values next to it are what tell "less than"
    // from "at most".
    if (blockLen + 1 != threshold && blockLen != threshold) continue;
    const bool wantCompressed = blockLen < threshold;
    // The bool is the index: slot 0 counts stored inputs, slot 1 compressed ones.
    seen[wantCompressed]++;
    RecordingSink sink;
    Writer w = quazel::NewWriter(&sink);
    ASSERT_FALSE(w.Write(u).err);
    const Buf out = sink.all();
    ASSERT_GT(out.size(), identifier().size());
    // The first byte after the identifier is the type of the first chunk.
    EXPECT_EQ(out[identifier().size()],
              wantCompressed ? quazel::ChunkTypeCompressed : quazel::ChunkTypeUncompressed)
        << "len " << u.size() << ", block " << blockLen;
    // The identifier costs no write of its own: it goes out with the first write of the first
    // chunk.
    EXPECT_EQ(sink.calls, wantCompressed ? 1 : 2);
  }
  // The search depends on the encoder's block lengths, so an encoder change could leave a side
  // without inputs. These checks stop the test from passing empty.
  EXPECT_GT(seen[0], 0) << "no input whose block is exactly at the line";
  EXPECT_GT(seen[1], 0) << "no input whose block is one byte under the line";
}

TEST(StreamWriter, NothingWrittenWritesNothing) {
  for (const bool buffered : {false, true}) {
    RecordingSink sink;
    Writer w = buffered ? quazel::NewBufferedWriter(&sink) : quazel::NewWriter(&sink);
    IoResult res = w.Write({});
    EXPECT_EQ(res.n, 0u);
    EXPECT_FALSE(res.err);
    EXPECT_FALSE(w.Flush());
    EXPECT_FALSE(w.Close());
    // An empty stream has no identifier either, even after Close.
    EXPECT_EQ(sink.calls, 0);
  }
}

TEST(StreamWriter, WithoutSink) {
  Writer u = quazel::NewWriter(nullptr);
  IoResult res = u.Write(bytes("abcd"));
  EXPECT_EQ(res.n, 0u);
  EXPECT_TRUE(res.err == quazel::ErrNoSink);

  Writer b = quazel::NewBufferedWriter(nullptr);
  EXPECT_FALSE(b.Write(bytes("abcd")).err);  // waits in the buffer
  // A buffered Writer accepts data without a sink, so the error first appears when the buffer has
  // to go out.
  EXPECT_TRUE(b.Flush() == quazel::ErrNoSink);

  // A moved-from Writer has no sink, whatever Reset gives it.
  RecordingSink sink;
  Writer a = quazel::NewBufferedWriter(&sink);
  Writer moved(std::move(a));
  // Both objects now name the same sink, but only the new owner may write to it, which the call
  // count of 0 confirms.
  a.Reset(&sink);
  EXPECT_TRUE(a.Write(bytes("abcd")).err == quazel::ErrNoSink);
  EXPECT_EQ(sink.calls, 0);
  ASSERT_FALSE(moved.Write(bytes("abcd")).err);
  EXPECT_FALSE(moved.Close());
  EXPECT_EQ(decodeAll(sink.all()), bytes("abcd"));
}

// A sink over a buffer allocated up front.
class FixedSink final : public quazel::ByteSink {
 public:
  explicit FixedSink(size_t cap) : buf(cap) {}
  IoResult Write(std::span<const uint8_t> p) override {
    // len never exceeds the buffer size, so the subtraction can't wrap, whereas a sum of len and
    // p.size() could. A write that doesn't fit takes nothing.
    if (p.size() > buf.size() - len) return {0, sinkErr};
    std::memcpy(buf.data() + len, p.data(), p.size());
    len += p.size();
    return {p.size(), Error()};
  }
  Buf buf;
  size_t len = 0;
};

TEST(StreamWriter, EncodesWithoutAllocating) {
  Buf data(1000000);
  std::mt19937 rng(3);
  for (size_t k = 0; k < data.size(); k++) {
    // Runs of 30000 bytes alternate between a short repeating pattern and random bytes, so that
    // both compressed and stored chunks come up.
    data[k] = (k / 30000) % 2 ? static_cast<uint8_t>(rng()) : static_cast<uint8_t>(k % 5);
  }
  // Allocated here, outside the counted scope, and large enough that the sink doesn't have to
  // grow.
  FixedSink s1(2 * data.size());
  FixedSink s2(2 * data.size());
  Writer u = quazel::NewWriter(&s1);
  Writer b = quazel::NewBufferedWriter(&s2);
  {
    alloc_counter::Scope scope;
    ASSERT_FALSE(u.Write(data).err);
    // Small pieces exercise the gathering in the buffer: 811 writes, the last with 460 bytes.
    for (size_t pos = 0; pos < data.size(); pos += 1234) {
      ASSERT_FALSE(b.Write(std::span<const uint8_t>(data).subspan(
                               pos, std::min<size_t>(1234, data.size() - pos)))
                       .err);
    }
    ASSERT_FALSE(b.Flush());
    // Reset is part of the count too. Nothing is written after the sinks are swapped, so each sink
    // still holds the stream of its first Writer.
    u.Reset(&s2);
    b.Reset(&s1);
    EXPECT_EQ(scope.Calls(), 0u);
  }
  // Cut to len, because the rest of the buffer was never written and would not decode as chunks.
  EXPECT_EQ(decodeAll(Buf(s1.buf.begin(), s1.buf.begin() + static_cast<ptrdiff_t>(s1.len))), data);
  EXPECT_EQ(decodeAll(Buf(s2.buf.begin(), s2.buf.begin() + static_cast<ptrdiff_t>(s2.len))), data);
}

}  // namespace
