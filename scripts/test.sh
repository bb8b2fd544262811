#!/usr/bin/env bash
# Builds every configuration and runs the whole suite in each:
#   scripts/test.sh            release, debug, asan, clang
#   scripts/test.sh asan       only the named presets
set -euo pipefail
cd "$(dirname "$0")/.."

presets=("$@")
[ ${#presets[@]} -eq 0 ] && presets=(release debug asan clang)

for preset in "${presets[@]}"; do
  echo "=== $preset"
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset"
  ctest --preset "$preset"
done
