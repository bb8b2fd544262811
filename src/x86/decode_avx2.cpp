// The decoder's fast loop with 32-byte moves, for CPUs with AVX2. Only this
// function is built for AVX2 (by its target attribute, not by a flag for
// the whole file), so nothing here can be reached on a CPU without it
// unless the dispatcher in decode_core.cpp chose it.
#include "block/decode_core.h"
#include "block/decode_fast.h"

namespace quazel {

#if defined(__x86_64__)
__attribute__((target("avx2"))) void decodeFastAvx2(uint8_t* out, int64_t dEnd, const uint8_t* in,
                                                    int64_t sEnd, DecodeCursor& c) noexcept {
  fast::loop<32>(out, dEnd, in, sEnd, c);
}
#endif

}  // namespace quazel
