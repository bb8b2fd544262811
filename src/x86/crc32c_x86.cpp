// CRC-32C with the SSE4.2 instruction, compiled for SSE4.2 by a target
// attribute so that the rest of the build keeps the baseline instruction
// set, and through ISA-L.
#include "x86/crc32c_x86.h"

#include <array>
#include <cstddef>
#include <cstring>

#if defined(__x86_64__)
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
  uint32_t power = 1u << 31;  // x^0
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
__attribute__((target("sse4.2"))) inline uint32_t copyThreeLanes(
    uint32_t c, uint8_t* dst, const uint8_t* p, size_t lane, const ShiftTable& t) noexcept {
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
