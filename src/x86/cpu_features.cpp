#include "x86/cpu_features.h"

#include <cstdlib>
#include <string>

namespace quazel {

namespace {

// The list is copied at the first call: later changes to the environment
// must not change a dispatch decision already cached elsewhere.
const std::string& disabledList() noexcept {
  static const std::string list = [] {
    const char* env = std::getenv("QUAZEL_DISABLE_CPU");
    return std::string(env != nullptr ? env : "");
  }();
  return list;
}

}  // namespace

bool cpuFeatureDisabled(std::string_view feature) noexcept {
  std::string_view rest = disabledList();
  while (!rest.empty()) {
    const size_t comma = rest.find(',');
    const std::string_view item = rest.substr(0, comma);
    if (item == feature || item == "all") return true;
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  return false;
}

bool cpuHasSse42() noexcept {
#if defined(__x86_64__)
  return __builtin_cpu_supports("sse4.2") && !cpuFeatureDisabled("sse4.2");
#else
  return false;
#endif
}

bool cpuHasAvx2() noexcept {
#if defined(__x86_64__)
  // __builtin_cpu_supports checks the OS saves the YMM state (XGETBV) too.
  return __builtin_cpu_supports("avx2") && !cpuFeatureDisabled("avx2");
#else
  return false;
#endif
}

bool cpuHasAvx512Clmul() noexcept {
#if defined(__x86_64__)
  // As for AVX2, the AVX-512 checks include the OS saving the ZMM state.
  return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("vpclmulqdq") &&
         !cpuFeatureDisabled("avx512");
#else
  return false;
#endif
}

}  // namespace quazel
