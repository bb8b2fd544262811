// CRC-32C (Castagnoli) and the stream format's masked checksum.
#ifndef QUAZEL_SRC_COMMON_CRC32C_H_
#define QUAZEL_SRC_COMMON_CRC32C_H_

#include <array>
#include <cstdint>
#include <span>

namespace quazel {

// The byte-at-a-time lookup table of the reflected polynomial 0x82f63b78.
// It is a compile-time constant, so it is ready before any static
// initialiser of any translation unit runs and is only ever read.
extern const std::array<uint32_t, 256> crcTable;

// The ways of computing CRC-32C. Every one gives the same values; the
// hardware ones exist only where the build and the CPU support them.
enum class Crc32cImpl {
  kTable,    // portable: slicing by 8, eight table lookups per 8 bytes
  kSse42,    // the SSE4.2 crc32 instruction, 8 bytes at a time
  kIsal,     // Intel ISA-L's crc32_iscsi (folding over several lanes)
  kVpclmul,  // folding 256 bytes a step with the AVX-512 carry-less multiply
};

// Whether `impl` can run in this build on this CPU. kTable always can.
[[nodiscard]] bool crc32cAvailable(Crc32cImpl impl) noexcept;

// The fastest implementation available, chosen once.
[[nodiscard]] Crc32cImpl crc32cBest() noexcept;

// Continues a standard CRC-32C over `b`: `crc` is the CRC-32C of the bytes
// before `b` (0 for none) and the result is the CRC-32C of both together.
// The pre- and post-inversion are done here, so
// crc32cUpdate(impl, crc32cUpdate(impl, 0, a), b) == crc32cUpdate(impl, 0, ab).
// `impl` must be available.
[[nodiscard]] uint32_t crc32cUpdate(Crc32cImpl impl, uint32_t crc,
                                    std::span<const uint8_t> b) noexcept;

// Copies `src` to `dst` (src.size() bytes; the two must not overlap) and
// returns what crc32cUpdate(impl, crc, src) returns. kTable, kSse42 and
// kVpclmul store each word as they load it to checksum it, in one pass over
// the bytes; kIsal copies first and then checksums the copy. `impl` must be
// available.
[[nodiscard]] uint32_t crc32cCopy(Crc32cImpl impl, uint32_t crc, uint8_t* dst,
                                  std::span<const uint8_t> src) noexcept;

// The fastest way of copying and checksumming together on this CPU, chosen
// once (it need not be crc32cBest()).
[[nodiscard]] Crc32cImpl crc32cCopyBest() noexcept;

// The standard CRC-32C of `b`, with the fastest implementation.
[[nodiscard]] uint32_t crc32c(std::span<const uint8_t> b) noexcept;

// Masks a CRC-32C the way chunks store it: rotated right by 15 bits, plus
// 0xa282ead8. Checksumming data that holds its own checksums then does not
// give degenerate values.
[[nodiscard]] constexpr uint32_t maskChecksum(uint32_t c) noexcept {
  return ((c >> 15) | (c << 17)) + 0xa282ead8u;
}

// The masked CRC-32C of `b`, as stored in a data chunk.
[[nodiscard]] inline uint32_t crc(std::span<const uint8_t> b) noexcept {
  return maskChecksum(crc32c(b));
}

}  // namespace quazel

#endif  // QUAZEL_SRC_COMMON_CRC32C_H_
