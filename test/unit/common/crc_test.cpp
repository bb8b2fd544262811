// CRC-32C and the masked checksum: the worked values, the portable loop
// agreeing with a bitwise CRC at every alignment, and every implementation
// agreeing with the portable loop over lengths, alignments and split points,
// checksumming alone and copying as it checksums.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <random>
#include <span>
#include <string>
#include <vector>

#include "common/crc32c.h"
#include "test_util.h"
#include "x86/cpu_features.h"

namespace {

using quazel::Crc32cImpl;

using quazel_test::bytesOf;

const Crc32cImpl allImpls[] = {Crc32cImpl::kTable, Crc32cImpl::kSse42, Crc32cImpl::kIsal,
                               Crc32cImpl::kVpclmul};

const char* implName(Crc32cImpl impl) {
  switch (impl) {
    case Crc32cImpl::kTable:
      return "table";
    case Crc32cImpl::kSse42:
      return "sse4.2";
    case Crc32cImpl::kIsal:
      return "isa-l";
    case Crc32cImpl::kVpclmul:
      return "vpclmul";
  }
  return "?";
}

TEST(Crc32c, WorkedValues) {
  const std::string mixed =
      std::string(68, 'B') + "efC" + std::string(20, 'C') + std::string(20, 'B') + "g";
  ASSERT_EQ(mixed.size(), 112u);
  struct Case {
    std::string data;
    uint32_t crc32c;
    uint32_t masked;
  };
  const Case cases[] = {
      {"", 0x00000000, 0xa282ead8},
      {"abcd", 0x92c80a31, 0xb6e61068},
      {std::string(150, 'A'), 0x0043b738, 0x10f2eb5f},
      {mixed, 0x4d2c2473, 0xeb698530},
      // The standard check value of CRC-32C.
      {"123456789", 0xe3069283, quazel::maskChecksum(0xe3069283)},
  };
  for (Crc32cImpl impl : allImpls) {
    if (!quazel::crc32cAvailable(impl)) continue;
    for (const Case& c : cases) {
      EXPECT_EQ(quazel::crc32cUpdate(impl, 0, bytesOf(c.data)), c.crc32c)
          << implName(impl) << " len=" << c.data.size();
    }
  }
  for (const Case& c : cases) {
    EXPECT_EQ(quazel::crc32c(bytesOf(c.data)), c.crc32c) << "len=" << c.data.size();
    EXPECT_EQ(quazel::crc(bytesOf(c.data)), c.masked) << "len=" << c.data.size();
  }
}

TEST(Crc32c, TableIsTheReflectedCastagnoliPolynomial) {
  EXPECT_EQ(quazel::crcTable[0], 0u);
  EXPECT_EQ(quazel::crcTable[128], 0x82f63b78u);  // 0x80 shifts out after one step
  EXPECT_EQ(quazel::crcTable[1], 0xf26b8303u);
  EXPECT_EQ(quazel::crcTable[255], 0xad7d5351u);
}

// CRC-32C one bit at a time, straight from the polynomial: no table, so it
// shares nothing with the library's loops. `c` is the standard CRC of the
// bytes before `b`.
uint32_t bitwiseCrc32c(uint32_t c, std::span<const uint8_t> b) {
  c = ~c;
  for (const uint8_t byte : b) {
    c ^= byte;
    for (int k = 0; k < 8; k++) c = (c & 1) ? (c >> 1) ^ 0x82f63b78u : c >> 1;
  }
  return ~c;
}

// The portable loop takes bytes one at a time up to an 8-byte boundary,
// then 8 at a time, then the rest one at a time: every length up to 300 at
// every alignment puts each of those parts (and their absence) at every
// size, from a fresh start and continuing from an earlier CRC.
TEST(Crc32c, PortableLoopAgreesWithBitwiseAtEveryAlignment) {
  std::mt19937 rng(2);
  std::uniform_int_distribution<int> byte(0, 255);
  alignas(8) std::array<uint8_t, 8 + 4096> data{};
  for (uint8_t& b : data) b = static_cast<uint8_t>(byte(rng));

  std::vector<size_t> lengths;
  for (size_t n = 0; n <= 300; n++) lengths.push_back(n);
  lengths.push_back(4096);
  for (size_t offset = 0; offset < 8; offset++) {
    for (size_t n : lengths) {
      const std::span<const uint8_t> b(data.data() + offset, n);
      ASSERT_EQ(quazel::crc32cUpdate(Crc32cImpl::kTable, 0, b), bitwiseCrc32c(0, b))
          << "offset=" << offset << " n=" << n;
      const uint32_t earlier = 0x9a3c5e71u ^ static_cast<uint32_t>(n);
      ASSERT_EQ(quazel::crc32cUpdate(Crc32cImpl::kTable, earlier, b), bitwiseCrc32c(earlier, b))
          << "offset=" << offset << " n=" << n << " continued";
    }
  }
}

TEST(Crc32c, EveryImplementationAgreesWithTheTable) {
  std::mt19937 rng(1);
  std::uniform_int_distribution<int> byte(0, 255);
  std::vector<uint8_t> data((1 << 20) + 64);
  for (uint8_t& b : data) b = static_cast<uint8_t>(byte(rng));

  std::vector<size_t> lengths;
  for (size_t n = 0; n <= 300; n++) lengths.push_back(n);
  std::uniform_int_distribution<size_t> anyLen(0, 70000);
  for (int k = 0; k < 200; k++) lengths.push_back(anyLen(rng));
  lengths.push_back(1 << 20);

  int checked = 0;
  for (Crc32cImpl impl : allImpls) {
    if (!quazel::crc32cAvailable(impl)) continue;
    checked++;
    for (size_t n : lengths) {
      const size_t offset = n % 61;  // every alignment, with a spread of lengths
      const std::span<const uint8_t> b(data.data() + offset, n);
      const uint32_t want = quazel::crc32cUpdate(Crc32cImpl::kTable, 0, b);
      ASSERT_EQ(quazel::crc32cUpdate(impl, 0, b), want) << implName(impl) << " n=" << n;
      // Continuing from a split point gives the CRC of the whole.
      const size_t split = n == 0 ? 0 : rng() % (n + 1);
      const uint32_t head = quazel::crc32cUpdate(impl, 0, b.first(split));
      ASSERT_EQ(quazel::crc32cUpdate(impl, head, b.subspan(split)), want)
          << implName(impl) << " n=" << n << " split=" << split;
    }
  }
  EXPECT_GE(checked, 1);
}

// Copying while summing gives the same CRC as summing alone, from any
// starting CRC, and writes exactly the source's bytes to the destination:
// over lengths that cross every lane length of the interleaved loops, with
// source and destination at unrelated alignments and guard bytes around
// the destination.
TEST(Crc32c, CopyingAgreesWithTheTable) {
  std::mt19937 rng(2);
  std::vector<uint8_t> data(70000 + 64);
  for (uint8_t& b : data) b = static_cast<uint8_t>(rng());

  std::vector<size_t> lengths;
  for (size_t n = 0; n <= 800; n++) lengths.push_back(n);
  for (size_t n :
       {size_t{3 * 256 - 1}, size_t{3 * 4096 - 8}, size_t{3 * 4096}, size_t{3 * 4096 + 3 * 256 + 7},
        size_t{1023}, size_t{1024}, size_t{1025}, size_t{65536}, size_t{70000}}) {
    lengths.push_back(n);
  }
  std::uniform_int_distribution<size_t> anyLen(0, 70000);
  for (int k = 0; k < 200; k++) lengths.push_back(anyLen(rng));

  constexpr uint8_t guard = 0xa5;
  std::vector<uint8_t> out(70000 + 128);
  for (Crc32cImpl impl : allImpls) {
    if (!quazel::crc32cAvailable(impl)) continue;
    for (size_t n : lengths) {
      const size_t from = n % 13;
      const size_t to = 32 + n % 7;
      const std::span<const uint8_t> src(data.data() + from, n);
      const uint32_t earlier = static_cast<uint32_t>(rng());
      std::fill(out.begin(), out.end(), guard);
      ASSERT_EQ(quazel::crc32cCopy(impl, earlier, out.data() + to, src),
                quazel::crc32cUpdate(Crc32cImpl::kTable, earlier, src))
          << implName(impl) << " n=" << n;
      ASSERT_TRUE(std::equal(src.begin(), src.end(), out.begin() + static_cast<ptrdiff_t>(to)))
          << implName(impl) << " n=" << n;
      ASSERT_EQ(
          std::count(out.begin(), out.end(), guard) - std::count(src.begin(), src.end(), guard),
          static_cast<ptrdiff_t>(out.size() - n))
          << implName(impl) << " wrote outside the copy, n=" << n;
    }
  }
  EXPECT_TRUE(quazel::crc32cAvailable(quazel::crc32cCopyBest()));
  if (quazel::cpuFeatureDisabled("all")) {
    EXPECT_EQ(quazel::crc32cCopyBest(), Crc32cImpl::kTable);
  }
}

TEST(Crc32c, BestIsAvailableAndHardwareOnX86) {
  EXPECT_TRUE(quazel::crc32cAvailable(quazel::crc32cBest()));
  // The hardware path wins whenever one is offered; QUAZEL_DISABLE_CPU=all
  // must leave only the table.
  const bool hardware =
      quazel::crc32cAvailable(Crc32cImpl::kSse42) || quazel::crc32cAvailable(Crc32cImpl::kIsal);
  EXPECT_EQ(quazel::crc32cBest() != Crc32cImpl::kTable, hardware);
  if (quazel::cpuFeatureDisabled("all")) {
    EXPECT_EQ(quazel::crc32cBest(), Crc32cImpl::kTable);
  }
}

}  // namespace
