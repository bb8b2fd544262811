// Unit tests of the compression levels: every level's block decodes to its
// input with the library's decoder and with the reference decoder, stays
// within MaxEncodedLen and inside its destination, uses only the element
// forms every decoder reads, and depends only on the input and the level;
// level 1 is Encode byte for byte.
#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <iterator>
#include <optional>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "block/block_internal.h"
#include "block/element.h"
#include "block/encode_levels.h"
#include "quazel/io.h"
#include "quazel/stream.h"
#include "refcodec.h"

namespace {

using Buf = std::vector<uint8_t>;

constexpr int allLevels[] = {1, 2, 3, 4, 5, 6, 7, 8, 9};
static_assert(quazel::MinEncodeLevel == 1 && quazel::MaxEncodeLevel == 9);

Buf encodeAt(const Buf& src, int level) { return quazel::EncodeToVector(src, {.level = level}); }

Buf randomBytes(size_t n, uint32_t seed, int alphabet = 256) {
  std::mt19937 rng(seed);
  Buf out(n);
  for (uint8_t& b : out) b = static_cast<uint8_t>(rng() % static_cast<uint32_t>(alphabet));
  return out;
}

Buf repeated(const Buf& unit, size_t n) {
  Buf out;
  while (out.size() < n) out.insert(out.end(), unit.begin(), unit.end());
  out.resize(n);
  return out;
}

// Text-like data: words from a small vocabulary, so that matches of every
// length and distance occur.
Buf words(size_t n, uint32_t seed) {
  static const char* const vocabulary[] = {"the ",  "quick ", "brown ", "fox ",  "jumps ",
                                           "over ", "a ",     "lazy ",  "dog, ", "and\n",
                                           "then ", "runs ",  "far ",   "away. "};
  std::mt19937 rng(seed);
  Buf out;
  while (out.size() < n) {
    const char* w = vocabulary[rng() % std::size(vocabulary)];
    out.insert(out.end(), w, w + std::strlen(w));
  }
  out.resize(n);
  return out;
}

struct Input {
  std::string name;
  Buf data;
};

// Inputs around every boundary the encoders have: tiny inputs, the 65536
// pieces of level 1, the 65535 reach of an offset, the 65536 bytes of one
// literal element, runs, and data with and without matches.
std::vector<Input> syntheticInputs() {
  std::vector<Input> in;
  for (size_t n : {0u, 1u, 2u, 3u, 4u, 5u, 7u, 8u, 9u, 15u, 16u, 17u, 18u, 31u, 64u, 100u}) {
    in.push_back({"zeros" + std::to_string(n), Buf(n, 0)});
    in.push_back({"random" + std::to_string(n), randomBytes(n, static_cast<uint32_t>(n))});
    in.push_back({"abc" + std::to_string(n), randomBytes(n, static_cast<uint32_t>(n + 7), 3)});
  }
  for (size_t n : {65535u, 65536u, 65537u, 131072u, 200000u}) {
    in.push_back({"run" + std::to_string(n), Buf(n, 'x')});
    in.push_back({"incompressible" + std::to_string(n), randomBytes(n, static_cast<uint32_t>(n))});
    in.push_back({"words" + std::to_string(n), words(n, static_cast<uint32_t>(n))});
  }
  // Periods at the reach of a 2-byte offset: a copy 65535 back is allowed,
  // one 65536 back is not.
  for (size_t period : {65534u, 65535u, 65536u, 65537u}) {
    in.push_back({"period" + std::to_string(period),
                  repeated(randomBytes(period, static_cast<uint32_t>(period)), 2 * period + 1000)});
  }
  // Short periods (offsets below 8 and around 2048) and mixtures.
  for (size_t period : {1u, 2u, 3u, 5u, 8u, 63u, 64u, 65u, 2047u, 2048u, 2049u}) {
    in.push_back({"short-period" + std::to_string(period),
                  repeated(randomBytes(period, static_cast<uint32_t>(period)), 10000)});
  }
  Buf mixed = randomBytes(70000, 1);
  const Buf tail = words(90000, 2);
  mixed.insert(mixed.end(), tail.begin(), tail.end());
  in.push_back({"random-then-words", mixed});
  return in;
}

std::vector<Input> corpusInputs() {
  std::vector<Input> in;
  const std::filesystem::path dir = "testdata";
  for (const char* name :
       {"Quillfeather.txt", "bench/webpage.html", "bench/urllist.txt", "bench/photo.jpeg",
        "bench/document.pdf", "bench/bigpage.html", "bench/prose1.txt", "bench/prose2.txt",
        "bench/prose3.txt", "bench/prose4.txt", "bench/records.pb", "bench/lookup-table.bin"}) {
    std::ifstream f(dir / name, std::ios::binary);
    Buf data{std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
    if (!data.empty()) in.push_back({name, std::move(data)});
  }
  return in;
}

// Walks the elements of `block` and reports the first one that no encoder
// of ours may write: a tagCopy4, a literal with a 3- or 4-byte length, or
// an element that does not fit.
std::string firstForbiddenElement(const Buf& block) {
  const quazel::PreambleResult pre = quazel::decodedLen(block);
  if (pre.err) return "bad preamble";
  const auto end = static_cast<int64_t>(block.size());
  int64_t s = pre.headerLen;
  int64_t d = 0;
  while (s < end) {
    const uint8_t tag = block[static_cast<size_t>(s)];
    if ((tag & 3) == quazel::tagCopy4) return "tagCopy4 at " + std::to_string(s);
    if ((tag & 3) == quazel::tagLiteral && (tag >> 2) >= 62) {
      return "literal with a long length field at " + std::to_string(s);
    }
    const quazel::Element e = quazel::readElementHeader(block.data(), s, end);
    if (e.code != quazel::ErrorCode::ok || !quazel::elementFits(e, d, pre.blockLen, end)) {
      return "element does not fit at " + std::to_string(s);
    }
    if (!e.literal && e.length < 4) return "copy shorter than 4 at " + std::to_string(s);
    d += e.length;
    s = e.next + (e.literal ? e.length : 0);
  }
  return d == pre.blockLen ? "" : "short output";
}

// Everything every level's block of `src` must satisfy.
void checkBlock(const std::string& name, int level, const Buf& src, const Buf& block) {
  SCOPED_TRACE(name + " at level " + std::to_string(level));
  ASSERT_LE(static_cast<int64_t>(block.size()),
            quazel::MaxEncodedLen(static_cast<int64_t>(src.size())));
  EXPECT_EQ(firstForbiddenElement(block), "");
  Buf back;
  ASSERT_FALSE(quazel::DecodeToVector(block, back));
  EXPECT_TRUE(back == src) << "library decoder";
  const refcodec::DecodeResult ref = refcodec::decode(block);
  EXPECT_EQ(ref.err, refcodec::DecodeError::none);
  EXPECT_TRUE(ref.data == src) << "reference decoder";
}

// The optimal parse prices copies with copyCost: it must be what emitCopy
// writes, and no split of the copy into elements may be cheaper.
TEST(EncodeLevels, CopyCostIsEmitCopysSizeAndTheCheapestSplit) {
  for (const int64_t offset : {1, 8, 2047, 2048, 65535}) {
    // cheapest[n]: the fewest bytes for n bytes as copies at this offset,
    // each a tagCopy1 (4..11 bytes, offset below 2048) or a tagCopy2
    // (4..64 bytes; shorter ones never pay).
    std::vector<int64_t> cheapest(400, INT64_MAX / 2);
    cheapest[0] = 0;
    for (size_t n = 4; n < cheapest.size(); n++) {
      for (size_t piece = 4; piece <= std::min<size_t>(n, 64); piece++) {
        const int64_t cost = piece <= 11 && offset < 2048 ? 2 : 3;
        cheapest[n] = std::min(cheapest[n], cheapest[n - piece] + cost);
      }
    }
    for (int64_t length = 4; length < static_cast<int64_t>(cheapest.size()); length++) {
      SCOPED_TRACE("offset " + std::to_string(offset) + " length " + std::to_string(length));
      uint8_t out[64];
      EXPECT_EQ(quazel::emitCopy(out, offset, length), quazel::copyCost(length, offset));
      EXPECT_EQ(quazel::copyCost(length, offset), cheapest[static_cast<size_t>(length)]);
    }
  }
}

// The optimal parse prices only the longest length of each run of
// lengths that cost the same: lastOfSamePrice must end the run exactly,
// where copyCost rises.
TEST(EncodeLevels, LastOfSamePriceEndsARunOfEqualCost) {
  for (const int64_t offset : {1, 8, 2047, 2048, 65535}) {
    for (int64_t length = 4; length < 400; length++) {
      SCOPED_TRACE("offset " + std::to_string(offset) + " length " + std::to_string(length));
      const int64_t last = quazel::lastOfSamePrice(length, offset);
      ASSERT_GE(last, length);
      for (int64_t l = length; l <= last; l++) {
        EXPECT_EQ(quazel::copyCost(l, offset), quazel::copyCost(length, offset)) << "at " << l;
      }
      EXPECT_GT(quazel::copyCost(last + 1, offset), quazel::copyCost(last, offset));
    }
  }
}

// A run of one byte at the optimal levels is one literal and then copies
// as cheap as copyCost allows: taking long matches in pieces at niceLen
// costs nothing (3 bytes per 64 either way), however the run is cut.
TEST(EncodeLevels, RunsAreOneLiteralAndTheCheapestCopies) {
  for (const size_t n : {1000u, 65536u, 200000u, 1000000u}) {
    const Buf run(n, 'x');
    uint8_t preamble[10];
    const int64_t expected =
        quazel::putUvarint(preamble, n) + 2 + quazel::copyCost(static_cast<int64_t>(n) - 1, 1);
    for (const int level : {8, 9}) {
      SCOPED_TRACE("run " + std::to_string(n) + " level " + std::to_string(level));
      const Buf block = encodeAt(run, level);
      checkBlock("run", level, run, block);
      EXPECT_EQ(static_cast<int64_t>(block.size()), expected);
    }
  }
}

TEST(EncodeLevels, SyntheticInputsRoundTripAtEveryLevel) {
  for (const Input& in : syntheticInputs()) {
    for (int level : allLevels) {
      checkBlock(in.name, level, in.data, encodeAt(in.data, level));
    }
  }
}

TEST(EncodeLevels, CorpusRoundTripsAtEveryLevel) {
  const std::vector<Input> corpus = corpusInputs();
  if (corpus.empty()) GTEST_SKIP() << "no corpus under testdata";
  for (const Input& in : corpus) {
    for (int level : allLevels) {
      checkBlock(in.name, level, in.data, encodeAt(in.data, level));
    }
  }
}

TEST(EncodeLevels, RandomInputsRoundTripAtEveryLevel) {
  std::mt19937 rng(20261220);
  for (int round = 0; round < 300; round++) {
    // Random lengths, alphabets and splices of earlier bytes, so that
    // matches of all lengths and distances appear.
    const size_t n = rng() % (round % 10 == 0 ? 150000 : 3000);
    Buf src = randomBytes(n, static_cast<uint32_t>(rng()), 1 + static_cast<int>(rng() % 256));
    for (int k = 0; k < 20 && n > 16; k++) {
      const size_t from = rng() % n, to = rng() % n, len = rng() % std::min<size_t>(n, 300);
      for (size_t i = 0; i < len && from + i < n && to + i < n; i++) src[to + i] = src[from + i];
    }
    const int level = allLevels[rng() % std::size(allLevels)];
    checkBlock("round " + std::to_string(round), level, src, encodeAt(src, level));
  }
}

TEST(EncodeLevels, LevelOneIsEncode) {
  std::vector<Input> inputs = syntheticInputs();
  for (Input& in : corpusInputs()) inputs.push_back(std::move(in));
  for (const Input& in : inputs) {
    SCOPED_TRACE(in.name);
    const Buf plain = quazel::EncodeToVector(in.data);
    EXPECT_TRUE(encodeAt(in.data, 1) == plain);
    EXPECT_TRUE(quazel::EncodeToVector(in.data, {}) == plain) << "the default level";
    Buf dst(static_cast<size_t>(quazel::MaxEncodedLen(static_cast<int64_t>(in.data.size()))));
    const quazel::Bytes viaDst = quazel::Encode(dst, in.data, {.level = 1});
    EXPECT_EQ(viaDst.str(), std::string(plain.begin(), plain.end()));
  }
  const std::string golden = "abcabcabcabcabcabcabcabc and more";
  EXPECT_EQ(quazel::EncodeToString(golden, {.level = 1}), quazel::EncodeToString(golden));
}

// The destination rules of Encode hold at every level: a destination of at
// least the bound is used and nothing is written past the bound; a shorter
// one is not touched at all. Every form gives the same bytes, whatever the
// destination held before.
TEST(EncodeLevels, DestinationsAndFormsAgree) {
  constexpr size_t guard = 64;
  for (const Input& in : syntheticInputs()) {
    if (in.data.size() > 140000) continue;  // the largest add time, not cases
    const auto bound =
        static_cast<size_t>(quazel::MaxEncodedLen(static_cast<int64_t>(in.data.size())));
    for (int level : allLevels) {
      SCOPED_TRACE(in.name + " at level " + std::to_string(level));
      const Buf want = encodeAt(in.data, level);
      for (const uint8_t fill : {uint8_t{0x00}, uint8_t{0xa5}}) {
        Buf buf(bound + guard, fill);
        const quazel::Bytes got = quazel::Encode({buf.data(), bound}, in.data, {.level = level});
        ASSERT_EQ(got.data(), buf.data());
        EXPECT_EQ(got.str(), std::string(want.begin(), want.end()));
        for (size_t k = bound; k < buf.size(); k++) ASSERT_EQ(buf[k], fill) << "at " << k;
      }
      Buf shortDst(bound - 1, 0x5a);
      const quazel::Bytes fresh = quazel::Encode(shortDst, in.data, {.level = level});
      EXPECT_TRUE(fresh.owns_buffer());
      EXPECT_EQ(fresh.str(), std::string(want.begin(), want.end()));
      EXPECT_EQ(shortDst, Buf(bound - 1, 0x5a));
      const std::string asString(in.data.begin(), in.data.end());
      EXPECT_EQ(quazel::EncodeToString(asString, {.level = level}),
                std::string(want.begin(), want.end()));
    }
  }
}

TEST(EncodeLevels, InvalidLevelsAreRejectedBeforeWriting) {
  const Buf src = words(1000, 3);
  for (int level : {0, -1, 10, 100, INT_MIN, INT_MAX}) {
    SCOPED_TRACE(level);
    EXPECT_FALSE(quazel::IsValidEncodeLevel(level));
    Buf dst(2000, 0x77);
    try {
      (void)quazel::Encode(dst, src, {.level = level});
      ADD_FAILURE() << "no exception";
    } catch (const quazel::Exception& e) {
      EXPECT_EQ(e.error(), quazel::ErrInvalidLevel);
      EXPECT_STREQ(e.what(), "quazel: invalid compression level");
    }
    EXPECT_EQ(dst, Buf(2000, 0x77));
    EXPECT_THROW((void)quazel::EncodeToVector(src, {.level = level}), quazel::Exception);
    EXPECT_THROW((void)quazel::EncodeToString("abc", {.level = level}), quazel::Exception);
  }
  for (int level : allLevels) EXPECT_TRUE(quazel::IsValidEncodeLevel(level));
}

// What the levels are for: above level 1 the corpus shrinks, by a tenth at
// least from level 2 on and more towards the top, and every level makes it
// smaller than the level below; copies reach across the 65536-byte pieces
// that bound level 1.
TEST(EncodeLevels, HigherLevelsCompressTheCorpusBetter) {
  const std::vector<Input> corpus = corpusInputs();
  if (corpus.empty()) GTEST_SKIP() << "no corpus under testdata";
  std::vector<size_t> total(std::size(allLevels) + 1, 0);
  for (const Input& in : corpus) {
    for (int level : allLevels)
      total[static_cast<size_t>(level)] += encodeAt(in.data, level).size();
  }
  EXPECT_LT(total[2] * 11, total[1] * 10);
  EXPECT_LT(total[5], total[2]);
  EXPECT_LT(total[8], total[5]);
  EXPECT_LE(total[9], total[8]);
  for (size_t level = 2; level < total.size(); ++level) {
    SCOPED_TRACE(level);
    EXPECT_LT(total[level], total[level - 1]);
  }
}

// The copies of `block` in order: where each starts in the output, its
// length and its offset, the elements of one long copy (same offset, one
// after the other) joined.
struct CopyAt {
  int64_t pos;
  int64_t length;
  int64_t offset;
};
std::vector<CopyAt> copiesOf(const Buf& block) {
  const quazel::PreambleResult pre = quazel::decodedLen(block);
  const auto end = static_cast<int64_t>(block.size());
  std::vector<CopyAt> copies;
  int64_t d = 0;
  for (int64_t s = pre.headerLen; s < end;) {
    const quazel::Element e = quazel::readElementHeader(block.data(), s, end);
    if (!e.literal) {
      if (!copies.empty() && copies.back().pos + copies.back().length == d &&
          copies.back().offset == e.offset) {
        copies.back().length += e.length;
      } else {
        copies.push_back({d, e.length, e.offset});
      }
    }
    d += e.length;
    s = e.next + (e.literal ? e.length : 0);
  }
  return copies;
}

// Two copies in a row whose boundary may lie anywhere in 3 bytes: the
// first, u v (14 bytes, 3 as one tagCopy2), can give v to the second,
// v w (16 + 3 bytes, 3 either way), and become u alone (11 bytes, 2 as a
// tagCopy1). Every level from 3 up writes them as 11 and 19.
TEST(EncodeLevels, AdjacentCopiesSplitWhereTheyCostLeast) {
  const Buf u = randomBytes(11, 101);
  const Buf v = randomBytes(3, 102);
  const Buf w = randomBytes(16, 103);
  Buf src;
  const auto append = [&src](std::initializer_list<const Buf*> parts) {
    for (const Buf* part : parts) src.insert(src.end(), part->begin(), part->end());
  };
  const Buf gap1 = randomBytes(20, 104), gap2 = randomBytes(20, 105), tail = randomBytes(20, 106);
  append({&u, &v, &gap1, &v, &w, &gap2});
  const auto target = static_cast<int64_t>(src.size());
  append({&u, &v, &w, &tail});
  for (int level = 3; level <= quazel::MaxEncodeLevel; ++level) {
    SCOPED_TRACE(level);
    const Buf block = encodeAt(src, level);
    checkBlock("adjacent copies", level, src, block);
    std::vector<std::pair<int64_t, int64_t>> found;
    for (const CopyAt& c : copiesOf(block)) found.emplace_back(c.pos, c.length);
    const std::vector<std::pair<int64_t, int64_t>> want = {{target, 11}, {target + 11, 19}};
    EXPECT_EQ(found, want);
  }
}

TEST(EncodeLevels, CopiesReachAcrossPieces) {
  // 80000 bytes: level 1's first piece holds the first copy and part of the
  // second; the rest of the second copy, in its second piece, has its
  // source in the first piece, out of level 1's reach.
  const Buf half = randomBytes(40000, 9);
  const Buf twice = repeated(half, 2 * half.size());
  EXPECT_GT(encodeAt(twice, 1).size(), half.size() + (twice.size() - 65536));
  for (int level : allLevels) {
    if (level == 1) continue;
    SCOPED_TRACE(level);
    // The second copy is copies of 64 bytes at 3 bytes each.
    EXPECT_LT(encodeAt(twice, level).size(), half.size() + half.size() / 16);
  }
}

TEST(EncodeLevels, OutputIsAPureFunctionOfInputAndLevel) {
  const Buf src = words(150000, 11);
  for (int level : allLevels) {
    SCOPED_TRACE(level);
    const Buf first = encodeAt(src, level);
    // Other work in between must not leave state behind.
    (void)encodeAt(randomBytes(70000, 5), level);
    EXPECT_TRUE(encodeAt(src, level) == first);
  }
}

// A stream at every level: the same bytes for any thread count, decoding
// to the input, smaller at the top level.
TEST(EncodeLevels, StreamWritersAgreeAtEveryLevel) {
  Buf data = words(5 * 65536 + 1234, 21);
  const Buf noise = randomBytes(65536, 22);
  data.insert(data.begin() + 65536, noise.begin(), noise.end());
  std::vector<size_t> sizes;
  for (int level : allLevels) {
    SCOPED_TRACE(level);
    Buf first;
    for (int threads : {1, 2, 4, 0}) {
      quazel::MemoryBuffer sink;
      std::optional<quazel::Writer> w;
      w.emplace(quazel::Writer(&sink, {.concurrency = threads, .level = level}));
      // Writes of uneven sizes, as a caller would make them.
      for (size_t at = 0; at < data.size();) {
        const size_t n = std::min<size_t>(data.size() - at, 10000 + at % 70000);
        ASSERT_FALSE(w->Write({data.data() + at, n}).err);
        at += n;
      }
      ASSERT_FALSE(w->Close());
      const Buf stream(sink.bytes().begin(), sink.bytes().end());
      if (threads == 1) {
        first = stream;
        quazel::SpanSource source{std::span<const uint8_t>(first)};
        quazel::Reader r = quazel::NewReader(&source);
        Buf back;
        ASSERT_FALSE(quazel::ReadAll(r, back));
        EXPECT_TRUE(back == data);
        sizes.push_back(stream.size());
      } else {
        EXPECT_TRUE(stream == first) << threads << " threads";
      }
    }
  }
  ASSERT_EQ(sizes.size(), std::size(allLevels));
  EXPECT_LT(sizes.back(), sizes.front());
}

}  // namespace
