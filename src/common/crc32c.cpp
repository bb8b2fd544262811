// CRC-32C: a portable slicing-by-8 loop and the x86-64 paths
// (x86/crc32c_x86.cpp), chosen once at run time.
#include "common/crc32c.h"

#include <bit>
#include <cstddef>
#include <cstring>

#include "x86/cpu_features.h"
#include "x86/crc32c_x86.h"

namespace quazel {

namespace {

constexpr uint32_t castagnoliReflected = 0x82f63b78;

using Table = std::array<uint32_t, 256>;

// slice[0] is the byte-at-a-time table: the CRC register after shifting the
// byte i through it. slice[k][i] is the same for byte i followed by k zero
// bytes, so the eight bytes of a word can be looked up independently and
// the results combined with XOR.
constexpr std::array<Table, 8> makeSliceTables() {
  std::array<Table, 8> slice{};
  for (uint32_t i = 0; i < 256; i++) {
    uint32_t c = i;
    for (int k = 0; k < 8; k++) {
      c = (c & 1) ? (c >> 1) ^ castagnoliReflected : c >> 1;
    }
    slice[0][i] = c;
  }
  for (size_t k = 1; k < 8; k++) {
    for (size_t i = 0; i < 256; i++) {
      const uint32_t prev = slice[k - 1][i];
      slice[k][i] = (prev >> 8) ^ slice[0][prev & 0xff];
    }
  }
  return slice;
}

constexpr std::array<Table, 8> slice = makeSliceTables();

// The eight bytes at p as a little-endian number. On a little-endian host
// that is one (possibly unaligned) load.
inline uint64_t loadLe64(const uint8_t* p) noexcept {
  if constexpr (std::endian::native == std::endian::little) {
    uint64_t v;
    std::memcpy(&v, p, sizeof v);
    return v;
  } else {
    uint64_t v = 0;
    for (int k = 7; k >= 0; k--) v = (v << 8) | static_cast<uint64_t>(p[k]);
    return v;
  }
}

inline uint32_t updateByte(uint32_t c, uint8_t byte) noexcept {
  return slice[0][(c ^ byte) & 0xff] ^ (c >> 8);
}

// The loops below work on the inverted register; callers invert on the way
// in and out. Bytes one at a time up to an 8-byte boundary of the input,
// then 8 at a time (the register XORed into the low 4 bytes of the word,
// each byte looked up in the table for the number of bytes that follow it
// in the word), then the rest one at a time. With a destination, every byte
// and word read is also stored there.
template <bool kCopy>
uint32_t updateTableLoop(uint32_t c, uint8_t* dst, std::span<const uint8_t> b) noexcept {
  const uint8_t* p = b.data();
  size_t n = b.size();
  const auto byteAt = [&] {
    if constexpr (kCopy) *dst++ = *p;
    c = updateByte(c, *p++);
    n--;
  };
  while (n > 0 && (reinterpret_cast<uintptr_t>(p) & 7) != 0) byteAt();
  for (; n >= 8; p += 8, n -= 8) {
    if constexpr (kCopy) {
      std::memcpy(dst, p, 8);
      dst += 8;
    }
    const uint64_t w = loadLe64(p) ^ c;
    c = slice[7][w & 0xff] ^ slice[6][(w >> 8) & 0xff] ^ slice[5][(w >> 16) & 0xff] ^
        slice[4][(w >> 24) & 0xff] ^ slice[3][(w >> 32) & 0xff] ^ slice[2][(w >> 40) & 0xff] ^
        slice[1][(w >> 48) & 0xff] ^ slice[0][w >> 56];
  }
  while (n > 0) byteAt();
  return c;
}

uint32_t updateTable(uint32_t c, std::span<const uint8_t> b) noexcept {
  return updateTableLoop<false>(c, nullptr, b);
}

}  // namespace

constinit const std::array<uint32_t, 256> crcTable = slice[0];

bool crc32cAvailable(Crc32cImpl impl) noexcept {
  switch (impl) {
    case Crc32cImpl::kTable:
      return true;
    case Crc32cImpl::kSse42:
      return cpuHasSse42();
    case Crc32cImpl::kVpclmul:
      return cpuHasSse42() && cpuHasAvx512Clmul();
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
    case Crc32cImpl::kVpclmul:
      c = crc32cUpdateVpclmul(c, b);
      break;
#endif
    default:
      c = updateTable(c, b);
      break;
  }
  return ~c;
}

uint32_t crc32cCopy(Crc32cImpl impl, uint32_t crc, uint8_t* dst,
                    std::span<const uint8_t> src) noexcept {
  switch (impl) {
#if defined(__x86_64__)
    case Crc32cImpl::kSse42:
      return ~crc32cCopySse42(~crc, dst, src);
    case Crc32cImpl::kVpclmul:
      return ~crc32cCopyVpclmul(~crc, dst, src);
#endif
    case Crc32cImpl::kTable:
      return ~updateTableLoop<true>(~crc, dst, src);
    default:
      if (!src.empty()) std::memcpy(dst, src.data(), src.size());
      return crc32cUpdate(impl, crc, src);
  }
}

Crc32cImpl crc32cCopyBest() noexcept {
  // Measured with bench/quazel_crc's copy rows on 64 KiB: the folding
  // loop that stores what it loads, then memcpy and ISA-L, then the three
  // crc32 lanes that store (faster than memcpy and one crc32 chain).
  static const Crc32cImpl best = [] {
    if (crc32cAvailable(Crc32cImpl::kVpclmul)) return Crc32cImpl::kVpclmul;
    if (crc32cAvailable(Crc32cImpl::kIsal)) return Crc32cImpl::kIsal;
    if (crc32cAvailable(Crc32cImpl::kSse42)) return Crc32cImpl::kSse42;
    return Crc32cImpl::kTable;
  }();
  return best;
}

uint32_t crc32c(std::span<const uint8_t> b) noexcept { return crc32cUpdate(crc32cBest(), 0, b); }

}  // namespace quazel
