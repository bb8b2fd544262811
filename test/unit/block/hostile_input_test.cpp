// The block codec at its limits and on input built to hurt it: empty
// inputs, destinations exactly at and one byte under what is needed, the
// largest preamble, and claims no input could justify, through every
// decoding entry point.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "alloc_counter.h"
#include "block/block_internal.h"
#include "stream_test_util.h"

namespace {

using stream_test::Buf;
using stream_test::hexBytes;
using stream_test::noise;

TEST(HostileInput, EmptyInputs) {
  // Nothing to decode: not even a preamble.
  Buf dst(8, 0x77);
  auto [out, err] = quazel::Decode(dst, {});
  EXPECT_TRUE(err == quazel::ErrCorrupt);
  EXPECT_TRUE(out.empty());
  EXPECT_EQ(dst, Buf(8, 0x77));
  EXPECT_TRUE(quazel::DecodedLen({}).err == quazel::ErrCorrupt);

  // Nothing to encode: the one-byte block, into a destination of exactly
  // the bound (used) or one byte less (not used).
  Buf exact(32, 0x77);
  const quazel::Bytes enc = quazel::Encode(exact, {});
  EXPECT_EQ(enc.data(), exact.data());
  ASSERT_EQ(enc.size(), 1u);
  EXPECT_EQ(exact[0], 0x00);
  EXPECT_EQ(Buf(exact.begin() + 1, exact.end()), Buf(31, 0x77)) << "nothing past the block";
  Buf shortDst(31, 0x77);
  const quazel::Bytes fresh = quazel::Encode(shortDst, {});
  EXPECT_TRUE(fresh.owns_buffer());
  EXPECT_EQ(shortDst, Buf(31, 0x77));

  // The empty block decodes to nothing, allocating nothing, whatever dst is.
  const Buf empty = {0x00};
  for (size_t len : std::initializer_list<size_t>{0, 1, 16}) {
    Buf d(len, 0x77);
    alloc_counter::Scope scope;
    auto [o, e] = quazel::Decode(d, empty);
    EXPECT_EQ(scope.Calls(), 0u);
    EXPECT_FALSE(e);
    EXPECT_TRUE(o.empty());
    EXPECT_EQ(d, Buf(len, 0x77));
  }
}

// A destination one byte too short is never written, and one of exactly
// the decoded length is filled to its end and no further. Lengths at the
// decoder's 16-byte fast-path margins, and a two-piece block.
TEST(HostileInput, DestinationExactOrOneByteShort) {
  for (size_t len : std::initializer_list<size_t>{1, 15, 16, 17, 31, 32, 33, 65536, 65537}) {
    SCOPED_TRACE(testing::Message() << "len " << len);
    Buf src = noise(len, static_cast<unsigned>(len));
    for (size_t k = len / 2; k < len; k++) src[k] = src[k % 7];  // copies too
    const Buf enc = quazel::EncodeToVector(src);

    Buf shortDst(len - 1, 0x5a);
    auto [fresh, err] = quazel::Decode(shortDst, enc);
    ASSERT_FALSE(err);
    EXPECT_TRUE(fresh.owns_buffer());
    EXPECT_EQ(shortDst, Buf(len - 1, 0x5a));
    EXPECT_EQ(Buf(fresh.data(), fresh.data() + fresh.size()), src);

    // Exactly long enough, inside a larger buffer whose tail must not move.
    Buf big(len + 64, 0x5a);
    auto [in, err2] = quazel::Decode(std::span<uint8_t>(big).first(len), enc);
    ASSERT_FALSE(err2);
    EXPECT_EQ(in.data(), big.data());
    EXPECT_EQ(Buf(big.begin(), big.begin() + static_cast<ptrdiff_t>(len)), src);
    EXPECT_EQ(Buf(big.begin() + static_cast<ptrdiff_t>(len), big.end()), Buf(64, 0x5a));
  }
}

// Incompressible input gives the largest blocks; encoded into a
// destination of exactly MaxEncodedLen inside a larger buffer, nothing past
// the bound may change, at piece boundaries too.
TEST(HostileInput, WorstCaseEncodeStaysInsideTheBound) {
  for (size_t len : std::initializer_list<size_t>{1, 16, 17, 65535, 65536, 65537, 131073}) {
    SCOPED_TRACE(testing::Message() << "len " << len);
    const Buf src = noise(len, 99);
    const auto bound = static_cast<size_t>(quazel::MaxEncodedLen(static_cast<int64_t>(len)));
    Buf big(bound + 64, 0xc3);
    const quazel::Bytes enc = quazel::Encode(std::span<uint8_t>(big).first(bound), src);
    EXPECT_EQ(enc.data(), big.data());
    EXPECT_LE(enc.size(), bound);
    EXPECT_EQ(Buf(big.begin() + static_cast<ptrdiff_t>(bound), big.end()), Buf(64, 0xc3));
    Buf back;
    ASSERT_FALSE(quazel::DecodeToVector(enc.span(), back));
    EXPECT_EQ(back, src);
  }
}

// Blocks whose preamble claims up to 2^32 - 1 bytes that the rest of the
// block cannot produce: every decoding entry point finds the error a full
// decode would, without allocating anything near the claim, and leaves
// the caller's buffers alone.
TEST(HostileInput, HugeClaimsAllocateNothingNearTheClaim) {
  struct Case {
    const char* name;
    Buf block;
    quazel::Error want;
  };
  const Case cases[] = {
      {"2^32-1, nothing follows", hexBytes("ff ff ff ff 0f"), quazel::ErrCorrupt},
      {"2^32-1, a literal of 2^32 bytes announced", hexBytes("ff ff ff ff 0f fc ff ff ff ff 61"),
       quazel::ErrCorrupt},
      {"2^32-1, a copy before any output", hexBytes("ff ff ff ff 0f 01 01"), quazel::ErrCorrupt},
      {"2^32-1, then a kind-3 tag", hexBytes("ff ff ff ff 0f 00 61 03"),
       quazel::ErrUnsupportedCopy4Tag},
      {"2^32-1, long preamble form", hexBytes("ff ff ff ff 8f 80 80 80 80 00 00 61"),
       quazel::ErrCorrupt},
      {"just over what 9 bytes can give", hexBytes("c1 01 00 61 fe 01 00 fe 01 00"),
       quazel::ErrCorrupt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    alloc_counter::ResetLargest();

    Buf dst(16, 0x42);
    auto [out, err] = quazel::Decode(dst, c.block);
    EXPECT_TRUE(err == c.want) << err.message();
    EXPECT_TRUE(out.empty());
    EXPECT_EQ(dst, Buf(16, 0x42)) << "a destination too short is not touched";

    Buf vec = {1, 2, 3};
    EXPECT_TRUE(quazel::DecodeToVector(c.block, vec) == c.want);
    EXPECT_TRUE(vec.empty());

    std::string str = "stale";
    const std::string_view text(reinterpret_cast<const char*>(c.block.data()), c.block.size());
    EXPECT_TRUE(quazel::DecodeToString(text, str) == c.want);
    EXPECT_TRUE(str.empty());

    EXPECT_LT(alloc_counter::Largest(), size_t{1} << 20);
  }
}

// A claim the input could justify is decoded normally, right up to the most
// a block can produce for its size: 64 bytes for each 3-byte copy.
TEST(HostileInput, DensestBlockDecodes) {
  // 1 literal byte then 1000 copies of 64 at offset 1.
  Buf block = {0x00, 'z'};
  for (int k = 0; k < 1000; k++) {
    block.insert(block.end(), {0xfe, 0x01, 0x00});
  }
  const size_t want = 1 + 64 * 1000;
  Buf preamble(10);
  const int n = quazel::putUvarint(preamble.data(), want);
  block.insert(block.begin(), preamble.begin(), preamble.begin() + n);
  Buf out;
  ASSERT_FALSE(quazel::DecodeToVector(block, out));
  EXPECT_EQ(out, Buf(want, 'z'));
}

}  // namespace
