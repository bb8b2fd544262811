// The public chunk layer: ParseChunkHeader and ChunkWalker describe a
// stream's chunks as written, and judge every stream as the Reader does.
#include <gtest/gtest.h>

#include <vector>

#include "quazel/chunk.h"
#include "quazel/stream.h"
#include "stream_test_util.h"

namespace {

using namespace stream_test;
using quazel::ChunkInfo;
using quazel::ChunkKind;
using quazel::ChunkWalker;
using quazel::Error;

// Covers the cases a walker could miscount: a skippable chunk, a data chunk with no data, and a
// second identifier in the middle of the stream.
Buf multiChunk() {
  return cat({identifier(), stored(bytes("abcd")), compressed(Buf(300, 'x')),
              chunk(0x80, bytes("skip")), stored({}), identifier(), stored(noise(40, 3)),
              compressed(Buf(90, 'y'))});
}

// Returns the chunks described before Next first reported an error. That error goes to end, and a
// clean finish is one too: EndOfStream.
std::vector<ChunkInfo> walkAll(const Buf& stream, Error& end, quazel::ChunkWalkerOptions o = {}) {
  quazel::SpanSource source(stream);
  ChunkWalker walker(&source, o);
  std::vector<ChunkInfo> out;
  ChunkInfo c;
  while (!(end = walker.Next(c))) out.push_back(c);
  return out;
}

// Only the final error matters here; the decoded data is dropped.
Error readerVerdict(const Buf& stream, quazel::ReaderOptions o = {}) {
  quazel::SpanSource source(stream);
  quazel::Reader r(&source, o);
  Buf got;
  return drain(r, got);
}

TEST(ChunkWalker, DescribesEachChunk) {
  const Buf stream = multiChunk();
  Error end;
  const std::vector<ChunkInfo> chunks = walkAll(stream, end);
  EXPECT_TRUE(end == quazel::EndOfStream);
  const std::vector<ChunkKind> kinds = {ChunkKind::kIdentifier,   ChunkKind::kUncompressed,
                                        ChunkKind::kCompressed,   ChunkKind::kSkippable,
                                        ChunkKind::kUncompressed, ChunkKind::kIdentifier,
                                        ChunkKind::kUncompressed, ChunkKind::kCompressed};
  ASSERT_EQ(chunks.size(), kinds.size());
  const std::vector<size_t> dataLens = {0, 4, 300, 0, 0, 0, 40, 90};
  uint64_t offset = 0;
  uint64_t data = 0;
  for (size_t k = 0; k < chunks.size(); k++) {
    SCOPED_TRACE(k);
    EXPECT_EQ(chunks[k].kind, kinds[k]);
    EXPECT_EQ(chunks[k].offset, offset);
    EXPECT_EQ(chunks[k].dataLen, dataLens[k]);
    // The header is parsed at the offset summed up so far, so a wrong bodyLen in one chunk would
    // also show as a mismatch in the next.
    const auto header =
        quazel::ParseChunkHeader(std::span<const uint8_t, 4>(stream.data() + offset, 4));
    EXPECT_EQ(header.type, chunks[k].type);
    EXPECT_EQ(header.bodyLen, chunks[k].bodyLen);
    if (chunks[k].carriesData()) {
      // dataOffset counts decoded bytes, not stream bytes: the last chunk's is 4 + 300 + 0 + 40 =
      // 344.
      EXPECT_EQ(chunks[k].dataOffset, data);
      data += chunks[k].dataLen;
      // The checksum stored is that of the data.
      uint32_t stored;
      // The checksum is the first 4 bytes of the body, right after the 4-byte header. memcpy is
      // used because that position need not be aligned.
      std::memcpy(&stored, stream.data() + offset + 4, 4);
      EXPECT_EQ(chunks[k].checksum, stored);
    }
    offset += 4 + chunks[k].bodyLen;
  }
  // Headers and bodies together must account for the stream to its last byte.
  EXPECT_EQ(offset, stream.size());
}

// Every cut and every changed byte of a stream: a verifying walker stops
// with exactly the Reader's error, and a plain one with the Reader's error
// wherever that is not about a block's contents or a checksum.
TEST(ChunkWalker, JudgesEveryDamagedStreamAsTheReader) {
  const Buf good = multiChunk();
  std::vector<Buf> damaged;
  // Cuts run from the empty stream to one byte short, so the undamaged stream is not in the list.
  for (size_t cut = 0; cut < good.size(); cut++) {
    damaged.emplace_back(good.begin(), good.begin() + static_cast<ptrdiff_t>(cut));
  }
  for (size_t pos = 0; pos < good.size(); pos++) {
    // Flips the lowest bit, the highest bit, then all eight bits of the byte.
    for (const uint8_t x : {uint8_t{0x01}, uint8_t{0x80}, uint8_t{0xff}}) {
      Buf b = good;
      b[pos] = static_cast<uint8_t>(b[pos] ^ x);
      damaged.push_back(b);
    }
  }
  for (size_t k = 0; k < damaged.size(); k++) {
    SCOPED_TRACE(k);
    const Error want = readerVerdict(damaged[k]);
    Error end;
    (void)walkAll(damaged[k], end, {.verify = true});
    EXPECT_TRUE(end == want) << end.message() << " vs " << want.message();
    (void)walkAll(damaged[k], end);
    // The plain walker may accept a body the Reader rejects, so these two errors are not compared.
    // ErrCorrupt also stands for broken framing, which the verifying walk above still compares.
    if (want != quazel::ErrCorrupt && want != quazel::ErrUnsupportedCopy4Tag) {
      EXPECT_TRUE(end == want) << end.message() << " vs " << want.message();
    }
  }
}

TEST(ChunkWalker, ReadsOnlyWhatEachChunkNeeds) {
  const Buf stream = cat({identifier(), stored(bytes("abcd"))});
  const Buf after = bytes("other data");
  const Buf all = cat({stream, after});
  quazel::SpanSource source(all);
  ChunkWalker walker(&source);
  ChunkInfo c;
  ASSERT_FALSE(walker.Next(c));
  ASSERT_FALSE(walker.Next(c));
  // The body of the stored chunk is its 4-byte checksum and the 4 bytes of "abcd".
  EXPECT_EQ(walker.body().size(), 8u);
  Buf rest(after.size());
  // The next read must start exactly at "other data"; a walker that read ahead would have taken
  // some of it from the source.
  ASSERT_EQ(source.Read(rest).n, after.size());
  EXPECT_EQ(rest, after);
}

}  // namespace
