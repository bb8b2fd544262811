// Branch-free choices for the codec's hot loops.
#ifndef QUAZEL_SRC_BLOCK_BRANCHLESS_H_
#define QUAZEL_SRC_BLOCK_BRANCHLESS_H_

#include <cstdint>

namespace quazel {

// Returns `cond != 0 ? a : b` through a conditional move. For choices that
// are as good as random (literal or copy, one copy form or the other) a
// branch would be mispredicted about every other time, and compilers are
// free to turn a plain ?: into one. T is an integer or a pointer.
template <typename T>
inline T selectIf(uint32_t cond, T a, T b) noexcept {
#if defined(__x86_64__)
  asm("test %k[cond], %k[cond]\n\tcmovnz %[a], %[b]"
      : [b] "+r"(b)
      : [cond] "r"(cond), [a] "r"(a)
      : "cc");
  return b;
#else
  return cond != 0 ? a : b;
#endif
}

}  // namespace quazel

#endif  // QUAZEL_SRC_BLOCK_BRANCHLESS_H_
