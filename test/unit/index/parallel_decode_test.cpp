// Decoding whole streams by ranges on many threads: the same bytes as a
// Reader for every thread count and every kind of output, and the first
// damaged chunk named on failure.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "quazel/index.h"
#include "quazel/stream.h"
#include "scratch_dir.h"
#include "stream/seek_table.h"
#include "stream_test_util.h"

namespace {

using namespace stream_test;
using quazel::ChunkIndex;
using quazel::Error;
using quazel::MemoryPositionalSource;
using quazel::RangeDecodeResult;

// Gives the expected bytes for a stream by draining a Reader. Any end other than EndOfStream fails
// the test, but the bytes read so far are still returned.
Buf decodeAll(const Buf& stream) {
  quazel::SpanSource src(stream);
  quazel::Reader r(&src);
  Buf out;
  EXPECT_EQ(drain(r, out), quazel::EndOfStream);
  return out;
}

ChunkIndex indexOf(const Buf& stream) {
  MemoryPositionalSource src(stream);
  quazel::IndexResult r = quazel::BuildIndex(src);
  EXPECT_FALSE(r.err) << r.err.message();
  return r.index;
}

// Hundreds of chunks of every kind: stored and compressed ones of many
// sizes, empty data chunks, skippable chunks and a second identifier.
Buf everyKind() {
  Buf s = identifier();
  // The body is the checksum of no bytes followed by a block of the single byte 0, which decodes
  // to nothing.
  const Buf emptyCompressed = chunk(quazel::ChunkTypeCompressed, cat({le32(quazel::crc({})), {0}}));
  for (unsigned i = 0; i < 300; ++i) {
    // Sizes run from 1 to 65536 and jump about: i = 8 gives 63353 and i = 9 gives 5736. As 7919 is
    // odd, no size repeats within the loop.
    const size_t n = 1 + (i * 7919) % 65536;
    Buf data = i % 3 == 0 ? noise(n, i) : Buf(n, static_cast<uint8_t>('a' + i % 26));
    const auto append = [&s](const Buf& b) { s.insert(s.end(), b.begin(), b.end()); };
    append(i % 3 == 0 ? stored(data) : compressed(data));
    // Here i % 100 is at most 89, so the chunk types stay between 0x80 and 0xd9. Bodies have 0 to
    // 8 bytes.
    if (i % 17 == 0)
      append(cat({stored({}), chunk(static_cast<uint8_t>(0x80 + i % 100), Buf(i % 9, 7))}));
    if (i % 41 == 0) append(cat({emptyCompressed, identifier()}));
  }
  return s;
}

Buf written(const Buf& data, quazel::WriterOptions o) {
  quazel::MemoryBuffer out;
  quazel::Writer w(&out, o);
  EXPECT_FALSE(w.Write(data).err);
  EXPECT_FALSE(w.Close());
  return {out.bytes().begin(), out.bytes().end()};
}

struct NamedStream {
  std::string name;
  Buf stream;
};

std::vector<NamedStream> streams() {
  const Buf kinds = everyKind();
  quazel::SeekTableRecorder rec;
  // The recorder must see exactly the bytes that the table will follow, before finish() builds it.
  rec.observe(kinds);
  Buf text(3 << 20);
  // The added number grows by one every 99991 bytes, from 0 up to 31, so text decoded to the wrong
  // place differs from what belongs there.
  for (size_t i = 0; i < text.size(); ++i)
    text[i] = static_cast<uint8_t>(static_cast<size_t>("ranges "[i % 7]) + i / 99991);
  return {
      {"every kind", kinds},
      {"every kind, seek table", cat({kinds, rec.finish()})},
      {"written, seek table", written(text, {.endMark = true, .seekTable = true})},
      {"one chunk", cat({identifier(), stored(bytes("one"))})},
      {"no data", cat({identifier(), stored({})})},
  };
}

// The outputs a decode by ranges can have, each run the same way.
enum class Output { kMemory, kSourceToMemory, kFile };

// Runs one decode and leaves its output in `got`, whichever kind it is. The file has a relative
// name, so callers hold a ScratchDir when they use kFile.
RangeDecodeResult decodeTo(Output o, const Buf& stream, const ChunkIndex& index, int threads,
                           Buf& got) {
  MemoryPositionalSource src(stream);
  // The filler makes a byte that the decoder never wrote show up as a difference, unless the data
  // has 0xee there.
  got.assign(index.uncompressedSize(), 0xee);
  switch (o) {
    case Output::kMemory:
      return quazel::DecodeByRanges(std::span<const uint8_t>(stream), index, got, threads);
    case Output::kSourceToMemory:
      return quazel::DecodeByRanges(src, index, got, threads);
    case Output::kFile: {
      const int fd = ::open("out", O_RDWR | O_CREAT | O_TRUNC, 0600);
      EXPECT_GE(fd, 0);
      // Output starts at byte 3 of the file, so a decoder that ignored the base offset would be
      // caught by the read below, which starts at 3 too.
      RangeDecodeResult r = quazel::DecodeByRangesToFd(src, index, fd, 3, threads);
      got.assign(index.uncompressedSize(), 0xee);
      const ssize_t n = ::pread(fd, got.data(), got.size(), 3);
      // A failed decode may leave the file short, so the length is checked only after success.
      if (!r.err) {
        EXPECT_EQ(n, static_cast<ssize_t>(got.size()));
      }
      ::close(fd);
      return r;
    }
  }
  return {};
}

TEST(DecodeByRanges, GivesTheReadersBytesForEveryThreadCountAndOutput) {
  quazel_test::ScratchDir dir;
  for (const NamedStream& s : streams()) {
    const Buf want = decodeAll(s.stream);
    const ChunkIndex index = indexOf(s.stream);
    for (Output o : {Output::kMemory, Output::kSourceToMemory, Output::kFile}) {
      // The single-chunk streams also run with far more threads than they have chunks.
      for (int threads : {1, 2, 3, 4, 7, 8, 16, 0}) {
        Buf got;
        const RangeDecodeResult r = decodeTo(o, s.stream, index, threads, got);
        ASSERT_FALSE(r.err) << s.name << " " << threads << ": " << r.err.message();
        ASSERT_EQ(got, want) << s.name << " output " << static_cast<int>(o) << ", " << threads
                             << " threads";
      }
    }
  }
}

TEST(DecodeByRanges, ADamagedChunkInTheMiddleIsNamed) {
  quazel_test::ScratchDir dir;
  const Buf good = everyKind();
  // The index comes from the undamaged stream, so the damage made below is met while decoding and
  // not while indexing.
  const ChunkIndex index = indexOf(good);
  const size_t n = index.chunks().size();
  // A chunk is a type byte, three length bytes (lowest first), a four-byte checksum and then its
  // data. So byte 1 is in the length, byte 4 in the checksum and byte 20 in the data.
  struct Damage {
    const char* name;
    size_t chunk;
    size_t at;  // the byte of the chunk changed, SIZE_MAX for its last
    Error want;
  } damages[] = {
      {"checksum", n / 2, 4, quazel::ErrCorrupt},
      {"data", n / 2 + 1, 20, quazel::ErrCorrupt},
      {"header", n / 3, 1, quazel::ErrIndexMismatch},
      {"last chunk", n - 1, SIZE_MAX, quazel::ErrCorrupt},
  };
  for (const Damage& d : damages) {
    const quazel::ChunkEntry& e = index.chunks()[d.chunk];
    Buf bad = good;
    // The minimum turns SIZE_MAX into the last byte: in a chunk of 12 bytes it picks byte 11.
    bad[e.compressedOffset + std::min<size_t>(d.at, e.compressedLen - 1)] ^= 0x40;
    // Later chunks damaged too, in runs that other threads decode at the
    // same time: the first one is reported.
    for (size_t later = d.chunk + 2; later < n; later += 3) {
      // Byte 3 is the highest length byte, so this changes the length by 65536. For the last chunk
      // the loop has nothing to damage.
      bad[index.chunks()[later].compressedOffset + 3] ^= 1;
    }
    for (Output o : {Output::kMemory, Output::kSourceToMemory, Output::kFile}) {
      for (int threads : {1, 4, 16}) {
        Buf got;
        const RangeDecodeResult r = decodeTo(o, bad, index, threads, got);
        EXPECT_EQ(r.err, d.want) << d.name << " " << threads << ": " << r.err.message();
        EXPECT_EQ(r.chunk, d.chunk) << d.name << " " << threads;
        // The offset reported is where the chunk starts, not where the changed byte lies.
        EXPECT_EQ(r.compressedOffset, e.compressedOffset) << d.name;
        // Damaged input must not be blamed on the output, even when writing to a file.
        EXPECT_FALSE(r.writeFailed);
      }
    }
  }
}

TEST(DecodeByRanges, ShortDestinationsAndFailingWritesAreErrors) {
  quazel_test::ScratchDir dir;
  const Buf s = everyKind();
  const ChunkIndex index = indexOf(s);
  Buf small(index.uncompressedSize() - 1);
  const RangeDecodeResult r = quazel::DecodeByRanges(std::span<const uint8_t>(s), index, small);
  EXPECT_EQ(r.err, quazel::ErrBufferTooSmall);
  {
    // The descriptor is open for reading only, so the decode itself works but its first write
    // fails.
    const int fd = ::open("ro", O_RDONLY | O_CREAT, 0600);
    ASSERT_GE(fd, 0);
    MemoryPositionalSource src(s);
    const RangeDecodeResult w = quazel::DecodeByRangesToFd(src, index, fd, 0, 4);
    ::close(fd);
    EXPECT_NE(w.err.message().find("pwrite"), std::string::npos) << w.err.message();
    EXPECT_TRUE(w.writeFailed);
  }
  // A source shorter than its index.
  const Buf cut(s.begin(), s.end() - 100);
  Buf got;
  // The index still describes the whole stream, so its last chunk now reaches past the end of the
  // input. Both the source and the memory form must report that as corruption.
  const RangeDecodeResult c = decodeTo(Output::kSourceToMemory, cut, index, 4, got);
  EXPECT_EQ(c.err, quazel::ErrCorrupt);
  const RangeDecodeResult m = decodeTo(Output::kMemory, cut, index, 4, got);
  EXPECT_EQ(m.err, quazel::ErrCorrupt);
}

}  // namespace
