// The byte source and sink adapters: memory, fixed bytes, file descriptors,
// iostreams, and ReadAll.
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "quazel/io.h"
#include "quazel/stream.h"
#include "test_helpers.h"

namespace {

using quazel::Error;
using quazel::IoResult;
using test_helpers::Buf;
using test_helpers::bytes;

TEST(IoAdapters, MemoryBufferAppendsThenReadsFromTheStart) {
  // Writes go to the end while reads keep a position of their own, so the two can be mixed freely
  // on one buffer.
  quazel::MemoryBuffer m;
  ASSERT_EQ(m.Write(bytes("abc")).n, 3u);
  ASSERT_EQ(m.Write(bytes("de")).n, 2u);
  EXPECT_EQ(m.size(), 5u);
  EXPECT_EQ(Buf(m.data(), m.data() + m.size()), bytes("abcde"));
  Buf p(3);
  IoResult r = m.Read(p);
  EXPECT_EQ(r.n, 3u);
  EXPECT_FALSE(r.err);
  EXPECT_EQ(m.unread(), 2u);
  EXPECT_EQ(m.size(), 5u) << "reading keeps the contents";
  // Three bytes are asked for and two are left: the read is short, and the end is reported by the
  // read after it.
  r = m.Read(p);
  EXPECT_EQ(r.n, 2u);
  EXPECT_TRUE(m.Read(p).err == quazel::EndOfStream);
  // EndOfStream is not final for this source. A later write makes new bytes readable, starting
  // where the last read stopped.
  ASSERT_EQ(m.Write(bytes("f")).n, 1u);
  r = m.Read(p);
  EXPECT_EQ(r.n, 1u);
  EXPECT_EQ(p[0], 'f');
}

TEST(IoAdapters, SpanSourceEndsWithEndOfStream) {
  quazel::SpanSource s(std::string_view("hello"));
  Buf got;
  // ReadAll turns EndOfStream into the absent error, since reaching the end is its success.
  EXPECT_FALSE(quazel::ReadAll(s, got));
  EXPECT_EQ(got, bytes("hello"));
  Buf p(1);
  EXPECT_TRUE(s.Read(p).err == quazel::EndOfStream);
}

// Both in-memory sources hand out exactly the bytes asked for, where they
// are, or nothing (consuming nothing) when fewer are left; Read then goes on
// from the same place.
TEST(IoAdapters, InMemorySourcesHandOutBytesInPlace) {
  const Buf hello = bytes("hello, world");
  quazel::SpanSource span(hello);
  quazel::MemoryBuffer memory(hello);
  // Going through the base pointer runs one script against both classes; the casts give the list a
  // single element type.
  for (quazel::ByteSource* s :
       {static_cast<quazel::ByteSource*>(&span), static_cast<quazel::ByteSource*>(&memory)}) {
    const std::span<const uint8_t> first = s->ReadInPlace(5);
    ASSERT_EQ(first.size(), 5u);
    EXPECT_EQ(Buf(first.begin(), first.end()), bytes("hello"));
    // The request fails as a whole and leaves the position at 5, which the Read below shows by
    // starting at the comma.
    EXPECT_TRUE(s->ReadInPlace(8).empty());  // 7 are left
    Buf p(2);
    const quazel::IoResult r = s->Read(p);
    EXPECT_EQ(r.n, 2u);
    EXPECT_EQ(p, bytes(", "));
    // A request for exactly what is left still succeeds.
    const std::span<const uint8_t> rest = s->ReadInPlace(5);
    EXPECT_EQ(Buf(rest.begin(), rest.end()), bytes("world"));
    EXPECT_TRUE(s->Read(p).err == quazel::EndOfStream);
  }
  // A source that keeps no bytes in memory never hands any out.
  quazel::FdSource fd(-1);
  EXPECT_TRUE(fd.ReadInPlace(1).empty());
}

TEST(IoAdapters, ReadAllKeepsBytesDeliveredWithTheError) {
  class Source final : public quazel::ByteSource {
   public:
    explicit Source(Error end) : end_(std::move(end)) {}
    IoResult Read(std::span<uint8_t> p) override {
      // No bytes and no error does not mean the end; a ReadAll that stopped here would lose the
      // 'x'.
      if (calls_++ == 0) return {0, Error()};  // asked again
      // Writing p[0] relies on being handed a non-empty span. Calls after the error would deliver
      // another 'x', so a result of one 'x' also shows that ReadAll stops at the first error.
      p[0] = 'x';
      return {1, end_};
    }

   private:
    Error end_;
    int calls_ = 0;
  };
  const Error broken = Error::New("broken");
  for (const Error& end : {quazel::EndOfStream, broken}) {
    Source s(end);
    Buf got = bytes("old contents are replaced");
    const Error err = quazel::ReadAll(s, got);
    EXPECT_TRUE(err == (end == quazel::EndOfStream ? Error() : broken));
    EXPECT_EQ(got, bytes("x"));
  }
}

TEST(IoAdapters, ReadAllGrowsPastItsFirstBuffer) {
  Buf big(1 << 20);
  // Multiplying by 7 visits all 256 byte values before repeating, so a piece lost or misplaced
  // while the buffer grows shows up unless it is a multiple of 256 bytes.
  for (size_t k = 0; k < big.size(); k++) big[k] = static_cast<uint8_t>(k * 7);
  quazel::SpanSource s(big);
  Buf got;
  EXPECT_FALSE(quazel::ReadAll(s, got));
  EXPECT_EQ(got, big);
}

TEST(IoAdapters, FdSourceAndSinkOverAPipe) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  quazel::FdSink sink(fds[1]);
  quazel::FdSource source(fds[0]);
  // Through the stream format, so the pipe carries a real stream; small
  // enough to fit the pipe's buffer without a second thread.
  {
    quazel::Writer w = quazel::NewWriter(&sink);
    ASSERT_FALSE(w.Write(Buf(10000, 'p')).err);
  }
  // The reader sees the end of the pipe once no write end is open; without this close, ReadAll
  // below would block. That close succeeds also shows that the sink has left the descriptor to its
  // owner.
  ASSERT_EQ(close(fds[1]), 0);
  quazel::Reader r(&source);
  Buf got;
  EXPECT_FALSE(quazel::ReadAll(r, got));
  EXPECT_EQ(got, Buf(10000, 'p'));
  Buf p(4);
  EXPECT_TRUE(source.Read(p).err == quazel::EndOfStream);
  ASSERT_EQ(close(fds[0]), 0);
}

TEST(IoAdapters, FdErrorsCarryTheSystemsText) {
  // Opening and closing gives a number that is known to be unused, as long as nothing opens
  // another file before the reads below.
  const int fd = open("/dev/null", O_RDONLY);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(close(fd), 0);  // now a closed descriptor
  quazel::FdSource source(fd);
  Buf p(4);
  IoResult r = source.Read(p);
  EXPECT_EQ(r.n, 0u);
  EXPECT_EQ(r.err.message(), "quazel: read: Bad file descriptor");
  quazel::FdSink sink(fd);
  r = sink.Write(p);
  EXPECT_EQ(r.n, 0u);
  EXPECT_EQ(r.err.message(), "quazel: write: Bad file descriptor");
}

TEST(IoAdapters, IostreamsRoundTripAStream) {
  std::stringstream ss;
  quazel::OstreamSink sink(ss);
  {
    quazel::Writer w = quazel::NewBufferedWriter(&sink);
    ASSERT_FALSE(w.Write(bytes("through an iostream")).err);
    // A buffered Writer may still hold the bytes after Write, so it is closed before the stream is
    // read back.
    ASSERT_FALSE(w.Close());
  }
  quazel::IstreamSource source(ss);
  quazel::Reader r(&source);
  Buf got;
  EXPECT_FALSE(quazel::ReadAll(r, got));
  EXPECT_EQ(got, bytes("through an iostream"));
}

TEST(IoAdapters, FailingStreamsReportErrors) {
  std::ostringstream out;
  // Stream exceptions are off by default, so a failure shows in the stream's state alone, and the
  // adapter has to look there.
  out.setstate(std::ios::badbit);
  quazel::OstreamSink sink(out);
  IoResult r = sink.Write(bytes("x"));
  EXPECT_EQ(r.n, 0u);
  EXPECT_TRUE(r.err);

  std::istringstream in("abc");
  in.setstate(std::ios::badbit);
  quazel::IstreamSource source(in);
  Buf p(4);
  r = source.Read(p);
  EXPECT_EQ(r.n, 0u);
  EXPECT_TRUE(r.err);
  // Were a broken stream reported as EndOfStream, ReadAll would return success with data missing.
  EXPECT_FALSE(r.err == quazel::EndOfStream);
}

}  // namespace
