#!/usr/bin/env bash
# Builds every configuration and runs the whole suite in each, then the
# runner's checks and the unit tests under valgrind, then the Python
# package's and the HDF5 plugin's tests (scripts/python_test.sh), then the
# Node.js package's, the WebAssembly build's and its web page's
# (scripts/js_test.sh):
#   scripts/test.sh            release, debug, asan, tsan, clang, valgrind, python, js
#   scripts/test.sh asan       only the named presets
#   scripts/test.sh quick      the fast loop: the release build and ctest,
#                              its tests side by side (the preset's jobs)
# After the release preset, the install test: install into a temporary
# prefix and build the consumer project against it (and, when the HDF5
# plugin was built, load it from the prefix).
#
# It first checks that every C and C++ file is formatted as .clang-format
# says (clang-format 14) and that every public name in the headers is
# documented (doxygen), and fails otherwise; QUAZEL_FORMAT_CHECK=0 skips
# those checks.
set -euo pipefail
cd "$(dirname "$0")/.."

# The project's own C and C++ sources, as git knows them, except the
# generated golden table (one row a line, as its generator writes it).
format_check() {
  local format=clang-format-14
  command -v "$format" >/dev/null || format=clang-format
  echo "=== format ($format)"
  git ls-files -z '*.c' '*.h' '*.cpp' ':!test/golden_table.cpp' |
    xargs -0 "$format" --dry-run -Werror
}

# Every public name in include/quazel has its comment: doxygen (make doc)
# lists the ones that have none, and any such name fails the check.
doc_check() {
  echo "=== doc (every public name documented)"
  command -v doxygen >/dev/null || { echo "doxygen is missing: run scripts/setup.sh"; return 1; }
  mkdir -p build-doc
  doxygen doc/api/Doxyfile
  if [ -s build-doc/warnings.txt ]; then
    cat build-doc/warnings.txt
    echo "doc: $(wc -l < build-doc/warnings.txt) public names are not documented"
    return 1
  fi
}

if [ "${QUAZEL_FORMAT_CHECK:-1}" = 1 ]; then
  format_check
  doc_check
fi

presets=("$@")
[ ${#presets[@]} -eq 0 ] && presets=(release debug asan tsan clang valgrind python js)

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
  if [ "$preset" = js ]; then
    bash scripts/js_test.sh
    continue
  fi
  if [ "$preset" = quick ]; then
    cmake --preset release >/dev/null
    cmake --build --preset release
    ctest --preset release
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
