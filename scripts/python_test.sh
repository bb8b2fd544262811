#!/usr/bin/env bash
# The Python package and the HDF5 filter plugin: installs the package into a
# virtual environment of Debian's interpreter (offline: nothing is fetched),
# then runs both test suites with pytest against the release build's quazel
# tool and plugin. Run by scripts/test.sh as its "python" step.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
jobs=${QUAZEL_BUILD_JOBS:-6}

cmake --preset release >/dev/null
cmake --build --preset release -j"$jobs" --target quazel quazel_hdf5

venv=$root/build-python/venv
if [ ! -x "$venv/bin/python" ]; then
  /usr/bin/python3 -m venv --system-site-packages "$venv"
fi
QUAZEL_BUILD_JOBS=$jobs "$venv/bin/pip" install --quiet --no-index --no-build-isolation \
  --force-reinstall --no-deps ./python

export QUAZEL_TOOL=$root/build/cmd/quazel/quazel QUAZEL_REQUIRE_TOOL=1
export QUAZEL_HDF5_PLUGIN_DIR=$root/build/hdf5-plugin
# From outside the source tree, so that "import quazel" finds the installed
# package, not python/quazel; one run per suite, as each has a conftest.
cd "$root/build-python"
"$venv/bin/python" -m pytest -q -p no:cacheprovider "$root/python/tests"
"$venv/bin/python" -m pytest -q -p no:cacheprovider "$root/contrib/hdf5/tests"
