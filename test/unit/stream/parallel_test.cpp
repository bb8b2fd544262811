// The parallel stream Writer and Reader against the plain ones: the same
// sink writes for the same calls, the same data and errors for the same
// reads, whatever the number of threads; sink and source failures; Reset
// from any state; a Read that does not wait for the source while data is
// ready; memory use.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <csignal>
#include <deque>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "alloc_counter.h"
#include "quazel/stream.h"
#include "stream/stream_internal.h"
#include "stream_test_util.h"

namespace {

using namespace stream_test;
using quazel::Error;
using quazel::IoResult;
using quazel::Reader;
using quazel::Writer;

const Error sourceErr = Error::New("source failed");

const int kConcurrencies[] = {1, 2, 3, 8};

// Data that gives both compressed and stored chunks: runs of words from a
// small vocabulary between runs of noise, some longer than a chunk.
Buf mixedData(size_t n, unsigned seed) {
  static const char* const words[] = {"stream ", "chunk ", "block ",
                                      "quazel ", "copy ",  "literal "};
  std::mt19937 rng(seed);
  Buf out;
  out.reserve(n);
  while (out.size() < n) {
    const bool noise = rng() % 3 == 0;
    const size_t end =
        out.size() + std::uniform_int_distribution<size_t>(1, noise ? 150000 : 40000)(rng);
    while (out.size() < end) {
      if (noise) {
        out.push_back(static_cast<uint8_t>(rng()));
      } else {
        const std::string_view w = words[rng() % std::size(words)];
        out.insert(out.end(), w.begin(), w.end());
      }
    }
  }
  out.resize(n);
  return out;
}

// ---------------------------------------------------------------------------
// Writer scripts.

struct Op {
  enum Kind { kWrite, kFlush, kReset, kClose } kind;
  size_t offset = 0;  // kWrite: the bytes data[offset, offset + len)
  size_t len = 0;
};

// Writes of every size class (empty, small, exactly a chunk, beyond a
// chunk, several chunks), with flushes, resets and closes in between.
std::vector<Op> randomScript(unsigned seed, size_t dataLen, int ops) {
  std::mt19937 rng(seed);
  std::vector<Op> script;
  for (int k = 0; k < ops; k++) {
    const auto roll = static_cast<unsigned>(rng() % 100);
    if (roll < 12) {
      script.push_back({Op::kFlush});
    } else if (roll < 15) {
      script.push_back({Op::kReset});
    } else if (roll < 17) {
      script.push_back({Op::kClose});
    } else {
      size_t len;
      switch (rng() % 6) {
        case 0:
          len = rng() % 2;
          break;
        case 1:
          len = 1 + rng() % 300;
          break;
        case 2:
          len = 1 + rng() % 30000;
          break;
        case 3:
          len = quazel::maxBlockSize - 1 + rng() % 3;
          break;
        default:
          len = 1 + rng() % 220000;
          break;
      }
      len = std::min(len, dataLen);
      script.push_back({Op::kWrite, rng() % (dataLen - len + 1), len});
    }
  }
  script.push_back({Op::kClose});
  return script;
}

struct ScriptRun {
  std::deque<RecordingSink> sinks;  // one per stream: the first, then one per Reset
  std::vector<IoResult> results;    // per op: Write's result, or the error of Flush and Close
};

// Runs `script` on the Writer `makeWriter` gives for a sink. The first sink
// fails at its write numbered failAt, if any.
template <typename MakeWriter>
void runScript(const MakeWriter& makeWriter, const std::vector<Op>& script, const Buf& data,
               ScriptRun& run, int failAt = 0) {
  run.sinks.emplace_back(failAt);
  Writer w = makeWriter(&run.sinks.back());
  for (const Op& op : script) {
    switch (op.kind) {
      case Op::kWrite:
        run.results.push_back(w.Write(std::span(data).subspan(op.offset, op.len)));
        break;
      case Op::kFlush:
        run.results.push_back({0, w.Flush()});
        break;
      case Op::kClose:
        run.results.push_back({0, w.Close()});
        break;
      case Op::kReset:
        run.sinks.emplace_back();
        w.Reset(&run.sinks.back());
        run.results.push_back({});
        break;
    }
  }
}

TEST(ParallelWriter, SameSinkWritesAsTheBufferedWriter) {
  const Buf data = mixedData(1 << 20, 1);
  for (unsigned seed = 1; seed <= 4; seed++) {
    const std::vector<Op> script = randomScript(seed, data.size(), 60);
    ScriptRun want;
    runScript(quazel::NewBufferedWriter, script, data, want);
    for (int n : {0, 1, 2, 3, 8}) {
      SCOPED_TRACE("seed=" + std::to_string(seed) + " concurrency=" + std::to_string(n));
      ScriptRun got;
      runScript(
          [n](quazel::ByteSink* s) {
            return quazel::Writer(s, quazel::WriterOptions{.concurrency = n});
          },
          script, data, got);
      ASSERT_EQ(got.sinks.size(), want.sinks.size());
      for (size_t k = 0; k < want.sinks.size(); k++) {
        ASSERT_EQ(got.sinks[k].writes, want.sinks[k].writes) << "stream #" << k;
      }
      for (size_t k = 0; k < script.size(); k++) {
        EXPECT_EQ(got.results[k].n, want.results[k].n) << "op #" << k;
        EXPECT_TRUE(got.results[k].err == want.results[k].err) << "op #" << k;
      }
    }
  }
}

TEST(ParallelWriter, OutputDecodesToTheData) {
  const Buf data = mixedData(3 << 20, 2);
  RecordingSink sink;
  Writer w = quazel::Writer(&sink, quazel::WriterOptions{.concurrency = 8});
  for (size_t pos = 0, k = 0; pos < data.size(); k++) {
    const size_t len = std::min<size_t>(data.size() - pos, 1 + (k * 7919) % 150000);
    ASSERT_EQ(w.Write(std::span(data).subspan(pos, len)).n, len);
    pos += len;
  }
  ASSERT_FALSE(w.Close());
  const Buf stream = sink.all();
  quazel::SpanSource source(stream);
  Reader r(&source);
  Buf out;
  ASSERT_FALSE(quazel::ReadAll(r, out));
  EXPECT_TRUE(out == data);
}

// The sink fails at each of its writes in turn. The sink receives the same
// writes as from the buffered Writer; the error is reported no earlier than
// there and at the latest by the first Flush or Close from then on, and
// stays.
TEST(ParallelWriter, SinkFailureAtEveryWrite) {
  const Buf data = mixedData(150000, 3);
  std::vector<Op> script;
  for (Op op : randomScript(7, data.size(), 20)) {
    if (op.kind != Op::kReset && op.kind != Op::kClose) script.push_back(op);
  }
  script.push_back({Op::kClose});
  script.push_back({Op::kWrite, 0, 10});
  script.push_back({Op::kFlush});
  script.push_back({Op::kClose});

  ScriptRun clean;
  runScript(quazel::NewBufferedWriter, script, data, clean);
  const int totalWrites = clean.sinks[0].calls;
  ASSERT_GT(totalWrites, 20);

  const auto firstError = [](const ScriptRun& run) {
    for (size_t k = 0; k < run.results.size(); k++) {
      if (run.results[k].err) return k;
    }
    return run.results.size();
  };
  for (int failAt = 1; failAt <= totalWrites; failAt++) {
    ScriptRun want;
    runScript(quazel::NewBufferedWriter, script, data, want, failAt);
    for (int n : {2, 3, 8}) {
      SCOPED_TRACE("concurrency=" + std::to_string(n) + " failAt=" + std::to_string(failAt));
      ScriptRun got;
      runScript(
          [n](quazel::ByteSink* s) {
            return quazel::Writer(s, quazel::WriterOptions{.concurrency = n});
          },
          script, data, got, failAt);
      ASSERT_EQ(got.sinks[0].writes, want.sinks[0].writes);
      EXPECT_EQ(got.sinks[0].calls, failAt) << "no write after the failing one";

      const size_t wantAt = firstError(want);
      const size_t gotAt = firstError(got);
      ASSERT_LT(wantAt, script.size());
      size_t latest = wantAt;
      while (script[latest].kind == Op::kWrite) latest++;
      EXPECT_GE(gotAt, wantAt);
      EXPECT_LE(gotAt, latest);
      for (size_t k = gotAt; k < script.size(); k++) {
        EXPECT_TRUE(got.results[k].err == sinkErr) << "op #" << k;
        if (k > gotAt) {
          EXPECT_EQ(got.results[k].n, 0u) << "op #" << k;
        }
      }
    }
  }
}

TEST(ParallelWriter, ResetRevivesAFailedOrClosedWriter) {
  const Buf data = mixedData(300000, 4);
  RecordingSink failing(2);
  Writer w = quazel::Writer(&failing, quazel::WriterOptions{.concurrency = 3});
  (void)w.Write(data);
  EXPECT_TRUE(w.Flush() == sinkErr);
  EXPECT_TRUE(w.Close() == sinkErr);

  RecordingSink fresh;
  w.Reset(&fresh);
  ASSERT_EQ(w.Write(data).n, data.size());
  ASSERT_FALSE(w.Close());
  EXPECT_TRUE(w.Write(data).err == quazel::ErrClosed);
  EXPECT_TRUE(w.Flush() == quazel::ErrClosed);

  RecordingSink plain;
  Writer ref = quazel::NewBufferedWriter(&plain);
  ASSERT_EQ(ref.Write(data).n, data.size());
  ASSERT_FALSE(ref.Close());
  EXPECT_EQ(fresh.writes, plain.writes);
}

TEST(ParallelWriter, WithoutSink) {
  Writer w = quazel::Writer(nullptr, quazel::WriterOptions{.concurrency = 4});
  const Buf big(200000, 'a');
  EXPECT_EQ(w.Write(std::span(big).first(10)).n, 10u);
  EXPECT_TRUE(w.Flush() == quazel::ErrNoSink);
  w.Reset(nullptr);
  const IoResult res = w.Write(big);
  EXPECT_EQ(res.n, 0u);
  EXPECT_TRUE(res.err == quazel::ErrNoSink);
}

TEST(ParallelWriter, MovedFromWriterFails) {
  RecordingSink sink;
  Writer a = quazel::Writer(&sink, quazel::WriterOptions{.concurrency = 4});
  Writer b = std::move(a);
  const Buf abcd = bytes("abcd");
  ASSERT_EQ(b.Write(abcd).n, 4u);
  ASSERT_FALSE(b.Close());
  EXPECT_TRUE(sink.all() == cat({identifier(), stored(abcd)}));
  a.Reset(&sink);
  EXPECT_TRUE(a.Write(abcd).err == quazel::ErrNoSink);
}

// Counts what it is given and keeps nothing.
class CountingSink final : public quazel::ByteSink {
 public:
  IoResult Write(std::span<const uint8_t> p) override {
    bytes += p.size();
    return {p.size(), Error()};
  }
  size_t bytes = 0;
};

TEST(ParallelWriter, WritesWithoutAllocating) {
  const Buf data = mixedData(4 << 20, 5);
  CountingSink sink;
  Writer w = quazel::Writer(&sink, quazel::WriterOptions{.concurrency = 8});
  for (int pass = 0; pass < 2; pass++) {
    alloc_counter::Scope scope;
    ASSERT_EQ(w.Write(std::span(data).first(1000)).n, 1000u);
    ASSERT_EQ(w.Write(std::span(data).subspan(1000)).n, data.size() - 1000);
    for (size_t pos = 0; pos < 300000; pos += 100) {
      ASSERT_EQ(w.Write(std::span(data).subspan(pos, 100)).n, 100u);
    }
    ASSERT_FALSE(w.Close());
    EXPECT_EQ(scope.Calls(), 0u) << "pass " << pass;
    EXPECT_GT(sink.bytes, data.size() / 2);
    w.Reset(&sink);
  }
}

// ---------------------------------------------------------------------------
// Reader.

Buf encodeBuffered(const Buf& data, unsigned seed) {
  std::mt19937 rng(seed);
  RecordingSink sink;
  Writer w = quazel::NewBufferedWriter(&sink);
  for (size_t pos = 0; pos < data.size();) {
    const size_t len =
        std::min<size_t>(data.size() - pos, rng() % 3 == 0 ? rng() % 100000 : rng() % 9000);
    EXPECT_EQ(w.Write(std::span(data).subspan(pos, len)).n, len);
    pos += len;
    if (rng() % 4 == 0) {
      EXPECT_FALSE(w.Flush());
    }
  }
  EXPECT_FALSE(w.Close());
  return sink.all();
}

// A stream with every kind of chunk: compressed and stored data of many
// sizes, empty data chunks, skippable chunks and repeated identifiers.
Buf richStream(unsigned seed, int chunks, size_t maxChunk) {
  std::mt19937 rng(seed);
  const Buf data = mixedData(static_cast<size_t>(chunks) * maxChunk, seed);
  Buf out = identifier();
  size_t pos = 0;
  for (int k = 0; k < chunks; k++) {
    const size_t len = rng() % 3 == 0 ? maxChunk : rng() % std::min<size_t>(maxChunk, 12000);
    const Buf piece(data.begin() + static_cast<ptrdiff_t>(pos),
                    data.begin() + static_cast<ptrdiff_t>(pos + len));
    pos += len;
    Buf c;
    switch (rng() % 8) {
      case 0:
        c = stored(piece);
        break;
      case 1:
        c = rng() % 2 ? stored({}) : compressed({});
        break;
      case 2:
        c = chunk(static_cast<uint8_t>(0x80 + rng() % 0x7f), Buf(rng() % 3000, 9));
        break;
      case 3:
        c = identifier();
        break;
      default:
        c = compressed(piece);
        break;
    }
    out.insert(out.end(), c.begin(), c.end());
  }
  return out;
}

struct ReadLog {
  std::vector<IoResult> calls;
  Buf data;
  Error err;
};

// Reads `r` to its first error with read sizes drawn from `seed`, empty
// and one-byte reads among them.
ReadLog readLogged(Reader& r, unsigned seed) {
  std::mt19937 rng(seed);
  ReadLog log;
  Buf p(70000);
  for (;;) {
    size_t size;
    switch (rng() % 5) {
      case 0:
        size = rng() % 2;
        break;
      case 1:
        size = 1 + rng() % 100;
        break;
      default:
        size = 1 + rng() % p.size();
        break;
    }
    IoResult res = r.Read(std::span(p).first(size));
    log.calls.push_back(res);
    log.data.insert(log.data.end(), p.begin(), p.begin() + static_cast<ptrdiff_t>(res.n));
    if (res.err) {
      log.err = res.err;
      return log;
    }
  }
}

// The plain and the parallel Reader give the same results, call for call.
void expectSameReads(const ReadLog& got, const ReadLog& want) {
  ASSERT_TRUE(got.err == want.err)
      << "got " << got.err.message() << ", want " << want.err.message();
  ASSERT_EQ(got.data.size(), want.data.size());
  ASSERT_TRUE(got.data == want.data);
  ASSERT_EQ(got.calls.size(), want.calls.size());
  for (size_t k = 0; k < want.calls.size(); k++) {
    ASSERT_EQ(got.calls[k].n, want.calls[k].n) << "call #" << k;
  }
}

TEST(ParallelReader, SameReadsAsThePlainReader) {
  const Buf data = mixedData(1 << 20, 6);
  const Buf streams[] = {encodeBuffered(data, 1), richStream(2, 40, 65536),
                         cat({encodeBuffered(std::vector(data.begin(), data.begin() + 300000), 3),
                              richStream(4, 40, 65536)})};
  for (size_t s = 0; s < std::size(streams); s++) {
    for (unsigned readSeed = 1; readSeed <= 2; readSeed++) {
      quazel::SpanSource plainSource(streams[s]);
      Reader plain(&plainSource);
      const ReadLog want = readLogged(plain, readSeed);
      ASSERT_TRUE(want.err == quazel::EndOfStream);
      for (int n : kConcurrencies) {
        SCOPED_TRACE("stream #" + std::to_string(s) + " reads " + std::to_string(readSeed) +
                     " concurrency=" + std::to_string(n));
        quazel::SpanSource source(streams[s]);
        Reader r = quazel::Reader(&source, quazel::ReaderOptions{.concurrency = n});
        expectSameReads(readLogged(r, readSeed), want);
        Buf p(10);
        const IoResult again = r.Read(p);
        EXPECT_EQ(again.n, 0u);
        EXPECT_TRUE(again.err == quazel::EndOfStream);
      }
    }
  }
}

// A source that fails in each way at many positions: a clean end (a
// truncated stream), its own error, UnexpectedEndOfStream, each delivered
// alone or with the last bytes; and a damaged byte. Every position of every
// chunk header and the first bytes of every body, and random ones.
TEST(ParallelReader, SourceFailuresAndDamageAsThePlainReader) {
  const Buf stream = richStream(5, 24, 4000);
  std::vector<size_t> positions;
  for (size_t pos = 0; pos + 4 <= stream.size(); pos += 4 + quazel::chunkBodyLen(&stream[pos])) {
    for (size_t k : std::initializer_list<size_t>{0, 1, 3, 4, 6, 9}) positions.push_back(pos + k);
  }
  std::mt19937 rng(5);
  for (int k = 0; k < 20; k++) positions.push_back(rng() % stream.size());

  struct Variant {
    const char* name;
    Error end;
    Delivery delivery;
    bool damage;
  };
  const Variant variants[] = {
      {"truncated", quazel::EndOfStream, Delivery::kWhole, false},
      {"truncated, EOF with last bytes", quazel::EndOfStream, Delivery::kErrWithLast, false},
      {"own error", sourceErr, Delivery::kWhole, false},
      {"own error with last bytes", sourceErr, Delivery::kErrWithLast, false},
      {"unexpected EOF", quazel::UnexpectedEndOfStream, Delivery::kWhole, false},
      {"damaged byte", quazel::EndOfStream, Delivery::kWhole, true},
  };
  // One Reader per concurrency, Reset for each case.
  std::vector<Reader> readers;
  for (int n : {2, 3, 8})
    readers.push_back(quazel::Reader(nullptr, quazel::ReaderOptions{.concurrency = n}));
  for (const Variant& v : variants) {
    for (size_t pos : positions) {
      if (pos >= stream.size()) continue;
      Buf input = stream;
      if (v.damage) {
        input[pos] ^= static_cast<uint8_t>(1 + pos % 255);
      } else {
        input.resize(pos);
      }
      ScriptedSource plainSource(input, v.delivery, v.end);
      Reader plain(&plainSource);
      const ReadLog want = readLogged(plain, static_cast<unsigned>(pos));
      for (Reader& r : readers) {
        SCOPED_TRACE(std::string(v.name) + " at " + std::to_string(pos) + " reader #" +
                     std::to_string(&r - readers.data()));
        ScriptedSource source(input, v.delivery, v.end);
        r.Reset(&source);
        expectSameReads(readLogged(r, static_cast<unsigned>(pos)), want);
        Buf p(10);
        EXPECT_TRUE(r.Read(p).err == want.err) << "the error stays";
        r.Reset(nullptr);  // before the source goes
      }
    }
  }
}

// A file descriptor is read a large block at a time: through a pipe that
// hands out pieces of every size, a whole, a cut and a damaged stream give
// the plain Reader's reads, error and position, the failing chunk's
// number and offset included.
TEST(ParallelReader, PipeGivesTheReadsAndPositionOfThePlainReader) {
  // A feeder that writes on after the Reader stopped gets an error instead.
  const auto oldPipeHandler = std::signal(SIGPIPE, SIG_IGN);
  const Buf stream = richStream(7, 60, 65536);
  std::vector<size_t> cuts = {stream.size()};
  std::mt19937 rng(7);
  for (int k = 0; k < 6; k++) cuts.push_back(rng() % stream.size());
  for (const bool damage : {false, true}) {
    for (size_t cut : cuts) {
      Buf input = stream;
      if (damage) {
        if (cut == stream.size()) continue;
        input[cut] ^= 0x41;
      } else {
        input.resize(cut);
      }
      quazel::SpanSource plainSource(input);
      Reader plain(&plainSource);
      const ReadLog want = readLogged(plain, static_cast<unsigned>(cut));
      const quazel::ReaderPosition wantPos = plain.Position();
      for (int n : {2, 8}) {
        SCOPED_TRACE(std::string(damage ? "damaged" : "cut") + " at " + std::to_string(cut) +
                     " concurrency=" + std::to_string(n));
        int fds[2];
        ASSERT_EQ(pipe(fds), 0);
        std::thread feeder([&input, fd = fds[1], seed = cut] {
          std::mt19937 pieces(static_cast<unsigned>(seed));
          for (size_t pos = 0; pos < input.size();) {
            const size_t len = std::min<size_t>(input.size() - pos, 1 + pieces() % 40000);
            const ssize_t put = write(fd, input.data() + pos, len);
            if (put <= 0) break;  // the Reader stopped reading
            pos += static_cast<size_t>(put);
          }
          close(fd);
        });
        quazel::FdSource source(fds[0]);
        {
          Reader r = quazel::Reader(&source, quazel::ReaderOptions{.concurrency = n});
          expectSameReads(readLogged(r, static_cast<unsigned>(cut)), want);
          const quazel::ReaderPosition pos = r.Position();
          EXPECT_EQ(pos.chunkNumber, wantPos.chunkNumber);
          EXPECT_EQ(pos.chunkOffset, wantPos.chunkOffset);
          EXPECT_EQ(pos.chunksVerified, wantPos.chunksVerified);
          EXPECT_TRUE(pos.failure == wantPos.failure);
        }
        close(fds[0]);  // a feeder still writing fails instead of waiting
        feeder.join();
      }
    }
  }
  std::signal(SIGPIPE, oldPipeHandler);
}

TEST(ParallelReader, EmptyReadFetchesTheNextChunk) {
  const Buf abcd = bytes("abcd");
  const Buf stream = cat({identifier(), stored({}), compressed(Buf(1000, 'q')), stored(abcd)});
  quazel::SpanSource source(stream);
  Reader r = quazel::Reader(&source, quazel::ReaderOptions{.concurrency = 2});
  Buf empty;
  IoResult res = r.Read(empty);
  EXPECT_EQ(res.n, 0u);
  EXPECT_FALSE(res.err);
  Buf p(2000);
  res = r.Read(p);
  EXPECT_EQ(res.n, 1000u) << "one chunk per call";
  res = r.Read(p);
  EXPECT_EQ(res.n, 4u);
  res = r.Read(p);
  EXPECT_TRUE(res.err == quazel::EndOfStream);
}

// Reset after construction, after a partial read (from a source that
// hands out a byte per call, so that Reset finds the feeder inside a
// chunk), at the end and after an error: the next stream is read from its
// start, with nothing of the old one.
TEST(ParallelReader, ResetFromAnyState) {
  const Buf data = mixedData(1 << 20, 7);
  const Buf stream = encodeBuffered(data, 7);
  Buf corrupt = stream;
  corrupt[corrupt.size() / 2] ^= 0x40;
  const Buf second = bytes("the second stream");
  const Buf secondStream = cat({identifier(), stored(second)});

  enum Before { kNothing, kPartial, kEnd, kError };
  for (int n : {2, 3, 8}) {
    for (Before before : {kNothing, kPartial, kEnd, kError}) {
      SCOPED_TRACE("concurrency=" + std::to_string(n) + " before=" + std::to_string(before));
      ScriptedSource first(before == kError ? corrupt : stream,
                           before == kPartial ? Delivery::kOneByte : Delivery::kWhole);
      Reader r = quazel::Reader(&first, quazel::ReaderOptions{.concurrency = n});
      Buf out;
      if (before == kPartial) {
        Buf p(100);
        ASSERT_EQ(r.Read(p).n, 100u);
      } else if (before == kEnd) {
        ASSERT_TRUE(drain(r, out) == quazel::EndOfStream);
        ASSERT_TRUE(out == data);
      } else if (before == kError) {
        ASSERT_TRUE(drain(r, out) == quazel::ErrCorrupt);
      }
      quazel::SpanSource next(secondStream);
      r.Reset(&next);
      ASSERT_TRUE(drain(r, out) == quazel::EndOfStream);
      EXPECT_TRUE(out == second);
    }
  }
}

TEST(ParallelReader, WithoutSourceAndMovedFrom) {
  Reader r = quazel::Reader(nullptr, quazel::ReaderOptions{.concurrency = 3});
  Buf p(10);
  EXPECT_TRUE(r.Read(p).err == quazel::ErrNoSource);
  EXPECT_TRUE(r.Read(p).err == quazel::ErrNoSource);

  const Buf abcd = bytes("abcd");
  const Buf stream = cat({identifier(), stored(abcd)});
  quazel::SpanSource source(stream);
  r.Reset(&source);
  Reader moved = std::move(r);
  Buf out;
  EXPECT_TRUE(drain(moved, out) == quazel::EndOfStream);
  EXPECT_TRUE(out == abcd);
  quazel::SpanSource again(stream);
  r.Reset(&again);
  EXPECT_TRUE(r.Read(p).err == quazel::ErrNoSource);
}

// Hands out a stream up to a gate, holds the next read there until opened,
// then hands out the rest.
class GatedSource final : public quazel::ByteSource {
 public:
  GatedSource(const Buf& stream, size_t gate) : stream_(stream), gate_(gate) {}
  IoResult Read(std::span<uint8_t> p) override {
    if (pos_ == gate_) {
      std::unique_lock lock(mu_);
      // A bound, so that a Reader that waits for this read fails the test
      // instead of hanging it.
      if (!cv_.wait_for(lock, std::chrono::seconds(5), [this] { return open_; })) timedOut = true;
    }
    const size_t end = pos_ < gate_ ? gate_ : stream_.size();
    if (pos_ == end) return {0, quazel::EndOfStream};
    const size_t n = std::min(p.size(), end - pos_);
    std::memcpy(p.data(), stream_.data() + pos_, n);
    pos_ += n;
    return {n, Error()};
  }
  void open() {
    std::lock_guard lock(mu_);
    open_ = true;
    cv_.notify_all();
  }
  bool timedOut = false;  // read only after the Reader is done with the source

 private:
  const Buf& stream_;
  size_t gate_;
  size_t pos_ = 0;
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
};

// Everything before the gate is handed out while the source holds its next
// read there, then the rest once it opens. The chunks just before the gate
// are often still being decoded when the source reaches it, so a Read that
// went on to the source instead of waiting for them would show; hence the
// rounds.
TEST(ParallelReader, HandsOutReadyDataWhileTheSourceWaits) {
  const Buf data = mixedData(600000, 8);
  Buf stream = identifier();
  size_t gate = 0;
  size_t before = 0;  // the data ahead of the gate
  for (size_t pos = 0; pos < data.size(); pos += 20000) {
    const Buf piece(data.begin() + static_cast<ptrdiff_t>(pos),
                    data.begin() + static_cast<ptrdiff_t>(std::min(pos + 20000, data.size())));
    const Buf c = compressed(piece);
    stream.insert(stream.end(), c.begin(), c.end());
    if (pos + piece.size() == 400000) {
      gate = stream.size();
      before = 400000;
    }
  }
  ASSERT_GT(gate, 0u);
  for (int n : {2, 3}) {
    for (int round = 0; round < 50; round++) {
      SCOPED_TRACE("concurrency=" + std::to_string(n) + " round=" + std::to_string(round));
      GatedSource source(stream, gate);
      Reader r = quazel::Reader(&source, quazel::ReaderOptions{.concurrency = n});
      Buf out;
      Buf p(70000);
      while (out.size() < data.size()) {
        if (out.size() == before) source.open();
        const IoResult res = r.Read(p);
        ASSERT_FALSE(res.err) << res.err.message();
        out.insert(out.end(), p.begin(), p.begin() + static_cast<ptrdiff_t>(res.n));
      }
      EXPECT_TRUE(r.Read(p).err == quazel::EndOfStream);
      ASSERT_FALSE(source.timedOut);
      ASSERT_TRUE(out == data);
    }
  }
}

TEST(ParallelReader, ReadsWithoutAllocating) {
  const Buf data = mixedData(4 << 20, 9);
  const Buf stream = encodeBuffered(data, 9);
  quazel::SpanSource source(stream);
  Reader r = quazel::Reader(&source, quazel::ReaderOptions{.concurrency = 8});
  Buf out(data.size());
  for (int pass = 0; pass < 2; pass++) {
    alloc_counter::Scope scope;
    size_t got = 0;
    for (;;) {
      const IoResult res =
          r.Read(std::span(out).subspan(got, std::min<size_t>(50000, out.size() - got)));
      got += res.n;
      if (res.err) {
        ASSERT_TRUE(res.err == quazel::EndOfStream) << res.err.message();
        break;
      }
    }
    EXPECT_EQ(scope.Calls(), 0u) << "pass " << pass;
    ASSERT_EQ(got, data.size());
    EXPECT_TRUE(out == data);
    source = quazel::SpanSource(stream);
    r.Reset(&source);
  }
}

}  // namespace

// Chunks that carry nothing are verified by whoever reads them, without a
// slot of their own: the data, the errors and the count of verified chunks
// are the plain Reader's.
TEST(ParallelReader, EmptyChunksAreVerifiedOnTheWay) {
  const Buf empty = stored({});
  Buf runOfEmpty;
  for (int k = 0; k < 1000; k++) runOfEmpty.insert(runOfEmpty.end(), empty.begin(), empty.end());
  Buf badEmpty = empty;
  badEmpty[4] ^= 1;
  const Buf good = cat({identifier(), runOfEmpty, stored(bytes("abcd")), runOfEmpty,
                        compressed(Buf(500, 'z')), runOfEmpty});
  const Buf bad =
      cat({identifier(), stored(bytes("abcd")), runOfEmpty, badEmpty, stored(bytes("efgh"))});
  for (const Buf* stream : {&good, &bad}) {
    quazel::SpanSource plainSource(*stream);
    Reader plain(&plainSource);
    Buf want;
    const Error wantEnd = drain(plain, want, 3);
    for (const int threads : {2, 4}) {
      quazel::SpanSource source(*stream);
      Reader r = quazel::Reader(&source, quazel::ReaderOptions{.concurrency = threads});
      Buf got;
      EXPECT_TRUE(drain(r, got, 3) == wantEnd);
      EXPECT_EQ(got, want);
      EXPECT_EQ(r.Position().chunksVerified, plain.Position().chunksVerified);
      EXPECT_EQ(r.Position().chunkOffset, plain.Position().chunkOffset);
    }
  }
}
