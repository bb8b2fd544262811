// The named limits of the public headers hold what they say: the longest
// input Encode accepts, the chunk data size and the stream-size bound.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "block_internal.h"
#include "quazel/block.h"
#include "quazel/io.h"
#include "quazel/stream.h"
#include "stream_internal.h"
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
    uint64_t want;
  } cases[] = {
      {0, 10},
      {1, 10 + 1 + 8},
      {65536, 10 + 65536 + 8},
      {65537, 10 + 65537 + 16},
      {uint64_t{1} << 40, 10 + (uint64_t{1} << 40) + 8 * (uint64_t{1} << 24)},
      {UINT64_MAX, UINT64_MAX},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(quazel::MaxStreamLen(c.n), c.want) << c.n;
  }
}

// Incompressible data is stored as is, so the Writers reach the bound
// exactly; compressible data stays within it.
TEST(Limits, MaxStreamLenBoundsEveryWriter) {
  for (const size_t n :
       {size_t{1}, size_t{65535}, size_t{65536}, size_t{65537}, size_t{3 * 65536 + 5}}) {
    const Buf incompressible = noise(n, static_cast<unsigned>(n));
    const Buf compressible(n, 'a');
    for (const int kind : {0, 1, 2}) {
      for (const Buf* data : {&incompressible, &compressible}) {
        quazel::MemoryBuffer out;
        quazel::Writer w = kind == 0   ? quazel::NewWriter(&out)
                           : kind == 1 ? quazel::NewBufferedWriter(&out)
                                       : quazel::NewParallelWriter(&out, 3);
        ASSERT_FALSE(w.Write(*data).err);
        ASSERT_FALSE(w.Close());
        if (data == &incompressible) {
          EXPECT_EQ(out.size(), quazel::MaxStreamLen(n)) << "n=" << n << " writer " << kind;
        } else {
          EXPECT_LE(out.size(), quazel::MaxStreamLen(n)) << "n=" << n << " writer " << kind;
        }
      }
    }
  }
}

}  // namespace
