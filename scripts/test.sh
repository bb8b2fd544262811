#!/usr/bin/env bash
# Builds every configuration and runs the whole suite in each, then the
# runner's checks and the unit tests under valgrind, then the Python
# package's and the HDF5 plugin's tests (scripts/python_test.sh):
#   scripts/test.sh            release, debug, asan, tsan, clang, valgrind, python
#   scripts/test.sh asan       only the named presets
# After the release preset, the install test: install into a temporary
# prefix and build the consumer project against it.
set -euo pipefail
cd "$(dirname "$0")/.."

presets=("$@")
[ ${#presets[@]} -eq 0 ] && presets=(release debug asan tsan clang valgrind python)

for preset in "${presets[@]}"; do
  echo "=== $preset"
  if [ "$preset" = valgrind ]; then
    bash scripts/valgrind.sh
    continue
  fi
  if [ "$preset" = python ]; then
    bash scripts/python_test.sh
    continue
  fi
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset"
  ctest --preset "$preset"
  if [ "$preset" = release ]; then
    echo "=== install (release)"
    bash scripts/install_test.sh build
  fi
done
