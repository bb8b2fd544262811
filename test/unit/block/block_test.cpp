// Unit tests of the block codec's public edges: the encoder's worked
// examples, the size bound, reuse of destinations, and hostile preambles.
#include <sys/mman.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "alloc_counter.h"
#include "block/block_internal.h"
#include "test_helpers.h"

namespace {

using quazel::Bytes;

using test_helpers::bytes;
using test_helpers::cat;
using test_helpers::hexBytes;

// Each row runs both ways: encoding must give exactly `want`, and decoding `want` must give the
// input back. The rows "sixteen a" and "seventeen a" straddle a threshold: 16 equal bytes stay one
// literal, while 17 become a one-byte literal and a copy of 16 at offset 1 (tag 3e is (16 - 1) <<
// 2 | 2).
TEST(Encode, WorkedExamples) {
  std::vector<uint8_t> twenty;
  for (uint8_t i = 0; i < 20; i++) twenty.push_back(i);
  std::string aToJ;
  for (int i = 0; i < 26; i++) aToJ.push_back(static_cast<char>('a' + i % 10));
  // The 67 B's after the first literal are expected as copies of 60 and 7, since 64 would leave 3
  // and the two-byte copy form starts at 4. The later run of 20 B's begins at output position 91,
  // so its offset 5a (90) points back to position 1.
  const std::string mixed =
      std::string(68, 'B') + "efC" + std::string(20, 'C') + std::string(20, 'B') + "g";

  struct Case {
    const char* name;
    std::vector<uint8_t> input;
    std::vector<uint8_t> want;
  };
  const Case cases[] = {
      {"empty", {}, hexBytes("00")},
      {"sixteen a", bytes(std::string(16, 'a')),
       cat({hexBytes("10 3c"), bytes(std::string(16, 'a'))})},
      {"seventeen a", bytes(std::string(17, 'a')), hexBytes("11 00 61 3e 01 00")},
      {"twenty distinct", twenty, cat({hexBytes("14 4c"), twenty})},
      {"150 A", bytes(std::string(150, 'A')), hexBytes("96 01 00 41 fe 01 00 fe 01 00 52 01 00")},
      {"112 mixed", bytes(mixed),
       hexBytes("70 00 42 ee 01 00 0d 01 08 65 66 43 4e 01 00 4e 5a 00 00 67")},
      {"26 a..j", bytes(aToJ), cat({hexBytes("1a 24"), bytes("abcdefghij"), hexBytes("3e 0a 00")})},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(quazel::EncodeToVector(c.input), c.want) << c.name;
    std::vector<uint8_t> back;
    EXPECT_FALSE(quazel::DecodeToVector(c.want, back)) << c.name;
    EXPECT_EQ(back, c.input) << c.name;
  }
}

TEST(Encode, TwoPiecesLastIsLiteral) {
  std::vector<uint8_t> src(65537, 'z');
  // A last byte that differs from the run cannot be taken for part of a copy, so the tail must be
  // tag 00 (literal of one) and 'q'.
  src.back() = 'q';
  const std::vector<uint8_t> enc = quazel::EncodeToVector(src);
  // The second piece, one byte, is a literal at the very end.
  ASSERT_GE(enc.size(), 2u);
  EXPECT_EQ(enc[enc.size() - 2], 0x00);
  EXPECT_EQ(enc[enc.size() - 1], 'q');
  std::vector<uint8_t> back;
  ASSERT_FALSE(quazel::DecodeToVector(enc, back));
  EXPECT_EQ(back, src);
}

TEST(MaxEncodedLen, Boundaries) {
  // The expected values fit 32 + n + n / 6, rounded down: 65536 gives 32 + 65536 + 10922 = 76490.
  // At 3681400512 the sum is exactly 2^32, one more than 32 bits hold, so the answer turns to -1.
  EXPECT_EQ(quazel::MaxEncodedLen(0), 32);
  EXPECT_EQ(quazel::MaxEncodedLen(65536), 76490);
  EXPECT_EQ(quazel::MaxEncodedLen(3681400511), 4294967294);
  EXPECT_EQ(quazel::MaxEncodedLen(3681400512), -1);
  EXPECT_EQ(quazel::MaxEncodedLen(int64_t{0xffffffff}), -1);
  // Cut to 32 bits this length would be 0 and wrongly give 32.
  EXPECT_EQ(quazel::MaxEncodedLen(int64_t{0x100000000}), -1);
  EXPECT_EQ(quazel::MaxEncodedLen(-1), -1);
}

TEST(Encode, TooLargeThrowsBeforeWriting) {
  // Address space only: the encoder must refuse before reading any of it.
  constexpr size_t huge = 3681400512;
  void* p = mmap(nullptr, huge, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  ASSERT_NE(p, MAP_FAILED);
  // The 0xee fill shows any write made before the exception.
  std::vector<uint8_t> dst(64, 0xee);
  try {
    (void)quazel::Encode(dst, {static_cast<const uint8_t*>(p), huge});
    ADD_FAILURE() << "no exception";
  } catch (const quazel::Exception& e) {
    EXPECT_TRUE(e.error() == quazel::ErrTooLarge);
    EXPECT_STREQ(e.what(), "quazel: decoded block is too large");
  }
  EXPECT_EQ(dst, std::vector<uint8_t>(64, 0xee));
  munmap(p, huge);
}

TEST(Encode, ReusesLongEnoughDestinationWithoutAllocating) {
  const std::vector<uint8_t> src(100000, 'x');
  std::vector<uint8_t> dst(
      static_cast<size_t>(quazel::MaxEncodedLen(static_cast<int64_t>(src.size()))));
  // The scope starts after both vectors exist, so their own allocations are not counted.
  alloc_counter::Scope scope;
  const Bytes out = quazel::Encode(dst, src);
  EXPECT_EQ(scope.Calls(), 0u);
  EXPECT_EQ(out.data(), dst.data());
  EXPECT_FALSE(out.owns_buffer());

  // One byte short of the bound: a new buffer, whatever else dst holds.
  std::vector<uint8_t> shortDst(dst.size() - 1, 0x5a);
  const Bytes fresh = quazel::Encode(shortDst, src);
  EXPECT_TRUE(fresh.owns_buffer());
  // The fill must survive whole: a destination under the bound is left alone even though this
  // highly repetitive input encodes to far less.
  EXPECT_EQ(shortDst, std::vector<uint8_t>(dst.size() - 1, 0x5a));
  EXPECT_EQ(std::vector<uint8_t>(fresh.data(), fresh.data() + fresh.size()),
            std::vector<uint8_t>(out.data(), out.data() + out.size()));
}

TEST(Decode, DestinationOneByteShortIsNotUsed) {
  const std::vector<uint8_t> enc = quazel::EncodeToVector(bytes("hello, hello, hello, world"));
  // The 0x11 fill reveals a partial decode into the short buffer before falling back to a new one.
  std::vector<uint8_t> dst(25, 0x11);  // decoded length is 26
  auto [out, err] = quazel::Decode(dst, enc);
  ASSERT_FALSE(err);
  EXPECT_TRUE(out.owns_buffer());
  EXPECT_EQ(out.str(), "hello, hello, hello, world");
  EXPECT_EQ(dst, std::vector<uint8_t>(25, 0x11));

  std::vector<uint8_t> exact(26);
  alloc_counter::Scope scope;
  auto [out2, err2] = quazel::Decode(exact, enc);
  EXPECT_EQ(scope.Calls(), 0u);
  EXPECT_FALSE(err2);
  EXPECT_EQ(out2.data(), exact.data());
}

TEST(Decode, LargestPreambleReadsButDoesNotDecode) {
  const auto p = quazel::DecodedLen(hexBytes("ff ff ff ff 0f"));
  EXPECT_FALSE(p.err);
  EXPECT_EQ(p.len, 4294967295);
  // 80 00 is zero written in two bytes. The header length must be the bytes actually read, as the
  // elements start right after them.
  EXPECT_TRUE(quazel::decodedLen(hexBytes("80 00")).headerLen == 2);
}

TEST(Decode, HugeClaimIsJudgedWithoutAllocating) {
  struct Case {
    const char* name;
    std::vector<uint8_t> input;
    quazel::Error want;
  };
  // The first error in element order decides. In the fourth row, copy 01 05 reaches back 5 bytes
  // with only one written, so the block is corrupt before the kind-3 tag is reached. In the last
  // row, fc announces four length bytes and only two follow.
  const Case cases[] = {
      {"4 GiB claimed, nothing follows", hexBytes("ff ff ff ff 0f"), quazel::ErrCorrupt},
      {"4 GiB claimed, one literal", hexBytes("ff ff ff ff 0f 00 61"), quazel::ErrCorrupt},
      {"4 GiB claimed, then a kind-3 tag", hexBytes("ff ff ff ff 0f 00 61 03"),
       quazel::ErrUnsupportedCopy4Tag},
      {"4 GiB claimed, bad offset before a kind-3 tag", hexBytes("ff ff ff ff 0f 00 61 01 05 03"),
       quazel::ErrCorrupt},
      {"4 GiB claimed, long literal header cut short", hexBytes("ff ff ff ff 0f fc ff ff"),
       quazel::ErrCorrupt},
  };
  for (const Case& c : cases) {
    // The peak covers the whole process since the last reset, so without this an earlier test's
    // large buffer would fail the check below.
    alloc_counter::ResetLargest();
    auto [out, err] = quazel::Decode({}, c.input);
    EXPECT_TRUE(err == c.want) << c.name << ": " << err.message();
    EXPECT_TRUE(out.empty()) << c.name;
    EXPECT_LT(alloc_counter::Largest(), size_t{1} << 20) << c.name;
  }
}

// MaxDecodedLen bounds every valid block, the densest ones (a literal, then
// 64-byte copies of three bytes each) included, and a claim above it is
// refused without allocating for it.
TEST(MaxDecodedLen, BoundsTheDensestBlocksAndRefusesMore) {
  EXPECT_EQ(quazel::MaxDecodedLen(-5), 0);
  EXPECT_EQ(quazel::MaxDecodedLen(0), 0);
  EXPECT_EQ(quazel::MaxDecodedLen(1), 0);  // a preamble alone decodes to nothing
  // The result is capped at the largest length a preamble can claim, and the multiplication must
  // not overflow on the way.
  EXPECT_EQ(quazel::MaxDecodedLen(INT64_MAX), 0xFFFFFFFF);
  for (const int copies : {1, 100, 5000}) {
    // The claims are 65, 6401 and 320001, which need preambles of one, two and three bytes, so the
    // bound is tried with different header sizes.
    const int64_t claim = 1 + 64 * int64_t{copies};
    // Ten bytes hold the longest 64-bit varint; the resize then trims to what was written.
    std::vector<uint8_t> block(10);
    block.resize(
        static_cast<size_t>(quazel::putUvarint(block.data(), static_cast<uint64_t>(claim))));
    block.insert(block.end(), {0x00, 'a'});
    for (int i = 0; i < copies; i++) {
      block.insert(block.end(), {0xfe, 0x01, 0x00});  // tagCopy2, length 64, offset 1
    }
    std::vector<uint8_t> out;
    ASSERT_FALSE(quazel::DecodeToVector(block, out)) << copies;
    EXPECT_EQ(out, std::vector<uint8_t>(static_cast<size_t>(claim), 'a'));
    const int64_t bound = quazel::MaxDecodedLen(static_cast<int64_t>(block.size()));
    EXPECT_LE(claim, bound) << copies;
    EXPECT_LT(bound - claim, 3 * 64) << copies;  // within a preamble's bytes of the densest

    // The same elements claiming more than the bound allows.
    std::vector<uint8_t> tooMuch(10);
    tooMuch.resize(
        static_cast<size_t>(quazel::putUvarint(tooMuch.data(), static_cast<uint64_t>(bound) * 16)));
    // Copies only the elements, 2 bytes of literal and 3 per copy, leaving out the old preamble so
    // the new claim stands in its place.
    tooMuch.insert(tooMuch.end(), block.end() - 2 - 3 * copies, block.end());
    alloc_counter::ResetLargest();
    EXPECT_TRUE(quazel::DecodeToVector(tooMuch, out) == quazel::ErrCorrupt);
    // A buffer sized for the claim would make the peak at least bound * 16, so staying below it
    // shows the claim was refused first.
    EXPECT_LT(alloc_counter::Largest(), static_cast<size_t>(bound) * 16);
  }
}

TEST(Decode, KindThreeTagWinsEvenWithoutItsBytes) {
  // The block claims 4 bytes and ends at the tag, so it is also truncated; the unsupported tag
  // must still be the error reported.
  auto [out, err] = quazel::Decode({}, hexBytes("04 03"));
  EXPECT_TRUE(err == quazel::ErrUnsupportedCopy4Tag);
  // After the output is complete, a kind-3 tag still decides the error.
  auto [out2, err2] = quazel::Decode({}, hexBytes("01 00 61 03"));
  EXPECT_TRUE(err2 == quazel::ErrUnsupportedCopy4Tag);
  // One byte is claimed but two literals follow, so the second has no room in the output.
  auto [out3, err3] = quazel::Decode({}, hexBytes("01 00 61 00 62"));
  EXPECT_TRUE(err3 == quazel::ErrCorrupt);
}

TEST(Decode, ConvenienceFormsLeaveOutputEmptyOnFailure) {
  std::string out = "stale";
  // The literal is split because \x0c would otherwise take in the hex digits "ab". Tag 0c
  // announces 4 literal bytes and only 2 follow.
  EXPECT_TRUE(quazel::DecodeToString("\x05\x0c"
                                     "ab",
                                     out) == quazel::ErrCorrupt);
  EXPECT_TRUE(out.empty());
  const std::string enc = quazel::EncodeToString("round and round and round");
  // The same string is used again after the failure, which must not affect a later success.
  ASSERT_FALSE(quazel::DecodeToString(enc, out));
  EXPECT_EQ(out, "round and round and round");
}

}  // namespace
