// Which instruction sets the running CPU offers, and a switch that hides
// some of them so that every code path can be tested on any machine.
//
// The environment variable QUAZEL_DISABLE_CPU holds a comma-separated list
// of feature names ("avx2", "avx512", "sse4.2",
// "isal", or "all"); a listed feature is
// reported absent, so the dispatchers pick the next variant down, ending at
// the portable code. The variable is read once, at the first query.
#ifndef QUAZEL_SRC_X86_CPU_FEATURES_H_
#define QUAZEL_SRC_X86_CPU_FEATURES_H_

#include <string_view>

namespace quazel {

// True when QUAZEL_DISABLE_CPU names `feature` (or "all").
[[nodiscard]] bool cpuFeatureDisabled(std::string_view feature) noexcept;

// The CPU and the OS support the feature and it is not disabled.
[[nodiscard]] bool cpuHasSse42() noexcept;
[[nodiscard]] bool cpuHasAvx2() noexcept;
// AVX-512F with VPCLMULQDQ (the 512-bit carry-less multiply), named "avx512".
[[nodiscard]] bool cpuHasAvx512Clmul() noexcept;

}  // namespace quazel

#endif  // QUAZEL_SRC_X86_CPU_FEATURES_H_
