#!/usr/bin/env bash
# Builds a second benchmark corpus, heavier on binaries and structured
# text than testdata/bench, from files that Debian packages install:
#
#   libstdcxx.so   the whole C++ runtime library (libstdc++6)
#   llvm.so        4 MiB of LLVM's shared library from 16 MiB on (libllvm14)
#   gdb            4 MiB of the debugger's program binary from 2 MiB on (gdb)
#   iso639.json    ISO 639-3 language codes as JSON (iso-codes)
#   iso3166.json   ISO 3166-2 subdivision codes as JSON (iso-codes)
#   headers.tar    the C++ library's internal headers, bits/*, as a tar
#                  (libstdc++-12-dev)
#
# About 16 MB in all, so it is not committed: make it where the benchmark
# finds it, and point the benchmark at it:
#
#   scripts/make_corpus2.sh [OUTDIR]      # OUTDIR defaults to build/corpus2
#   QUAZEL_BENCH_CORPUS=build/corpus2 build/bench/quazel_compare
#
# The files are the same on every run as long as the packages keep their
# versions (bookworm's); the tar is written with fixed names, order, owners
# and times.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
out=$(mkdir -p "${1:-$root/build/corpus2}" && cd "${1:-$root/build/corpus2}" && pwd)
export LC_ALL=C

need() {
  local f
  for f in "$@"; do
    [ -e "$f" ] || { echo "make_corpus2: missing $f (install its package, see the header)" >&2; exit 1; }
  done
}

lib=/usr/lib/x86_64-linux-gnu
need "$lib/libstdc++.so.6" "$lib/libLLVM-14.so.1" /usr/bin/gdb \
  /usr/share/iso-codes/json/iso_639-3.json /usr/share/iso-codes/json/iso_3166-2.json \
  /usr/include/c++/12/bits/stl_vector.h

echo "make_corpus2: writing $out"
cp -L "$lib/libstdc++.so.6" "$out/libstdcxx.so"
dd if="$lib/libLLVM-14.so.1" of="$out/llvm.so" bs=1M skip=16 count=4 status=none
dd if=/usr/bin/gdb of="$out/gdb" bs=1M skip=2 count=4 status=none
cp /usr/share/iso-codes/json/iso_639-3.json "$out/iso639.json"
cp /usr/share/iso-codes/json/iso_3166-2.json "$out/iso3166.json"
tar --sort=name --mtime=@0 --owner=0 --group=0 --numeric-owner --format=ustar \
  -C /usr/include/c++/12 -cf "$out/headers.tar" bits
cd "$out"
for f in *; do
  printf '%9d  %s\n' "$(stat -c %s "$f")" "$f"
done
