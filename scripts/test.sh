#!/usr/bin/env bash
# Builds every configuration and runs the whole suite in each:
#   scripts/test.sh            release, debug, asan, clang
#   scripts/test.sh asan       only the named presets
# After the release preset, the install test: install into a temporary
# prefix and build the consumer project against it.
set -euo pipefail
cd "$(dirname "$0")/.."

presets=("$@")
[ ${#presets[@]} -eq 0 ] && presets=(release debug asan clang)

for preset in "${presets[@]}"; do
  echo "=== $preset"
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset"
  ctest --preset "$preset"
  if [ "$preset" = release ]; then
    echo "=== install (release)"
    bash scripts/install_test.sh build
  fi
done
