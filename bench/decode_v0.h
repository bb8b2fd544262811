// The earlier decoder core, for the benchmark's baseline entry only.
#ifndef QUAZEL_BENCH_DECODE_V0_H_
#define QUAZEL_BENCH_DECODE_V0_H_

#include <cstdint>
#include <span>

namespace quazel_v0 {

// The same contract as the library's decoder core: `dst` is exactly the
// decoded length long, `src` the block without its preamble; returns the
// core's result code.
int decodeV0(std::span<uint8_t> dst, std::span<const uint8_t> src) noexcept;

}  // namespace quazel_v0

#endif  // QUAZEL_BENCH_DECODE_V0_H_
