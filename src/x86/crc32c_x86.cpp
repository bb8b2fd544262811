// CRC-32C with the SSE4.2 instruction, compiled for SSE4.2 by a target
// attribute so that the rest of the build keeps the baseline instruction
// set, and through ISA-L.
#include "x86/crc32c_x86.h"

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
