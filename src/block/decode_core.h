// The decoder core's variants and how one is chosen.
//
// Every variant decodes with the same careful step, which checks every rule
// and so decides every error; they differ only in the fast loop that takes
// the common elements while both buffers have a generous margin left. All
// variants give the same result code and the same output for every input.
#ifndef QUAZEL_SRC_BLOCK_DECODE_CORE_H_
#define QUAZEL_SRC_BLOCK_DECODE_CORE_H_

#include <cstdint>
#include <span>

#include "quazel/errors.h"

namespace quazel {

enum class DecodeCore {
  kPortable,  // 16-byte moves, plain C++ (SSE2 on x86-64)
  kAvx2,      // 32-byte moves, x86-64 with AVX2
};

// Every variant, in the order of preference from last to first.
inline constexpr DecodeCore allDecodeCores[] = {DecodeCore::kPortable, DecodeCore::kAvx2};

// A short name for reports: "portable", "avx2".
[[nodiscard]] const char* decodeCoreName(DecodeCore core) noexcept;

// Whether `core` can run in this build on this CPU, taking the
// QUAZEL_DISABLE_CPU switch into account. kPortable always can.
[[nodiscard]] bool decodeCoreAvailable(DecodeCore core) noexcept;

// The fastest variant available, chosen once; `decode` uses it.
[[nodiscard]] DecodeCore decodeCoreBest() noexcept;

// The decoder core with the given variant, which must be available; the
// contract is that of `decode` (block_internal.h).
[[nodiscard]] ErrorCode decodeWith(DecodeCore core, std::span<uint8_t> dst,
                                   std::span<const uint8_t> src) noexcept;

// Where decoding stands: the output and input positions.
struct DecodeCursor {
  int64_t d;
  int64_t s;
};

// A fast loop: decodes elements from the cursor on while the margins hold
// and stops at the first element it does not take whole, leaving the
// cursor on that element's tag. It takes only elements that are valid
// where they stand, and writes no further than 64 bytes past the output
// position and reads no further than 65 bytes past the input position.
using DecodeFastLoop = void (*)(uint8_t* out, int64_t dEnd, const uint8_t* in, int64_t sEnd,
                                DecodeCursor& c) noexcept;

void decodeFastPortable(uint8_t* out, int64_t dEnd, const uint8_t* in, int64_t sEnd,
                        DecodeCursor& c) noexcept;
#if defined(__x86_64__)
// Needs AVX2; defined in x86/decode_avx2.cpp.
void decodeFastAvx2(uint8_t* out, int64_t dEnd, const uint8_t* in, int64_t sEnd,
                    DecodeCursor& c) noexcept;
#endif

}  // namespace quazel

#endif  // QUAZEL_SRC_BLOCK_DECODE_CORE_H_
