// The reference codec on the format's worked examples and the emitters'
// expected bytes. The runner compares the library with this codec, so it
// must be right on its own.
#include "refcodec.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include "test_helpers.h"

namespace {

using refcodec::Bytes;
using refcodec::DecodeError;
using test_helpers::bytes;
using test_helpers::cat;
using test_helpers::hexBytes;
using test_helpers::noise;

// Pins the reference encoder, its emitters, the match extension and the decoder to bytes written
// out by hand, so none of them is checked against the library. The encoder tests build inputs with
// repeat, noise and cat and compare whole blocks, or watch the search through the hook that encode
// calls for each match extension. The emitter, extension and decoder tests call one function with
// table rows placed on both sides of a size boundary. Only the last test feeds encode's output
// into decode, which could hide an error the two share; the tables before it are there to expose
// that.
Bytes repeat(char c, size_t n) { return Bytes(n, static_cast<uint8_t>(c)); }

// 68 bytes B, "efC", 20 bytes C, 20 bytes B, "g".
Bytes example112() {
  // The parts start at 0, 68, 71, 91 and 111, which gives 112 bytes. The second run of B starts at
  // 91 and matches the first run from position 1, hence the offset of 90 (5a 00) in the expected
  // block.
  return cat({repeat('B', 68), bytes("efC"), repeat('C', 20), repeat('B', 20), bytes("g")});
}

// One input and the complete block expected for it, preamble included; name only labels a failure.
struct EncodeCase {
  const char* name;
  Bytes input;
  Bytes want;
};

TEST(RefcodecEncode, WorkedExamples) {
  Bytes distinct20;
  for (int k = 0; k < 20; k++) {
    distinct20.push_back(static_cast<uint8_t>(k));
  }
  // In the row about the position before a copy's end, "bcde" is copied up to position 12.
  // Position 11, which starts "eeee", is entered before position 12 is looked up, so the remaining
  // 22 bytes become one copy at offset 1 (56 01 00). In the last row the 14-byte copy ends at 24
  // of 39, leaving 15 bytes, too few to search; "bcde" therefore stays in the literal although it
  // occurred earlier.
  const EncodeCase cases[] = {
      {"empty", {}, hexBytes("00")},
      {"16 a: one literal", repeat('a', 16), cat({hexBytes("10 3c"), repeat('a', 16)})},
      {"17 a: literal, then a copy found via position 0", repeat('a', 17),
       hexBytes("11 00 61 3e 01 00")},
      {"20 distinct bytes", distinct20, cat({hexBytes("14 4c"), distinct20})},
      {"150 A: copy of 149 split 64, 64, 21", repeat('A', 150),
       hexBytes("96 01 00 41 fe 01 00 fe 01 00 52 01 00")},
      {"112-byte example", example112(),
       hexBytes("70 00 42 ee 01 00 0d 01 08 65 66 43 4e 01 00 4e 5a 00 00 67")},
      {"26 bytes a..j repeated", bytes("abcdefghijabcdefghijabcdef"),
       cat({hexBytes("1a 24"), bytes("abcdefghij"), hexBytes("3e 0a 00")})},
      {"the position just before a copy's end is entered first",
       cat({bytes("bcdefghibcde"), repeat('e', 22)}),
       cat({hexBytes("22 1c"), bytes("bcdefghi"), hexBytes("01 08 56 01 00")})},
      {"after a copy without a follower the search goes on at the next position",
       bytes("bcdefghibcdeXfghijklmnopqrstuvwxyz"),
       cat({hexBytes("22 1c"), bytes("bcdefghi"), hexBytes("01 08 00 58 01 09 40"),
            bytes("jklmnopqrstuvwxyz")})},
      {"a copy that ends at the search limit ends the search",
       bytes("abcdefghijabcdefghijabcdbcdeklmnopqrstu"),
       cat({hexBytes("27 24"), bytes("abcdefghij"), hexBytes("36 0a 00 38"),
            bytes("bcdeklmnopqrstu")})},
  };
  for (const EncodeCase& c : cases) {
    EXPECT_EQ(refcodec::encode(c.input), c.want) << c.name;
  }
}

// Sixteen bytes is the longest input that goes out without a search; the 17-byte row above already
// gets a copy. The length fits one preamble byte, and the literal tag holds n - 1 above its two
// low bits, so n = 16 gives 10 3c.
TEST(RefcodecEncode, ShortInputsAreOneLiteralEvenWhenRepetitive) {
  for (size_t n = 1; n <= 16; n++) {
    Bytes want =
        cat({Bytes{static_cast<uint8_t>(n), static_cast<uint8_t>((n - 1) << 2)}, repeat('z', n)});
    EXPECT_EQ(refcodec::encode(repeat('z', n)), want) << "n=" << n;
  }
}

TEST(RefcodecEncode, SecondPieceOfOneByteIsALiteral) {
  Bytes got = refcodec::encode(repeat('a', 65537));
  // Preamble 65537; literal "a"; 65535 bytes at offset 1 as 1023 copies of
  // 64 and one of 63; then the second piece, a literal "a".
  Bytes want = cat({hexBytes("81 80 04 00 61")});
  // Each fe 01 00 is a two-byte-offset copy of length 64, as 63 << 2 | 2 is 0xfe. 1023 * 64 is
  // 65472, which leaves 63 bytes for the fa tag after the loop.
  for (int k = 0; k < 1023; k++) {
    want.insert(want.end(), {0xfe, 0x01, 0x00});
  }
  want.insert(want.end(), {0xfa, 0x01, 0x00, 0x00, 0x61});
  EXPECT_EQ(got, want);
}

TEST(RefcodecEncode, PiecesAreEncodedIndependently) {
  // The second piece repeats bytes of the first; no copy may reach back.
  Bytes first = noise(65536, 1);
  // The first piece has exactly 65536 bytes, so this one starts on the piece boundary. Its leading
  // 100 bytes would be one cheap copy if the table survived from piece to piece, while the run of
  // q makes sure that the piece still contains a copy to compare.
  Bytes second = cat({Bytes(first.begin(), first.begin() + 100), repeat('q', 20)});  // 120 bytes
  Bytes whole = refcodec::encode(cat({first, second}));
  Bytes alone = refcodec::encode(second);
  // 120 is below 128, so the preamble is a single byte. Without it the elements must equal the
  // tail of the whole block, whose own preamble counts both pieces.
  alone.erase(alone.begin());  // its one-byte preamble
  // Stops the test before the next line could form an iterator in front of the block's first byte.
  ASSERT_GE(whole.size(), alone.size());
  EXPECT_EQ(Bytes(whole.end() - static_cast<ptrdiff_t>(alone.size()), whole.end()), alone);
}

// The hook gets the position after the four bytes already matched in the earlier occurrence, the
// same position in the current one, and the end of the match. For 17 times 'a' the match at
// position 1 against position 0 reports 4, 5 and 17. In the 112-byte example the second run of B
// at 91 matches position 1, which gives 5, 95 and 111. Sixteen bytes are not searched, so no row
// is expected there.
TEST(RefcodecEncode, HookSeesEveryMatchExtension) {
  using Row = std::tuple<int64_t, int64_t, int64_t>;
  const std::pair<Bytes, std::vector<Row>> cases[] = {
      {repeat('a', 16), {}},
      {repeat('a', 17), {{4, 5, 17}}},
      {repeat('A', 150), {{4, 5, 150}}},
      {example112(), {{4, 5, 68}, {74, 75, 91}, {5, 95, 111}}},
  };
  for (const auto& [input, want] : cases) {
    std::vector<Row> got;
    refcodec::encode(input, [&got](int64_t i, int64_t j, int64_t r) { got.emplace_back(i, j, r); });
    EXPECT_EQ(got, want) << "input of " << input.size() << " bytes";
  }
}

// Whether the encoder copies the second "abcd" of "0abcd1234" B "5678abcd"
// (padded to `len` bytes) from the first: B takes the table entry of "abcd"
// when their hashes collide, and hides the repeat.
bool repeatFound(const char* b, size_t len) {
  // The first "abcd" is at position 1, b at 9 and the second "abcd" at 9 + 4 + 4 = 17. A copy
  // between the two reports the positions four bytes further on, 5 and 21, which is what the hook
  // looks for. b must be four bytes long or these numbers no longer hold.
  Bytes input = bytes(std::string("0abcd1234") + b + "5678abcd");
  // The padding only sets the block length, and with it the table size; every length used here is
  // longer than the 21 bytes of text.
  input.resize(len, 'Z');
  bool found = false;
  // The found flag is kept once set, because later matches, such as those in the run of Z, call
  // the hook too.
  refcodec::encode(
      input, [&found](int64_t i, int64_t j, int64_t) { found = found || (i == 5 && j == 21); });
  return found;
}

TEST(RefcodecEncode, TableSizeFollowsBlockLength) {
  // Each B shares the hash of "abcd" in a table of `entries`, but not in
  // one twice as large.
  const struct {
    // The three fields are the colliding text, the table size it collides in, and the longest
    // block that still gets this table. The size appears only in the failure text.
    const char* b;
    size_t entries;
    size_t largestBlock;
  } cases[] = {
      {"aafz", 256, 256},   {"aebw", 512, 512},   {"aapi", 1024, 1024},
      {"acip", 2048, 2048}, {"abvu", 4096, 4096}, {"aknl", 8192, 8192},
  };
  // A block of 256 bytes gets 256 entries, where "aafz" overwrites the entry of "abcd" and the
  // repeat is missed. One byte more doubles the table, the two hashes part and the copy appears.
  // Testing both lengths pins the exact step, not just the growth.
  for (const auto& c : cases) {
    EXPECT_FALSE(repeatFound(c.b, c.largestBlock)) << c.b << " in " << c.entries << " entries";
    EXPECT_TRUE(repeatFound(c.b, c.largestBlock + 1))
        << c.b << " in " << 2 * c.entries << " entries";
  }
  // The table stops growing at 16384 entries.
  EXPECT_FALSE(repeatFound("eoll", 65536));
  // "aknl" collides at 8192 entries but not at 16384, so finding the repeat shows that the largest
  // block does not use the smaller table. Together with the collision of "eoll" this fixes the
  // final size.
  EXPECT_TRUE(repeatFound("aknl", 65536));
}

TEST(RefcodecEmit, LiteralHeaders) {
  // Lengths up to 60 sit in the tag as length - 1, so 60 gives 59 << 2 = ec. From 61 the tag is f0
  // and one byte holds length - 1; from 257 it is f4 with two bytes, low byte first, so 257 gives
  // 00 01.
  const std::pair<size_t, const char*> cases[] = {
      {1, "00"},           {2, "04"},         {59, "e8"},          {60, "ec"},
      {61, "f0 3c"},       {62, "f0 3d"},     {254, "f0 fd"},      {255, "f0 fe"},
      {256, "f0 ff"},      {257, "f4 00 01"}, {65534, "f4 fd ff"}, {65535, "f4 fe ff"},
      {65536, "f4 ff ff"},
  };
  const Bytes source(65536, 0x99);
  for (const auto& [length, want] : cases) {
    Bytes got;
    refcodec::emitLiteral(got, std::span(source).first(length));
    Bytes header = hexBytes(want);
    // Has to hold before the slices below, which assume that the output is at least as long as the
    // header.
    ASSERT_EQ(got.size(), header.size() + length) << "length=" << length;
    EXPECT_EQ(Bytes(got.begin(), got.begin() + static_cast<ptrdiff_t>(header.size())), header)
        << "length=" << length;
    EXPECT_EQ(Bytes(got.begin() + static_cast<ptrdiff_t>(header.size()), got.end()),
              Bytes(length, 0x99))
        << "length=" << length;
  }
}

TEST(RefcodecEmit, Copies) {
  struct Row {
    int64_t length;
    const char* at8;
    const char* at256;
    const char* at2048;
  };
  // Lengths 4 to 11 at offsets below 2048 take two bytes: offset 256 and length 4 give 21 00, with
  // the offset's high bits in the top three bits of the tag. Length 12 or offset 2048 needs the
  // three-byte form. From 65 to 67 the first copy takes 60 bytes, since 64 would leave fewer than
  // the four bytes the short form needs; 68 splits into 64 and 4.
  const Row rows[] = {
      {4, "01 08", "21 00", "0e 00 08"},
      {11, "1d 08", "3d 00", "2a 00 08"},
      {12, "2e 08 00", "2e 00 01", "2e 00 08"},
      {13, "32 08 00", "32 00 01", "32 00 08"},
      {59, "ea 08 00", "ea 00 01", "ea 00 08"},
      {60, "ee 08 00", "ee 00 01", "ee 00 08"},
      {61, "f2 08 00", "f2 00 01", "f2 00 08"},
      {62, "f6 08 00", "f6 00 01", "f6 00 08"},
      {63, "fa 08 00", "fa 00 01", "fa 00 08"},
      {64, "fe 08 00", "fe 00 01", "fe 00 08"},
      {65, "ee 08 00 05 08", "ee 00 01 25 00", "ee 00 08 12 00 08"},
      {66, "ee 08 00 09 08", "ee 00 01 29 00", "ee 00 08 16 00 08"},
      {67, "ee 08 00 0d 08", "ee 00 01 2d 00", "ee 00 08 1a 00 08"},
      {68, "fe 08 00 01 08", "fe 00 01 21 00", "fe 00 08 0e 00 08"},
      {69, "fe 08 00 05 08", "fe 00 01 25 00", "fe 00 08 12 00 08"},
      {80, "fe 08 00 3e 08 00", "fe 00 01 3e 00 01", "fe 00 08 3e 00 08"},
  };
  // 2047 is the largest offset a one-byte-extra copy holds.
  Bytes largest;
  // Both fields are at their maximum: 2047 >> 8 is 7, placed in the top three bits, and 11 - 4 is
  // 7, placed above the low two, which gives fd, with ff as the low offset byte.
  refcodec::emitCopy(largest, 2047, 11);
  EXPECT_EQ(largest, hexBytes("fd ff"));
  for (const Row& r : rows) {
    const std::pair<int64_t, const char*> byOffset[] = {
        {8, r.at8}, {256, r.at256}, {2048, r.at2048}};
    for (const auto& [offset, want] : byOffset) {
      Bytes got;
      refcodec::emitCopy(got, offset, r.length);
      EXPECT_EQ(got, hexBytes(want)) << "offset=" << offset << ", length=" << r.length;
    }
  }
}

TEST(RefcodecExtendMatch, Boundaries) {
  const Bytes allX = repeat('x', 40);
  Bytes seventhDiffers = repeat('x', 40);
  // Comparing from 0 and 10 meets this byte as the eighth one, at 10 + 7 = 17. The result is the
  // position in the source where the second range stops matching, not the number of equal bytes.
  seventhDiffers[17] = 'y';
  struct Case {
    // A reference, so the two vectors above must outlive the table.
    const Bytes& src;
    int64_t i, j, want;
  };
  const Case cases[] = {
      {allX, 0, 40, 40},             // j at the end
      {allX, 0, 1, 40},              // runs to the end
      {allX, 3, 30, 40},             // to the end, remaining length not a multiple of 8
      {seventhDiffers, 0, 10, 17},   // first seven agree, eighth differs
      {seventhDiffers, 17, 20, 20},  // differs at once
  };
  for (const Case& c : cases) {
    EXPECT_EQ(refcodec::extendMatch(c.src, c.i, c.j), c.want) << "i=" << c.i << ", j=" << c.j;
  }
}

struct DecodeCase {
  const char* name;
  Bytes input;
  Bytes want;
  DecodeError err;
};

// The preamble 28 is 40 and the tag 9c is 39 << 2, the literal's length less one, so exactly two
// bytes precede the values 0 to 39.
Bytes literal40() {
  Bytes b = hexBytes("28 9c");
  for (int k = 0; k < 40; k++) {
    b.push_back(static_cast<uint8_t>(k));
  }
  return b;
}

TEST(RefcodecDecode, Table) {
  const DecodeError ok = DecodeError::none;
  const DecodeError corrupt = DecodeError::corrupt;
  const DecodeError copy4 = DecodeError::unsupportedCopy4Tag;
  const Bytes ff3 = hexBytes("ff ff ff");
  const Bytes block40 = literal40();
  const Bytes values40(block40.begin() + 2, block40.end());
  // Every failing row expects empty data, so bytes written before the error must not be returned.
  // Lengths are stored less one: 02 stands for three bytes, and four bytes of ff mean 2^32, which
  // would wrap to 0 in 32 bits. The preamble 80 80 80 80 10 is 2^32, one more than the largest
  // length allowed. In the row with length 9 and offset 4, the copy reads bytes it has just
  // written, so "abcd" grows to 13 bytes.
  const DecodeCase cases[] = {
      // Preambles.
      {"empty input", {}, {}, corrupt},
      {"final byte has continuation bit set", hexBytes("ff"), {}, corrupt},
      {"value overflows uint64", hexBytes("ff ff ff ff ff ff ff ff ff ff 00"), {}, corrupt},
      {"value overflows uint32", hexBytes("80 80 80 80 10"), {}, corrupt},
      {"ten-byte varint of 2^63", hexBytes("80 80 80 80 80 80 80 80 80 01"), {}, corrupt},
      {"ten-byte varint overflowing", hexBytes("80 80 80 80 80 80 80 80 80 02"), {}, corrupt},
      {"longest length, no elements", hexBytes("ff ff ff ff 0f"), {}, corrupt},
      {"non-minimal zero", hexBytes("80 00"), {}, ok},
      {"ten-byte zero", hexBytes("80 80 80 80 80 80 80 80 80 00"), {}, ok},
      // The decoder conformance table.
      {"decodedLen=0; valid input", hexBytes("00"), {}, ok},
      {"tagLiteral, 0-byte length; valid", hexBytes("03 08 ff ff ff"), ff3, ok},
      {"tagLiteral, 0-byte length; not enough dst bytes", hexBytes("02 08 ff ff ff"), {}, corrupt},
      {"tagLiteral, 0-byte length; not enough src bytes", hexBytes("03 08 ff ff"), {}, corrupt},
      {"tagLiteral, 0-byte length; length=40", block40, values40, ok},
      {"tagLiteral, 1-byte length; not enough length bytes", hexBytes("01 f0"), {}, corrupt},
      {"tagLiteral, 1-byte length; valid", hexBytes("03 f0 02 ff ff ff"), ff3, ok},
      {"tagLiteral, 2-byte length; not enough length bytes", hexBytes("01 f4 00"), {}, corrupt},
      {"tagLiteral, 2-byte length; valid", hexBytes("03 f4 02 00 ff ff ff"), ff3, ok},
      {"tagLiteral, 3-byte length; not enough length bytes", hexBytes("01 f8 00 00"), {}, corrupt},
      {"tagLiteral, 3-byte length; valid", hexBytes("03 f8 02 00 00 ff ff ff"), ff3, ok},
      {"tagLiteral, 4-byte length; not enough length bytes",
       hexBytes("01 fc 00 00 00"),
       {},
       corrupt},
      {"tagLiteral, 4-byte length; not enough dst bytes",
       hexBytes("01 fc 02 00 00 00 ff ff ff"),
       {},
       corrupt},
      {"tagLiteral, 4-byte length; not enough src bytes",
       hexBytes("04 fc 02 00 00 00 ff"),
       {},
       corrupt},
      {"tagLiteral, 4-byte length; valid", hexBytes("03 fc 02 00 00 00 ff ff ff"), ff3, ok},
      {"tagLiteral, 4-byte length of 2^32",
       hexBytes("ff ff ff ff 0f fc ff ff ff ff 00"),
       {},
       corrupt},
      {"tagCopy1; not enough extra bytes", hexBytes("04 01"), {}, corrupt},
      {"tagCopy2; not enough extra bytes", hexBytes("04 02 00"), {}, corrupt},
      {"tagCopy4", hexBytes("04 03 00 00 00 00"), {}, copy4},
      {"tagLiteral abcd", hexBytes("04 0c 61 62 63 64"), bytes("abcd"), ok},
      {"tagCopy1 length=9 offset=4", hexBytes("0d 0c 61 62 63 64 15 04"), bytes("abcdabcdabcda"),
       ok},
      {"tagCopy1 length=4 offset=4", hexBytes("08 0c 61 62 63 64 01 04"), bytes("abcdabcd"), ok},
      {"tagCopy1 length=4 offset=2", hexBytes("08 0c 61 62 63 64 01 02"), bytes("abcdcdcd"), ok},
      {"tagCopy1 length=4 offset=1", hexBytes("08 0c 61 62 63 64 01 01"), bytes("abcddddd"), ok},
      {"tagCopy1 zero offset", hexBytes("08 0c 61 62 63 64 01 00"), {}, corrupt},
      {"inconsistent dLen", hexBytes("09 0c 61 62 63 64 01 04"), {}, corrupt},
      {"offset too large", hexBytes("08 0c 61 62 63 64 01 05"), {}, corrupt},
      {"length too large", hexBytes("07 0c 61 62 63 64 01 04"), {}, corrupt},
      {"tagCopy2 length=2 offset=3", hexBytes("06 0c 61 62 63 64 06 03 00"), bytes("abcdbc"), ok},
      // The first offending element decides.
      {"tagCopy4 with no extra bytes", hexBytes("04 03"), {}, copy4},
      {"tagCopy4 after the output is full", hexBytes("04 0c 61 62 63 64 03"), {}, copy4},
      {"literal after the output is full", hexBytes("04 0c 61 62 63 64 00 61"), {}, corrupt},
      {"corrupt copy before a tagCopy4", hexBytes("08 0c 61 62 63 64 01 00 03"), {}, corrupt},
      {"tagCopy4 before a corrupt copy", hexBytes("08 0c 61 62 63 64 03 01 00"), {}, copy4},
      {"copy past the decoded length before a tagCopy4",
       hexBytes("07 0c 61 62 63 64 01 04 03"),
       {},
       corrupt},
      {"literal past the decoded length before a tagCopy4",
       hexBytes("03 0c 61 62 63 64 03"),
       {},
       corrupt},
      {"copy before any output", hexBytes("04 01 01"), {}, corrupt},
      {"tagCopy2 offset 0", hexBytes("08 0c 61 62 63 64 0e 00 00"), {}, corrupt},
  };
  for (const DecodeCase& c : cases) {
    refcodec::DecodeResult r = refcodec::decode(c.input);
    EXPECT_EQ(r.err, c.err) << c.name;
    EXPECT_EQ(r.data, c.want) << c.name;
  }
}

TEST(RefcodecDecode, Messages) {
  EXPECT_STREQ(refcodec::message(DecodeError::corrupt), "corrupt input");
  EXPECT_STREQ(refcodec::message(DecodeError::unsupportedCopy4Tag), "unsupported COPY_4 tag");
}

TEST(RefcodecRoundTrip, EncodeThenDecode) {
  // Joined to itself this gives 300000 bytes whose repeat lies 150000 back, further than one
  // 65536-byte piece, so the repeat has to survive without a copy that reaches it.
  Bytes half = noise(150000, 7);
  const Bytes inputs[] = {
      {}, repeat('a', 17), example112(), noise(100000, 3), cat({half, half}), repeat('x', 200000),
  };
  for (const Bytes& in : inputs) {
    refcodec::DecodeResult r = refcodec::decode(refcodec::encode(in));
    EXPECT_EQ(r.err, DecodeError::none) << "input of " << in.size() << " bytes";
    EXPECT_TRUE(r.data == in) << "input of " << in.size() << " bytes";
  }
}

}  // namespace
