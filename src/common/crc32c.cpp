// CRC-32C: a portable table-driven loop and two hardware paths, chosen once
// at run time.
#include "common/crc32c.h"

#include "x86/cpu_features.h"

#include <cstddef>
#include <cstring>

#if defined(__x86_64__)
#include <nmmintrin.h>
#endif

#ifdef QUAZEL_HAVE_ISAL
#include <isa-l/crc.h>
#endif

namespace quazel {

namespace {

constexpr uint32_t castagnoliReflected = 0x82f63b78;

constexpr std::array<uint32_t, 256> makeCrcTable() {
  std::array<uint32_t, 256> table{};
  for (uint32_t i = 0; i < 256; i++) {
    uint32_t c = i;
    for (int k = 0; k < 8; k++) {
      c = (c & 1) ? (c >> 1) ^ castagnoliReflected : c >> 1;
    }
    table[i] = c;
  }
  return table;
}

// The loops below work on the inverted register; callers invert on the way
// in and out.
uint32_t updateTable(uint32_t c, std::span<const uint8_t> b) noexcept {
  for (const uint8_t byte : b) {
    c = crcTable[(c ^ byte) & 0xff] ^ (c >> 8);
  }
  return c;
}

#if defined(__x86_64__)
__attribute__((target("sse4.2"))) uint32_t updateSse42(uint32_t c,
                                                       std::span<const uint8_t> b) noexcept {
  const uint8_t* p = b.data();
  size_t n = b.size();
  uint64_t c64 = c;
  for (; n >= 8; p += 8, n -= 8) {
    uint64_t word;
    std::memcpy(&word, p, sizeof word);
    c64 = _mm_crc32_u64(c64, word);
  }
  c = static_cast<uint32_t>(c64);
  for (; n > 0; p++, n--) {
    c = _mm_crc32_u8(c, *p);
  }
  return c;
}
#endif

#ifdef QUAZEL_HAVE_ISAL
// crc32_iscsi neither inverts on entry nor on exit, and takes an int length.
uint32_t updateIsal(uint32_t c, std::span<const uint8_t> b) noexcept {
  constexpr size_t maxPiece = size_t{1} << 30;
  // The function only reads its buffer; the missing const is an old API.
  auto* p = const_cast<unsigned char*>(b.data());
  size_t n = b.size();
  while (n > 0) {
    const size_t piece = n < maxPiece ? n : maxPiece;
    c = crc32_iscsi(p, static_cast<int>(piece), c);
    p += piece;
    n -= piece;
  }
  return c;
}
#endif

}  // namespace

constinit const std::array<uint32_t, 256> crcTable = makeCrcTable();

bool crc32cAvailable(Crc32cImpl impl) noexcept {
  switch (impl) {
    case Crc32cImpl::kTable:
      return true;
    case Crc32cImpl::kSse42:
      return cpuHasSse42();
    case Crc32cImpl::kIsal:
#ifdef QUAZEL_HAVE_ISAL
      return !cpuFeatureDisabled("isal");
#else
      return false;
#endif
  }
  return false;
}

Crc32cImpl crc32cBest() noexcept {
  static const Crc32cImpl best = [] {
    if (crc32cAvailable(Crc32cImpl::kIsal)) return Crc32cImpl::kIsal;
    if (crc32cAvailable(Crc32cImpl::kSse42)) return Crc32cImpl::kSse42;
    return Crc32cImpl::kTable;
  }();
  return best;
}

uint32_t crc32cUpdate(Crc32cImpl impl, uint32_t crc, std::span<const uint8_t> b) noexcept {
  uint32_t c = ~crc;
  switch (impl) {
#ifdef QUAZEL_HAVE_ISAL
    case Crc32cImpl::kIsal:
      c = updateIsal(c, b);
      break;
#endif
#if defined(__x86_64__)
    case Crc32cImpl::kSse42:
      c = updateSse42(c, b);
      break;
#endif
    default:
      c = updateTable(c, b);
      break;
  }
  return ~c;
}

uint32_t crc32c(std::span<const uint8_t> b) noexcept { return crc32cUpdate(crc32cBest(), 0, b); }

}  // namespace quazel
