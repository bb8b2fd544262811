#!/usr/bin/env bash
# Installs the Debian packages quazel builds and tests with, when missing.
# As root it runs apt-get itself; otherwise it prints the one command to run.
# Not installed here: the tools that rebuild the committed benchmark corpus
# (scripts/make_corpus.sh): bible-kjv debian-faq jargon-text debian-policy
# developers-reference python3.11-doc python3-protobuf protobuf-compiler groff
# ghostscript imagemagick.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config clang-14 libclang-rt-14-dev
  libgflags-dev libbenchmark-dev libgtest-dev libcurl4-openssl-dev
  libisal-dev libcpp-httplib-dev wamerican python3
  liblz4-dev libzstd-dev liblzo2-dev valgrind
  clang-format-14
  # The tool's tests: strace counts its system calls; bash-completion loads
  # its completion.
  strace bash-completion
  # The API reference (make doc).
  doxygen
  # The Python package and the HDF5 filter plugin, their tests and benchmark.
  pybind11-dev python3-dev python3-setuptools python3-wheel python3-venv python3-pytest python3-numpy
  libhdf5-dev hdf5-tools python3-h5py python3-lz4 python3-zstandard
  # Reading .qz files with fsspec and Dask, and building the sdist and wheel.
  python3-fsspec python3-dask python3-distributed python3-pandas python3-build
  # JavaScript (scripts/js_test.sh): Node.js with its headers (the add-on is
  # built against them), emscripten and the node-acorn its optimizer needs
  # (found through NODE_PATH=/usr/share/nodejs), Chromium for the page's
  # browser test. The npm packages come from the npm registry (js/).
  nodejs emscripten node-acorn chromium
)
# npm comes with NodeSource's nodejs; Debian's nodejs needs its npm package.
command -v npm >/dev/null || packages+=(npm)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

if [ "$(id -u)" -eq 0 ]; then
  echo "setup: installing ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}"
else
  echo "setup: missing Debian packages; install them with:" >&2
  echo "  sudo apt-get update && sudo apt-get install -y ${missing[*]}" >&2
  exit 1
fi
