// The stream Reader and Writer under faults at every position: a source
// that ends, reports UnexpectedEndOfStream or fails in its own way after
// any number of bytes of a multi-chunk stream, delivering them whole, a
// byte at a time, between empty reads or together with its error; and
// sinks that fail at each write, taking nothing, part or all of it. The
// data handed out before a failure is correct, the error sticks, and Reset
// always recovers.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "quazel/stream.h"
#include "stream/stream_internal.h"
#include "stream_test_util.h"

namespace {

using namespace stream_test;
using quazel::Error;
using quazel::IoResult;

const Error ownErr = Error::New("source failed on purpose");

// A stream of several chunks of every kind, and where each chunk ends
// together with the data handed out once it has been read.
struct Landmark {
  size_t end;   // offset just past the chunk
  size_t data;  // bytes of data in this and all earlier chunks
};

struct Layout {
  Buf stream;
  Buf data;
  std::vector<Landmark> chunks;
};

Layout multiChunkStream() {
  Layout l;
  auto add = [&l](const Buf& chunkBytes, const Buf& chunkData) {
    l.stream.insert(l.stream.end(), chunkBytes.begin(), chunkBytes.end());
    l.data.insert(l.data.end(), chunkData.begin(), chunkData.end());
    l.chunks.push_back({l.stream.size(), l.data.size()});
  };
  const Buf text = bytes("a stream of several chunks, a stream of several chunks");
  const Buf random = noise(23, 4);
  add(identifier(), {});
  add(stored(bytes("abcd")), bytes("abcd"));
  add(compressed(text), text);
  add(chunk(0x80, bytes("skip")), {});
  add(stored({}), {});
  add(identifier(), {});
  add(stored(random), random);
  add(compressed(Buf(100, 'q')), Buf(100, 'q'));
  return l;
}

// What a Reader must end with when its source stops after `cut` bytes
// with `end`: the clean end only exactly between chunks.
Error expectedError(const Layout& l, size_t cut, const Error& end) {
  if (end == ownErr) return ownErr;
  if (end == quazel::UnexpectedEndOfStream) return quazel::ErrCorrupt;
  const bool atBoundary =
      cut == 0 || std::any_of(l.chunks.begin(), l.chunks.end(),
                              [cut](const Landmark& m) { return m.end == cut; });
  return atBoundary ? quazel::EndOfStream : quazel::ErrCorrupt;
}

size_t expectedData(const Layout& l, size_t cut) {
  size_t n = 0;
  for (const Landmark& m : l.chunks) {
    if (m.end <= cut) n = m.data;
  }
  return n;
}

TEST(StreamFaults, SourceStopsAtEveryPosition) {
  const Layout l = multiChunkStream();
  const Error* const ends[] = {&quazel::EndOfStream, &quazel::UnexpectedEndOfStream, &ownErr};
  const Delivery deliveries[] = {Delivery::kWhole, Delivery::kOneByte, Delivery::kEmptyReads,
                                 Delivery::kErrWithLast};
  quazel::Reader r;
  for (size_t cut = 0; cut <= l.stream.size(); cut++) {
    for (const Error* end : ends) {
      for (Delivery d : deliveries) {
        SCOPED_TRACE(testing::Message() << "cut " << cut << ", end " << end->message()
                                        << ", delivery " << static_cast<int>(d));
        ScriptedSource source(Buf(l.stream.begin(), l.stream.begin() + static_cast<ptrdiff_t>(cut)),
                              d, *end);
        r.Reset(&source);
        Buf got;
        const Error err = drain(r, got, 1 + cut % 9);
        EXPECT_TRUE(err == expectedError(l, cut, *end)) << "got " << err.message();
        const size_t n = expectedData(l, cut);
        ASSERT_EQ(got.size(), n);
        EXPECT_TRUE(std::equal(got.begin(), got.end(), l.data.begin()))
            << "data before the failure";

        // Sticky, and the source is left alone.
        const int calls = source.calls;
        Buf p(8);
        for (int k = 0; k < 2; k++) {
          const IoResult again = r.Read(k == 0 ? std::span<uint8_t>(p) : std::span<uint8_t>());
          EXPECT_EQ(again.n, 0u);
          EXPECT_TRUE(again.err == err);
        }
        EXPECT_EQ(source.calls, calls);
      }
    }
    // Whatever the failure, Reset reads a whole stream again.
    ScriptedSource whole(l.stream, Delivery::kWhole);
    r.Reset(&whole);
    Buf got;
    EXPECT_TRUE(drain(r, got) == quazel::EndOfStream);
    EXPECT_EQ(got, l.data);
  }
}

// Reset in the middle of every chunk, with data pending or a chunk half
// read, starts the new stream cleanly.
TEST(StreamFaults, ResetAfterEveryNumberOfReads) {
  const Layout l = multiChunkStream();
  for (size_t reads = 0; reads < l.data.size(); reads += 3) {
    ScriptedSource first(l.stream, Delivery::kOneByte);
    quazel::Reader r(&first);
    Buf one(1);
    for (size_t k = 0; k < reads; k++) {
      ASSERT_EQ(r.Read(one).n, 1u);
    }
    ScriptedSource second(stored(bytes("fresh")), Delivery::kWhole);
    r.Reset(&second);
    Buf got;
    EXPECT_TRUE(drain(r, got) == quazel::ErrCorrupt) << "a new stream needs its own identifier";
    EXPECT_TRUE(got.empty());
    ScriptedSource third(cat({identifier(), stored(bytes("fresh"))}), Delivery::kEmptyReads);
    r.Reset(&third);
    EXPECT_TRUE(drain(r, got) == quazel::EndOfStream);
    EXPECT_EQ(got, bytes("fresh"));
  }
}

// Fails its write number `failAt` (from 1), taking `take` bytes of it
// (capped at its length); records everything it took.
class FailingSink final : public quazel::ByteSink {
 public:
  FailingSink(int failAt, size_t take) : failAt_(failAt), take_(take) {}
  IoResult Write(std::span<const uint8_t> p) override {
    calls++;
    size_t n = p.size();
    if (calls == failAt_) {
      n = std::min(take_, p.size());
      tookAllOfFailingWrite = n == p.size();
    }
    taken.insert(taken.end(), p.begin(), p.begin() + static_cast<ptrdiff_t>(n));
    return {n, calls == failAt_ ? sinkErr : Error()};
  }
  int calls = 0;
  Buf taken;
  bool tookAllOfFailingWrite = false;

 private:
  int failAt_;
  size_t take_;
};

// The data a stream decodes to, and how it ended.
Error decodeStream(const Buf& stream, Buf& out) {
  ScriptedSource source(stream, Delivery::kWhole);
  quazel::Reader r(&source);
  return drain(r, out);
}

// Writes, flushes and a close that cut the data into compressed and stored
// chunks, some written straight from the caller's bytes.
struct Step {
  enum Kind { kWrite, kFlush, kClose } kind;
  Buf data;
};

std::vector<Step> script() {
  return {
      {Step::kWrite, bytes("abcd")},   {Step::kFlush, {}}, {Step::kWrite, Buf(150, 'A')},
      {Step::kWrite, noise(70000, 1)}, {Step::kFlush, {}}, {Step::kWrite, Buf(65536, 'z')},
      {Step::kWrite, noise(30, 2)},    {Step::kClose, {}},
  };
}

void runWithoutFailure(quazel::Writer& w) {
  for (const Step& s : script()) {
    switch (s.kind) {
      case Step::kWrite: {
        const IoResult res = w.Write(s.data);
        EXPECT_FALSE(res.err);
        EXPECT_EQ(res.n, s.data.size());
        break;
      }
      case Step::kFlush:
        EXPECT_FALSE(w.Flush());
        break;
      case Step::kClose:
        EXPECT_FALSE(w.Close());
        break;
    }
  }
}

TEST(StreamFaults, SinkFailsAtEveryWrite) {
  Buf all;
  for (const Step& s : script()) all.insert(all.end(), s.data.begin(), s.data.end());

  for (const bool buffered : {false, true}) {
    // Count the sink writes of a run without failure.
    FailingSink probe(0, 0);
    {
      quazel::Writer w(
          &probe, buffered ? quazel::Writer::Mode::kBuffered : quazel::Writer::Mode::kUnbuffered);
      runWithoutFailure(w);
    }
    ASSERT_GE(probe.calls, 6);

    for (int failAt = 1; failAt <= probe.calls; failAt++) {
      for (const size_t take : {size_t{0}, size_t{5}, SIZE_MAX}) {
        SCOPED_TRACE(testing::Message() << (buffered ? "buffered" : "unbuffered") << ", fail at "
                                        << failAt << ", take " << take);
        FailingSink sink(failAt, take);
        quazel::Writer w(
            &sink, buffered ? quazel::Writer::Mode::kBuffered : quazel::Writer::Mode::kUnbuffered);
        Error first;
        size_t before = 0;  // bytes the Writer took before the failure
        for (const Step& s : script()) {
          Error e;
          size_t n = 0;
          if (s.kind == Step::kWrite) {
            const IoResult res = w.Write(s.data);
            e = res.err;
            n = res.n;
            EXPECT_LE(n, s.data.size());
            if (!e) {
              EXPECT_EQ(n, s.data.size());
            }
          } else {
            e = s.kind == Step::kFlush ? w.Flush() : w.Close();
          }
          if (first) {
            EXPECT_TRUE(e == first) << "sticky: " << e.message();
            EXPECT_EQ(n, 0u);
          } else {
            first = e;
            before += n;
          }
        }
        EXPECT_TRUE(first == sinkErr);
        EXPECT_EQ(sink.calls, failAt) << "nothing written after the failure";
        EXPECT_TRUE(w.Close() == sinkErr) << "a failed Writer is not closed";

        // What reached the sink decodes to a prefix of the data. A sink
        // that took none of the failing write holds the chunks written
        // completely before it, which an unbuffered Writer counts exactly; one
        // that took part of it ends in a broken chunk.
        Buf got;
        const Error end = decodeStream(sink.taken, got);
        EXPECT_TRUE(end == quazel::EndOfStream || end == quazel::ErrCorrupt) << end.message();
        ASSERT_LE(got.size(), all.size());
        EXPECT_TRUE(std::equal(got.begin(), got.end(), all.begin()));
        if (!buffered) {
          // Taking all of the failing write may complete one more chunk.
          EXPECT_GE(got.size(), before);
          if (take == 0 || !sink.tookAllOfFailingWrite) {
            EXPECT_EQ(got.size(), before);
          }
        }
        if (take > 0 && !sink.tookAllOfFailingWrite) {
          EXPECT_TRUE(end == quazel::ErrCorrupt) << "a partial chunk is corrupt";
        }

        // Reset recovers: the same Writer writes a whole stream.
        FailingSink good(0, 0);
        w.Reset(&good);
        runWithoutFailure(w);
        EXPECT_EQ(good.taken, probe.taken) << "the same bytes as a Writer that never failed";
      }
    }
  }
}

}  // namespace
