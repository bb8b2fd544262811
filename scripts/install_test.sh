#!/usr/bin/env bash
# Installs a build into a temporary prefix and uses it as a consumer would:
#   scripts/install_test.sh [BUILD_DIR]     (default: build, the release preset)
# - the installed tool runs, with its links, manual page, completion and
#   licence; the shared library has its SONAME and exports no internal
#   symbol;
# - when the build made the HDF5 filter plugin, it is installed in
#   <libdir>/hdf5/plugin/, exports HDF5's two entry points, and HDF5 (through
#   h5py, where installed) loads it from there by HDF5_PLUGIN_PATH;
# - examples/consumer builds and runs with find_package (shared and static),
#   with pkg-config from CMake, and with its Makefile (shared and static);
# - examples/consumer builds with quazel as a subproject (add_subdirectory),
#   which then defines no test or benchmark target;
# - the snippets of the README's "Use from CMake / pkg-config / C" section
#   build and run as written.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
build=$(cd "${1:-build}" && pwd)

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
prefix=$work/prefix
step() { echo "--- $*"; }
fail() { echo "install_test: $*" >&2; exit 1; }

step "install into $prefix"
cmake --install "$build" --prefix "$prefix" >/dev/null
pcdir=$(dirname "$(find "$prefix" -name quazel.pc)")
export PKG_CONFIG_PATH=$pcdir
libdir=$(pkg-config --variable=libdir quazel)
[ "$(pkg-config --modversion quazel)" = "$("$prefix/bin/quazel" --version | cut -d' ' -f2)" ] ||
  fail "quazel.pc and the tool disagree on the version"
for h in quazel.h quazel_c.h version.h block.h chunk.h stream.h push.h index.h io.h errors.h export.h; do
  [ -f "$prefix/include/quazel/$h" ] || fail "include/quazel/$h not installed"
done
[ -f "$libdir/libquazel.a" ] || fail "libquazel.a not installed"

step "shared library: SONAME and exports"
readelf -d "$libdir/libquazel.so" | grep -q 'SONAME.*\[libquazel\.so\.0\]' || fail "no SONAME libquazel.so.0"
exports=$(nm -D --defined-only -C "$libdir/libquazel.so")
for sym in 'quazel::Encode(' 'quazel::NewParallelWriter(' 'quazel::ErrCorrupt' 'quazel_encode' \
           'quazel_reader_read'; do
  grep -qF "$sym" <<<"$exports" || fail "$sym is not exported"
done
if grep -E 'quazel::(encodeBlock|emitLiteral|emitCopy|extendMatch|crc|decode|errClosed)\b' <<<"$exports"; then
  fail "internal symbols are exported"
fi

step "the installed tool"
echo "installed tool round trip" | "$prefix/bin/quazel" | "$prefix/bin/quazel" -d | grep -q "installed tool"
for name in unquazel quazelcat; do
  [ "$(readlink "$prefix/bin/$name")" = quazel ] || fail "bin/$name is not a link to quazel"
done
[ -f "$prefix/share/doc/quazel/LICENSE" ] || fail "LICENSE not installed"
completion=$prefix/share/bash-completion/completions/quazel
[ -f "$completion" ] || fail "bash completion not installed"
bash -n "$completion" || fail "the bash completion does not parse"
if [ -f /usr/share/bash-completion/bash_completion ]; then
  # Completing "quazel -d " offers the .qz file, not the other one.
  offered=$(cd "$work" && touch notes.txt notes.txt.qz && bash -c '
    source /usr/share/bash-completion/bash_completion
    source "$1"
    COMP_WORDS=(quazel -d ""); COMP_CWORD=2; COMP_LINE="quazel -d "; COMP_POINT=${#COMP_LINE}
    _quazel 2>/dev/null
    printf "%s\n" "${COMPREPLY[@]}"' _ "$completion")
  grep -qx notes.txt.qz <<<"$offered" && ! grep -qx notes.txt <<<"$offered" ||
    fail "the bash completion offers '$offered' for quazel -d"
fi
# man finds the page through PATH (bin/ -> share/man/) without MANPATH.
if command -v man >/dev/null; then
  page=$(env -u MANPATH PATH="$prefix/bin:$PATH" man -w quazel) || fail "man quazel finds no page"
  [ "$page" = "$prefix/share/man/man1/quazel.1" ] || fail "man quazel finds $page"
  MANWIDTH=80 man -l "$page" 2>&1 >/dev/null | grep . && fail "the manual page has warnings"
fi

# The plugin is optional: it is expected exactly when this build made it.
plugin_dir=$libdir/hdf5/plugin
if grep -q '^QUAZEL_BUILD_HDF5_FILTER:BOOL=ON$' "$build/CMakeCache.txt" &&
   [ -f "$build/hdf5-plugin/libh5quazel.so" ]; then
  step "the HDF5 filter plugin"
  plugin=$plugin_dir/libh5quazel.so
  [ -f "$plugin" ] || fail "the HDF5 plugin was built but is not installed as $plugin"
  plugin_exports=$(nm -D --defined-only "$plugin" | awk '$2 == "T" {print $3}' | sort | tr '\n' ' ')
  [ "$plugin_exports" = "H5PLget_plugin_info H5PLget_plugin_type " ] ||
    fail "the installed HDF5 plugin exports '$plugin_exports'"
  if /usr/bin/python3 -c 'import h5py, numpy' 2>/dev/null; then
    # Only the installed directory is searched, not the build's.
    HDF5_PLUGIN_PATH=$plugin_dir /usr/bin/python3 - "$work/plugin.h5" <<'PY' ||
import sys, h5py, numpy
data = numpy.arange(100_000, dtype=numpy.int32) % 1000
with h5py.File(sys.argv[1], "w") as f:
    f.create_dataset("d", data=data, chunks=(8192,), compression=305)
with h5py.File(sys.argv[1], "r") as f:
    assert f["d"].id.get_create_plist().get_filter(0)[0] == 305
    assert (f["d"][...] == data).all()
PY
      fail "HDF5 does not use the installed plugin through HDF5_PLUGIN_PATH"
  fi
else
  step "the HDF5 filter plugin: not built, not checked"
fi

run_consumers() {  # DIR: runs the two programs built there
  "$1/consumer" && "$1/consumer_c"
}

for mode in shared static pkg-config; do
  step "examples/consumer with CMake ($mode)"
  case $mode in
    shared) opts=() ;;
    static) opts=(-DUSE_STATIC=ON) ;;
    pkg-config) opts=(-DUSE_PKG_CONFIG=ON) ;;
  esac
  out=$work/consumer-$mode
  cmake -S examples/consumer -B "$out" -G Ninja -DCMAKE_PREFIX_PATH="$prefix" "${opts[@]}" >/dev/null
  cmake --build "$out" >/dev/null
  run_consumers "$out"
  if [ "$mode" = static ] && readelf -d "$out/consumer_c" | grep -q 'libquazel\.so'; then
    fail "the static consumer links libquazel.so"
  fi
done

step "examples/consumer with its Makefile (pkg-config)"
mk=$work/make
mkdir "$mk"
cp examples/consumer/consumer.c examples/consumer/consumer.cpp examples/consumer/Makefile "$mk"
make -s -C "$mk" all static
run_consumers "$mk"
"$mk/consumer_c_static"
readelf -d "$mk/consumer_c_static" | grep -q 'libquazel\.so' && fail "consumer_c_static links libquazel.so"

step "examples/consumer with quazel as a subproject (add_subdirectory)"
sub=$work/subproject
mkdir -p "$sub"
cp examples/consumer/consumer.c examples/consumer/consumer.cpp "$sub"
cat >"$sub/CMakeLists.txt" <<CMAKE
cmake_minimum_required(VERSION 3.25)
project(subproject C CXX)
set(CMAKE_CXX_STANDARD 20)
set(QUAZEL_BUILD_HDF5_FILTER OFF)
add_subdirectory($root quazel)
add_executable(consumer consumer.cpp)
target_link_libraries(consumer PRIVATE quazel_static)
add_executable(consumer_c consumer.c)
target_link_libraries(consumer_c PRIVATE quazel_static)
CMAKE
cmake -S "$sub" -B "$sub/out" -G Ninja >/dev/null
# A project that includes quazel builds neither its tests nor its benchmarks.
targets=$(cmake --build "$sub/out" --target help)
if grep -Eq '^(quazel_test|quazel_unit|quazel_compare):' <<<"$targets"; then
  fail "a subproject build defines quazel's tests or benchmarks"
fi
cmake --build "$sub/out" --target consumer consumer_c >/dev/null
run_consumers "$sub/out"

step "the snippets of the README's Use from section"
docs=$work/docs
mkdir "$docs"
ln -s "$build" "$docs/build"
python3 - README.md "$docs" <<'PY'
import re, sys
text = open(sys.argv[1]).read()
text = text.split("## Use from CMake / pkg-config / C", 1)[1].split("\n## ", 1)[0]
out = sys.argv[2]
blocks = re.findall(r"```(\w+)\n(.*?)```", text, re.S)
kinds = [k for k, _ in blocks]
assert kinds.count("c") == 1 and kinds.count("cmake") == 1 and "sh" in kinds, kinds
with open(f"{out}/app.c", "w") as f:
    f.write(next(b for k, b in blocks if k == "c"))
with open(f"{out}/CMakeLists.txt", "w") as f:
    f.write("cmake_minimum_required(VERSION 3.25)\nproject(app C)\nadd_executable(app app.c)\n")
    f.write(next(b for k, b in blocks if k == "cmake"))
with open(f"{out}/snippets.sh", "w") as f:
    f.write("\n".join(b for k, b in blocks if k == "sh"))
PY
(cd "$docs" && PREFIX=$prefix bash -euo pipefail snippets.sh) | grep -q ' bytes -> '
cmake -S "$docs" -B "$docs/out" -G Ninja -DCMAKE_PREFIX_PATH="$prefix" >/dev/null
cmake --build "$docs/out" >/dev/null
"$docs/out/app" | grep -q ' bytes -> '

echo "install_test: ok"
