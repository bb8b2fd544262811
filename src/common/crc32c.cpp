// CRC-32C: a portable table-driven loop and the x86-64 paths
// (x86/crc32c_x86.cpp), chosen once at run time.
#include "common/crc32c.h"

#include <cstddef>

#include "x86/cpu_features.h"
#include "x86/crc32c_x86.h"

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
      c = crc32cUpdateIsal(c, b);
      break;
#endif
#if defined(__x86_64__)
    case Crc32cImpl::kSse42:
      c = crc32cUpdateSse42(c, b);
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
