// Sources and sinks that throw, at every call position, through the plain
// and the parallel Reader and Writer: the exception reaches the caller once,
// in stream order, no unverified byte is handed out, the object then fails
// with ErrSourceThrew or ErrSinkThrew until Reset, and Reset recovers.
#include <gtest/gtest.h>

#include <functional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "quazel/stream.h"
#include "stream_test_util.h"

namespace {

using namespace stream_test;
using quazel::Error;
using quazel::IoResult;

// These tests count the calls a source or sink takes on a clean run, then repeat the run once for
// each call number with the exception placed there. Byte-at-a-time delivery ties the throwing call
// to a stream offset, and the landmarks in Layout turn that offset into the data the Reader must
// have handed out. On the write side a probe run supplies both the number of writes and the
// reference bytes. The last two tests take the same Readers through std::istream, whose exception
// mask decides whether an exception gets through.
struct Boom : std::runtime_error {
  Boom() : std::runtime_error("boom") {}
};

// Hands out a stream one byte per call and throws at call `throwAt`
// (from 1); counts the bytes handed out before.
class ThrowingSource final : public quazel::ByteSource {
 public:
  // A throwAt of 0 disables the throw, since calls is already 1 at the first comparison. The data
  // is held by reference, so the buffer must outlive the source.
  ThrowingSource(const Buf& data, int throwAt) : data_(data), throwAt_(throwAt) {}
  IoResult Read(std::span<uint8_t> p) override {
    // The throw comes before pos moves, so a throw at call 5 means exactly 4 bytes were handed
    // out, provided no earlier call passed an empty span.
    if (++calls == throwAt_) throw Boom();
    if (pos == data_.size()) return {0, quazel::EndOfStream};
    if (p.empty()) return {0, Error()};
    p[0] = data_[pos++];
    return {1, Error()};
  }
  int calls = 0;
  size_t pos = 0;

 private:
  const Buf& data_;
  int throwAt_;
};

struct Landmark {
  // Offset in the stream just past the chunk.
  size_t end;
  // Length of all decoded data up to that offset. A chunk without data repeats the value of the
  // one before it.
  size_t data;
};

// Several chunks of each kind; where each ends and the data before its end.
struct Layout {
  Buf stream;
  Buf data;
  std::vector<Landmark> chunks;
};

Layout layout() {
  Layout l;
  auto add = [&l](const Buf& chunkBytes, const Buf& chunkData) {
    l.stream.insert(l.stream.end(), chunkBytes.begin(), chunkBytes.end());
    l.data.insert(l.data.end(), chunkData.begin(), chunkData.end());
    // Recorded after both appends, so the landmark includes the chunk itself. The data values come
    // to 0, 4, 304, 304, 344 and 434.
    l.chunks.push_back({l.stream.size(), l.data.size()});
  };
  add(identifier(), {});
  add(stored(bytes("abcd")), bytes("abcd"));
  add(compressed(Buf(300, 'x')), Buf(300, 'x'));
  // A chunk that adds stream bytes but no data, so a throw inside it must leave the expected data
  // at 304.
  add(chunk(0x80, bytes("skip")), {});
  add(stored(noise(40, 3)), noise(40, 3));
  add(compressed(Buf(90, 'y')), Buf(90, 'y'));
  return l;
}

size_t dataOfChunksWithin(const Layout& l, size_t cut) {
  size_t n = 0;
  for (const Landmark& m : l.chunks) {
    // Ends grow from chunk to chunk, so the last match wins. A cut exactly on a chunk's end counts
    // that chunk; one byte less does not.
    if (m.end <= cut) n = m.data;
  }
  return n;
}

struct ReaderKind {
  const char* name;
  std::function<quazel::Reader(quazel::ByteSource*)> make;
};

const ReaderKind readerKinds[] = {
    {"plain", [](quazel::ByteSource* s) { return quazel::NewReader(s); }},
    {"parallel 2",
     [](quazel::ByteSource* s) {
       return quazel::Reader(s, quazel::ReaderOptions{.concurrency = 2});
     }},
    {"parallel 4",
     [](quazel::ByteSource* s) {
       return quazel::Reader(s, quazel::ReaderOptions{.concurrency = 4});
     }},
};

TEST(StreamThrows, SourceThrowsAtEveryCall) {
  const Layout l = layout();
  // One call per byte, and one more for the end.
  const int calls = static_cast<int>(l.stream.size()) + 1;
  for (const ReaderKind& kind : readerKinds) {
    for (int throwAt = 1; throwAt <= calls; throwAt++) {
      SCOPED_TRACE(testing::Message() << kind.name << ", throw at " << throwAt);
      ThrowingSource source(l.stream, throwAt);
      quazel::Reader r = kind.make(&source);
      Buf got;
      // Smaller than most of the chunks, so decoded data is still being handed out over many
      // Reads: the 300-byte chunk alone takes at least 43.
      Buf p(7);
      int thrown = 0;
      Error end;
      // The loop goes on after catching Boom, because the Read after it has to return an error and
      // end the loop. A second throw would show up in the count.
      for (;;) {
        try {
          const IoResult res = r.Read(p);
          got.insert(got.end(), p.begin(), p.begin() + static_cast<ptrdiff_t>(res.n));
          if (res.err) {
            end = res.err;
            break;
          }
        } catch (const Boom&) {
          thrown++;
        }
      }
      EXPECT_EQ(thrown, 1);
      EXPECT_TRUE(end == quazel::ErrSourceThrew) << end.message();
      // Only the chunks read whole before the throw, and all of them.
      const size_t before = static_cast<size_t>(throwAt - 1);
      EXPECT_EQ(got.size(), dataOfChunksWithin(l, before));
      EXPECT_TRUE(std::equal(got.begin(), got.end(), l.data.begin()));
      // Taken before one more Read on the failed Reader, which must answer from its stored error
      // without calling the source.
      const int callsAfter = source.calls;
      EXPECT_TRUE(r.Read(p).err == quazel::ErrSourceThrew);
      EXPECT_EQ(source.calls, callsAfter) << "the source is left alone";

      // The same Reader object now gets the whole stream from a source that never throws. drain
      // clears got first, so leftovers of the failed run can't hide a difference.
      ThrowingSource fine(l.stream, 0);
      r.Reset(&fine);
      EXPECT_TRUE(drain(r, got) == quazel::EndOfStream);
      EXPECT_EQ(got, l.data);
    }
  }
}

// Throws at its write number `throwAt` (from 1); records what it took.
class ThrowingSink final : public quazel::ByteSink {
 public:
  explicit ThrowingSink(int throwAt) : throwAt_(throwAt) {}
  IoResult Write(std::span<const uint8_t> p) override {
    // The count includes the throwing call, while taken does not receive its bytes.
    if (++calls == throwAt_) throw Boom();
    taken.insert(taken.end(), p.begin(), p.end());
    return {p.size(), Error()};
  }
  int calls = 0;
  Buf taken;

 private:
  int throwAt_;
};

struct WriterKind {
  const char* name;
  std::function<quazel::Writer(quazel::ByteSink*)> make;
};

const WriterKind writerKinds[] = {
    {"unbuffered", [](quazel::ByteSink* s) { return quazel::NewWriter(s); }},
    {"buffered", [](quazel::ByteSink* s) { return quazel::NewBufferedWriter(s); }},
    {"parallel 2",
     [](quazel::ByteSink* s) {
       return quazel::Writer(s, quazel::WriterOptions{.concurrency = 2});
     }},
    {"parallel 4",
     [](quazel::ByteSink* s) {
       return quazel::Writer(s, quazel::WriterOptions{.concurrency = 4});
     }},
    {"end mark",
     [](quazel::ByteSink* s) { return quazel::Writer(s, quazel::WriterOptions{.endMark = true}); }},
};

// Calls of a Writer: writes of compressible and incompressible data (so
// that chunks are stored and compressed, whole and gathered), flushes and
// a close.
using Call = std::function<Error(quazel::Writer&)>;

std::vector<Call> calls() {
  // The inner lambda keeps its own copy of the data, so a Call stays valid after the temporaries
  // in the list are gone.
  auto write = [](Buf data) { return [data](quazel::Writer& w) { return w.Write(data).err; }; };
  // Sizes above 65536 make a single Write span several chunks: 140000 bytes are 65536 + 65536 +
  // 8928. The list is rebuilt with the same sizes and seeds for each run, which is what lets
  // outputs be compared byte for byte.
  return {write(bytes("abcd")),
          [](quazel::Writer& w) { return w.Flush(); },
          write(Buf(70000, 'A')),
          write(noise(140000, 5)),
          [](quazel::Writer& w) { return w.Flush(); },
          write(noise(30, 6)),
          [](quazel::Writer& w) { return w.Close(); }};
}

TEST(StreamThrows, SinkThrowsAtEveryWrite) {
  for (const WriterKind& kind : writerKinds) {
    // A clean run per kind, since the number of sink writes depends on buffering and on the end
    // mark. Its bytes are the reference for the Reset check below.
    ThrowingSink probe(0);
    {
      quazel::Writer w = kind.make(&probe);
      for (const Call& c : calls()) ASSERT_FALSE(c(w));
    }
    // Keeps the loop below from passing with hardly any throw positions to try.
    ASSERT_GE(probe.calls, 4);
    for (int throwAt = 1; throwAt <= probe.calls; throwAt++) {
      SCOPED_TRACE(testing::Message() << kind.name << ", throw at " << throwAt);
      ThrowingSink sink(throwAt);
      quazel::Writer w = kind.make(&sink);
      int thrown = 0;
      for (const Call& c : calls()) {
        try {
          const Error e = c(w);
          // The exception may surface in a later call than the one that supplied the data, so the
          // check starts once it has been seen. From then on each remaining call must return the
          // error instead of throwing.
          if (thrown > 0) {
            EXPECT_TRUE(e == quazel::ErrSinkThrew) << e.message();
          }
        } catch (const Boom&) {
          thrown++;
        }
      }
      EXPECT_EQ(thrown, 1);
      // Equality also shows that the throwing write was reached, since the sink counts it before
      // throwing.
      EXPECT_EQ(sink.calls, throwAt) << "nothing written after the throw";
      // Needed apart from the loop: if the throw surfaces in the final Close, no call is left
      // there to check the lasting error.
      EXPECT_TRUE(w.Close() == quazel::ErrSinkThrew) << "a torn stream is never closed cleanly";
      EXPECT_TRUE(w.Write(bytes("more")).err == quazel::ErrSinkThrew);

      ThrowingSink fine(0);
      w.Reset(&fine);
      for (const Call& c : calls()) ASSERT_FALSE(c(w));
      EXPECT_EQ(fine.taken, probe.taken) << "Reset recovers fully";
    }
  }
}

// A stream buffer that delivers some bytes and then throws.
class ThrowingBuf final : public std::streambuf {
 public:
  explicit ThrowingBuf(const Buf& data) : data_(data) {}

 protected:
  int_type underflow() override {
    if (pos_ >= data_.size()) throw Boom();
    ch_ = static_cast<char>(data_[pos_++]);
    // The get area is a single character, so the next character needs another underflow, and the
    // throw comes exactly after the last byte.
    setg(&ch_, &ch_, &ch_ + 1);
    // Converting through to_int_type keeps a 0xff byte from being mistaken for end of file.
    return traits_type::to_int_type(ch_);
  }

 private:
  const Buf& data_;
  size_t pos_ = 0;
  char ch_ = 0;
};

TEST(StreamThrows, IstreamWithExceptionsEndsCleanly) {
  const Layout l = layout();
  for (const ReaderKind& kind : readerKinds) {
    SCOPED_TRACE(kind.name);
    std::istringstream in(std::string(l.stream.begin(), l.stream.end()));
    // With this mask, running into the end of the input makes the istream itself throw. The Reader
    // must still see a normal EndOfStream.
    in.exceptions(std::ios::failbit | std::ios::badbit | std::ios::eofbit);
    quazel::IstreamSource source(in);
    quazel::Reader r = kind.make(&source);
    Buf got;
    EXPECT_TRUE(drain(r, got) == quazel::EndOfStream);
    EXPECT_EQ(got, l.data);
  }
}

TEST(StreamThrows, IstreamWhoseBufferThrowsPassesTheExceptionOn) {
  const Layout l = layout();
  // chunks[2] is the 300-byte compressed chunk, so the cut leaves three of the next chunk's four
  // header bytes. The buffer then throws in the middle of a header.
  const Buf cut(l.stream.begin(), l.stream.begin() + static_cast<ptrdiff_t>(l.chunks[2].end + 3));
  for (const ReaderKind& kind : readerKinds) {
    SCOPED_TRACE(kind.name);
    ThrowingBuf buf(cut);
    std::istream in(&buf);
    // An istream catches what its buffer throws and sets badbit; it rethrows only when badbit is
    // in the exception mask. Without this line the exception would stop at the stream.
    in.exceptions(std::ios::badbit);
    quazel::IstreamSource source(in);
    quazel::Reader r = kind.make(&source);
    Buf got;
    Buf p(64);
    bool thrown = false;
    try {
      for (;;) {
        const IoResult res = r.Read(p);
        got.insert(got.end(), p.begin(), p.begin() + static_cast<ptrdiff_t>(res.n));
        // Leaving here means an error was returned rather than thrown, so thrown stays false and
        // the test fails.
        if (res.err) break;
      }
    } catch (const std::exception&) {
      thrown = true;
    }
    EXPECT_TRUE(thrown);
    // The first three chunks were complete before the throw, so their 304 bytes must have arrived
    // in the Reads before it.
    EXPECT_EQ(got.size(), l.chunks[2].data);
    EXPECT_TRUE(r.Read(p).err == quazel::ErrSourceThrew);
  }
}

}  // namespace
