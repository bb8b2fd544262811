// CRC-32C with the SSE4.2 instruction, compiled for SSE4.2 by a target
// attribute so that the rest of the build keeps the baseline instruction
// set, and through ISA-L.
#include "x86/crc32c_x86.h"

#include <array>
#include <cstddef>
#include <cstring>

#if defined(__x86_64__)
#include <immintrin.h>
#include <nmmintrin.h>
#endif

#ifdef QUAZEL_HAVE_ISAL
#include <isa-l/crc.h>
#endif

namespace quazel {

#if defined(__x86_64__)
namespace {

constexpr uint32_t castagnoliReflected = 0x82f63b78;

// a times b modulo the polynomial, both in the reflected order the CRC
// register uses (the top bit is x^0).
constexpr uint32_t mulModP(uint32_t a, uint32_t b) noexcept {
  uint32_t product = 0;
  for (uint32_t m = 1u << 31; m != 0; m >>= 1) {
    if ((a & m) != 0) product ^= b;
    b = (b & 1) != 0 ? (b >> 1) ^ castagnoliReflected : b >> 1;
  }
  return product;
}

// x^(8 n) modulo the polynomial: what the register is multiplied by when
// n zero bytes go through it.
constexpr uint32_t zeroBytesFactor(size_t n) noexcept {
  uint32_t power = 1u << 31;   // x^0
  uint32_t square = 1u << 23;  // x^8
  for (; n != 0; n >>= 1) {
    if ((n & 1) != 0) power = mulModP(power, square);
    square = mulModP(square, square);
  }
  return power;
}

// Moving a register past n zero bytes, one table per byte of the register:
// the move is linear, so the four bytes' moves are XORed together.
using ShiftTable = std::array<std::array<uint32_t, 256>, 4>;

constexpr ShiftTable makeShiftTable(size_t n) noexcept {
  const uint32_t factor = zeroBytesFactor(n);
  ShiftTable t{};
  for (uint32_t k = 0; k < 4; k++) {
    for (uint32_t i = 0; i < 256; i++) t[k][i] = mulModP(factor, i << (8 * k));
  }
  return t;
}

inline uint32_t shift(const ShiftTable& t, uint32_t c) noexcept {
  return t[0][c & 0xff] ^ t[1][(c >> 8) & 0xff] ^ t[2][(c >> 16) & 0xff] ^ t[3][c >> 24];
}

// The lane lengths, long ones first; an input shorter than three of the
// shortest goes through one chain.
constexpr size_t longLane = 4096;
constexpr size_t shortLane = 256;
constexpr ShiftTable longShift = makeShiftTable(longLane);
constexpr ShiftTable shortShift = makeShiftTable(shortLane);

// Sums and copies 3 * lane bytes as three lanes of `lane` bytes, then joins
// the lanes: the register of the first moved past the second and XORed
// with the second's (started from 0), and that moved past the third.
__attribute__((target("sse4.2"))) inline uint32_t copyThreeLanes(uint32_t c, uint8_t* dst,
                                                                 const uint8_t* p, size_t lane,
                                                                 const ShiftTable& t) noexcept {
  uint64_t c0 = c;
  uint64_t c1 = 0;
  uint64_t c2 = 0;
  for (size_t i = 0; i < lane; i += 8) {
    uint64_t w0;
    uint64_t w1;
    uint64_t w2;
    std::memcpy(&w0, p + i, 8);
    std::memcpy(&w1, p + lane + i, 8);
    std::memcpy(&w2, p + 2 * lane + i, 8);
    c0 = _mm_crc32_u64(c0, w0);
    c1 = _mm_crc32_u64(c1, w1);
    c2 = _mm_crc32_u64(c2, w2);
    std::memcpy(dst + i, &w0, 8);
    std::memcpy(dst + lane + i, &w1, 8);
    std::memcpy(dst + 2 * lane + i, &w2, 8);
  }
  const uint32_t joined = shift(t, static_cast<uint32_t>(c0)) ^ static_cast<uint32_t>(c1);
  return shift(t, joined) ^ static_cast<uint32_t>(c2);
}

}  // namespace

__attribute__((target("sse4.2"))) uint32_t crc32cCopySse42(uint32_t c, uint8_t* dst,
                                                           std::span<const uint8_t> src) noexcept {
  const uint8_t* p = src.data();
  size_t n = src.size();
  for (; n >= 3 * longLane; p += 3 * longLane, dst += 3 * longLane, n -= 3 * longLane) {
    c = copyThreeLanes(c, dst, p, longLane, longShift);
  }
  for (; n >= 3 * shortLane; p += 3 * shortLane, dst += 3 * shortLane, n -= 3 * shortLane) {
    c = copyThreeLanes(c, dst, p, shortLane, shortShift);
  }
  uint64_t c64 = c;
  for (; n >= 8; p += 8, dst += 8, n -= 8) {
    uint64_t word;
    std::memcpy(&word, p, sizeof word);
    c64 = _mm_crc32_u64(c64, word);
    std::memcpy(dst, &word, sizeof word);
  }
  c = static_cast<uint32_t>(c64);
  for (; n > 0; p++, dst++, n--) {
    c = _mm_crc32_u8(c, *p);
    *dst = *p;
  }
  return c;
}

namespace {

// x^n modulo the polynomial, in the register's reflected order.
constexpr uint32_t xPow(size_t n) noexcept {
  uint32_t power = 1u << 31;
  uint32_t square = 1u << 30;  // x^1
  for (; n != 0; n >>= 1) {
    if ((n & 1) != 0) power = mulModP(power, square);
    square = mulModP(square, square);
  }
  return power;
}

// The two constants that fold a 16-byte lane forward by `bits`: its first
// eight bytes are multiplied by x^(bits+32), its last eight by x^(bits-32),
// each shifted left by one for the carry-less product of reflected values.
struct FoldConstants {
  long long first;
  long long last;
};

constexpr FoldConstants foldConstants(size_t bits) noexcept {
  return {static_cast<long long>(uint64_t{xPow(bits + 32)} << 1),
          static_cast<long long>(uint64_t{xPow(bits - 32)} << 1)};
}

constexpr FoldConstants foldBy2048 = foldConstants(2048);
constexpr FoldConstants foldBy512 = foldConstants(512);

inline __attribute__((target("avx512f"))) __m512i broadcast(FoldConstants k) noexcept {
  return _mm512_set_epi64(k.last, k.first, k.last, k.first, k.last, k.first, k.last, k.first);
}

// One fold: each lane of acc carried 2048 or 512 bits on (by k) onto next.
inline __attribute__((target("avx512f,vpclmulqdq"))) __m512i fold(__m512i acc, __m512i k,
                                                                  __m512i next) noexcept {
  const __m512i a = _mm512_clmulepi64_epi128(acc, k, 0x00);
  const __m512i b = _mm512_clmulepi64_epi128(acc, k, 0x11);
  return _mm512_ternarylogic_epi64(a, b, next, 0x96);
}

// The 64 bytes at p + at, stored at dst + at too with kCopy.
template <bool kCopy>
inline __attribute__((target("avx512f"))) __m512i load(const uint8_t* p, uint8_t* dst,
                                                       size_t at) noexcept {
  const __m512i z = _mm512_loadu_si512(p + at);
  if constexpr (kCopy) _mm512_storeu_si512(dst + at, z);
  return z;
}

// The folding loop. Four registers of four 16-byte lanes each hold the
// first 256 bytes, the CRC register XORed into the first four (which gives
// the same CRC as starting from it); each step multiplies every lane by
// x^2048 (the distance to the lane 256 bytes on), reduced to 128 bits by
// the two carry-less products, and XORs in the next 256 bytes. Reducing
// modulo the polynomial leaves the CRC unchanged, so at the end the four
// registers are folded into the last (x^512 apart) and its 64 bytes are the
// message left to sum, with crc32 from 0, before the tail. With kCopy every
// 64 bytes loaded are stored at dst too.
template <bool kCopy>
__attribute__((target("avx512f,vpclmulqdq,sse4.2"))) uint32_t foldLoop(
    uint32_t c, uint8_t* dst, std::span<const uint8_t> src) noexcept {
  const uint8_t* p = src.data();
  size_t n = src.size();
  if (n >= 512) {
    __m512i z0 = load<kCopy>(p, dst, 0);
    __m512i z1 = load<kCopy>(p, dst, 64);
    __m512i z2 = load<kCopy>(p, dst, 128);
    __m512i z3 = load<kCopy>(p, dst, 192);
    z0 = _mm512_xor_si512(z0, _mm512_zextsi128_si512(_mm_cvtsi32_si128(static_cast<int>(c))));
    const __m512i k4 = broadcast(foldBy2048);
    for (;;) {
      p += 256;
      if constexpr (kCopy) dst += 256;
      n -= 256;
      if (n < 256) break;
      z0 = fold(z0, k4, load<kCopy>(p, dst, 0));
      z1 = fold(z1, k4, load<kCopy>(p, dst, 64));
      z2 = fold(z2, k4, load<kCopy>(p, dst, 128));
      z3 = fold(z3, k4, load<kCopy>(p, dst, 192));
    }
    const __m512i k1 = broadcast(foldBy512);
    z1 = fold(z0, k1, z1);
    z2 = fold(z1, k1, z2);
    z3 = fold(z2, k1, z3);
    alignas(64) uint8_t rest[64];
    _mm512_store_si512(rest, z3);
    uint64_t c64 = 0;
    for (size_t i = 0; i < sizeof rest; i += 8) {
      uint64_t w;
      std::memcpy(&w, rest + i, 8);
      c64 = _mm_crc32_u64(c64, w);
    }
    c = static_cast<uint32_t>(c64);
  }
  if constexpr (kCopy) {
    return crc32cCopySse42(c, dst, {p, n});
  } else {
    return crc32cUpdateSse42(c, {p, n});
  }
}

}  // namespace

uint32_t crc32cUpdateVpclmul(uint32_t c, std::span<const uint8_t> b) noexcept {
  return foldLoop<false>(c, nullptr, b);
}

uint32_t crc32cCopyVpclmul(uint32_t c, uint8_t* dst, std::span<const uint8_t> src) noexcept {
  return foldLoop<true>(c, dst, src);
}

__attribute__((target("sse4.2"))) uint32_t crc32cUpdateSse42(uint32_t c,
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
uint32_t crc32cUpdateIsal(uint32_t c, std::span<const uint8_t> b) noexcept {
  // crc32_iscsi takes an int length: feed it pieces of at most 1 GiB.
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

}  // namespace quazel
