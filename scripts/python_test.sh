#!/usr/bin/env bash
# The Python package and the HDF5 filter plugin: builds the package's source
# distribution and wheel (python3 -m build, offline: nothing is fetched),
# installs each into a fresh virtual environment of Debian's interpreter,
# away from the checkout, and runs the package's tests against each install
# (the HDF5 plugin's too, against the wheel), with the release build's
# quazel tool and plugin; then both suites once more with the extension
# module and the plugin built with ASan and UBSan (the sanitizer runtimes
# preloaded into Debian's interpreter). Run by scripts/test.sh as its
# "python" step.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
jobs=${QUAZEL_BUILD_JOBS:-6}

cmake --preset release >/dev/null
cmake --build --preset release -j"$jobs" --target quazel quazel_hdf5

# The sdist, and the wheel python3 -m build makes from it (so the sdist is
# known to hold everything the build needs).
dist=$root/build-python/dist
rm -rf "$dist"
(cd python && QUAZEL_BUILD_JOBS=$jobs /usr/bin/python3 -m build --no-isolation --outdir "$dist" . >/dev/null)
sdist=$(ls "$dist"/quazel-*.tar.gz)
wheel=$(ls "$dist"/quazel-*.whl)

export QUAZEL_TOOL=$root/build/cmd/quazel/quazel QUAZEL_REQUIRE_TOOL=1
export QUAZEL_HDF5_PLUGIN_DIR=$root/build/hdf5-plugin

# Each install in a fresh environment, tested from a folder outside the
# source tree, so that "import quazel" finds the install, not python/quazel;
# one pytest run per suite, as each has a conftest.
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
for kind in wheel sdist; do
  venv=$root/build-python/venv-$kind
  rm -rf "$venv"
  /usr/bin/python3 -m venv --system-site-packages "$venv"
  if [ "$kind" = wheel ]; then
    "$venv/bin/pip" install --quiet --no-index --no-deps "$wheel"
  else
    cp "$sdist" "$work/"
    (cd "$work" && QUAZEL_BUILD_JOBS=$jobs "$venv/bin/pip" install --quiet --no-index \
      --no-build-isolation --no-deps "$work/$(basename "$sdist")")
  fi
  echo "python: the package's tests against the $kind"
  (cd "$work" && "$venv/bin/python" -m pytest -q -p no:cacheprovider "$root/python/tests")
done
# The environment the README's benchmark command uses.
rm -rf "$root/build-python/venv"
ln -s venv-wheel "$root/build-python/venv"
(cd "$work" && "$root/build-python/venv-wheel/bin/python" -m pytest -q -p no:cacheprovider \
  "$root/contrib/hdf5/tests")

# The same suites under ASan and UBSan.
cd "$root"
asan=$root/build-python/asan
cmake -S python -B "$asan" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DPython_EXECUTABLE=/usr/bin/python3 -DQUAZEL_SANITIZE=address,undefined \
  -DCMAKE_CXX_FLAGS="-fsanitize=address,undefined -fno-omit-frame-pointer" \
  -DCMAKE_MODULE_LINKER_FLAGS="-fsanitize=address,undefined" \
  -DQUAZEL_PYTHON_OUTPUT_DIR="$asan/package/quazel" >/dev/null
cmake --build "$asan" -j"$jobs" --target _quazel
cp python/quazel/*.py python/quazel/*.pyi "$asan/package/quazel/"
cmake --preset asan >/dev/null
cmake --build --preset asan -j"$jobs" --target quazel_hdf5
cd "$root/build-python"
# Python itself frees little at exit: leaks are not looked for.
LD_PRELOAD="$(gcc -print-file-name=libasan.so) $(gcc -print-file-name=libubsan.so)" \
ASAN_OPTIONS=detect_leaks=0 UBSAN_OPTIONS=halt_on_error=1 PYTHONPATH="$asan/package" \
QUAZEL_HDF5_PLUGIN_DIR=$root/build-asan/hdf5-plugin bash -c '
  /usr/bin/python3 -m pytest -q -p no:cacheprovider "$0/python/tests" &&
  /usr/bin/python3 -m pytest -q -p no:cacheprovider "$0/contrib/hdf5/tests"' "$root"
