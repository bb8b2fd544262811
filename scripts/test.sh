#!/usr/bin/env bash
# Builds every configuration and runs the whole suite in each, then the
# runner's checks and the unit tests under valgrind:
#   scripts/test.sh            release, debug, asan, tsan, clang, valgrind
#   scripts/test.sh asan       only the named presets
set -euo pipefail
cd "$(dirname "$0")/.."

presets=("$@")
[ ${#presets[@]} -eq 0 ] && presets=(release debug asan tsan clang valgrind)

for preset in "${presets[@]}"; do
  echo "=== $preset"
  if [ "$preset" = valgrind ]; then
    bash scripts/valgrind.sh
    continue
  fi
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset"
  ctest --preset "$preset"
done
