// The x86-64 ways of computing CRC-32C: the SSE4.2 crc32 instruction, a
// carry-less multiply folding loop and Intel ISA-L's folding loop. Both work on the inverted
// register, as the portable loop in common/crc32c.cpp does; the dispatcher there inverts on the way
// in and out and calls them only where they are available.
#ifndef QUAZEL_SRC_X86_CRC32C_X86_H_
#define QUAZEL_SRC_X86_CRC32C_X86_H_

#include <cstdint>
#include <span>

namespace quazel {

#if defined(__x86_64__)
// Eight bytes per crc32 instruction, then the tail a byte at a time.
// Needs a CPU with SSE4.2.
[[nodiscard]] uint32_t crc32cUpdateSse42(uint32_t c, std::span<const uint8_t> b) noexcept;

// The same, storing each word at dst as it goes. Long inputs are summed as
// three interleaved lanes, so that three crc32 chains overlap.
[[nodiscard]] uint32_t crc32cCopySse42(uint32_t c, uint8_t* dst,
                                       std::span<const uint8_t> src) noexcept;

// Folding 256 bytes per step with the 512-bit carry-less multiply, then the
// crc32 instruction for the rest. Needs AVX-512F, VPCLMULQDQ and SSE4.2.
[[nodiscard]] uint32_t crc32cUpdateVpclmul(uint32_t c, std::span<const uint8_t> b) noexcept;
// The same, storing every byte at dst as it is loaded.
[[nodiscard]] uint32_t crc32cCopyVpclmul(uint32_t c, uint8_t* dst,
                                         std::span<const uint8_t> src) noexcept;
#endif

#ifdef QUAZEL_HAVE_ISAL
// ISA-L's crc32_iscsi, which neither inverts on entry nor on exit.
[[nodiscard]] uint32_t crc32cUpdateIsal(uint32_t c, std::span<const uint8_t> b) noexcept;
#endif

}  // namespace quazel

#endif  // QUAZEL_SRC_X86_CRC32C_X86_H_
