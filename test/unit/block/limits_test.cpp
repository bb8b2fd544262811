// The named limits of the public headers hold what they say: the longest
// input Encode accepts, the chunk data size and the stream-size bound.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "block/block_internal.h"
#include "quazel/block.h"
#include "quazel/io.h"
#include "quazel/stream.h"
#include "stream/stream_internal.h"
#include "test_helpers.h"

namespace {

using test_helpers::Buf;
using test_helpers::noise;

TEST(Limits, MaxEncodeInputLenIsTheLastLengthWithABound) {
  EXPECT_EQ(quazel::MaxEncodedLen(quazel::MaxEncodeInputLen), 0xfffffffe);
  EXPECT_EQ(quazel::MaxEncodedLen(quazel::MaxEncodeInputLen + 1), -1);
}

TEST(Limits, ChunkDataLenIsTheBlockPieceSize) {
  EXPECT_EQ(quazel::MaxChunkDataLen, static_cast<size_t>(quazel::maxBlockSize));
}

TEST(Limits, MaxStreamLenArithmetic) {
  const struct {
    uint64_t n;
    bool endMark;
    uint64_t want;
  } cases[] = {
      {0, false, 10},
      {0, true, 10 + 28},
      {1, false, 10 + 1 + 8},
      {65536, false, 10 + 65536 + 8},
      {65537, false, 10 + 65537 + 16},
      {65537, true, 10 + 28 + 65537 + 16},
      {uint64_t{1} << 40, false, 10 + (uint64_t{1} << 40) + 8 * (uint64_t{1} << 24)},
      {UINT64_MAX, false, UINT64_MAX},
      {UINT64_MAX, true, UINT64_MAX},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(quazel::MaxStreamLen(c.n, c.endMark), c.want) << c.n << " " << c.endMark;
  }
}

// Incompressible data is stored as is, so the Writers reach the bound
// exactly; compressible data stays within it. With an end mark, even no
// data makes a stream (identifier, announcement, end chunk).
TEST(Limits, MaxStreamLenBoundsEveryWriter) {
  struct Kind {
    const char* name;
    quazel::WriterOptions options;
  };
  const Kind kinds[] = {
      {"unbuffered", {.buffered = false}},
      {"buffered", {}},
      {"parallel", {.concurrency = 3}},
      {"unbuffered with end mark", {.buffered = false, .endMark = true}},
      {"parallel with end mark", {.concurrency = 3, .endMark = true}},
  };
  for (const size_t n :
       {size_t{0}, size_t{1}, size_t{65535}, size_t{65536}, size_t{65537}, size_t{3 * 65536 + 5}}) {
    const Buf incompressible = noise(n, static_cast<unsigned>(n));
    const Buf compressible(n, 'a');
    for (const Kind& kind : kinds) {
      const bool endMark = kind.options.endMark;
      if (n == 0 && !endMark) continue;  // no stream at all
      for (const Buf* data : {&incompressible, &compressible}) {
        quazel::MemoryBuffer out;
        quazel::Writer w = quazel::Writer(&out, kind.options);
        ASSERT_FALSE(w.Write(*data).err);
        ASSERT_FALSE(w.Close());
        if (data == &incompressible) {
          EXPECT_EQ(out.size(), quazel::MaxStreamLen(n, endMark)) << "n=" << n << " " << kind.name;
        } else {
          EXPECT_LE(out.size(), quazel::MaxStreamLen(n, endMark)) << "n=" << n << " " << kind.name;
        }
      }
    }
  }
}

}  // namespace
