#!/usr/bin/env bash
# Builds the library for WebAssembly with emscripten (Debian's em++), into
# build-wasm/ (or the folder given):
#   quazel.js, quazel.wasm                 encoder and decoder
#   quazel-decode.js, quazel-decode.wasm   decoder only
#   quazel-wasm.js                         the API over either (wasm/quazel-wasm.js)
#   web/                                   the web page, ready to open from disk
# quazel.js and quazel-decode.js are emscripten's loaders, made to take the
# .wasm bytes from the caller (wasmBinary): Node 20's fetch takes no file
# paths, and a page opened from disk may not fetch at all.
# Every .cpp file under src/ is compiled, as in the native build.
set -euo pipefail
cd "$(dirname "$0")/.."
out=${1:-build-wasm}
mkdir -p "$out/obj" "$out/web"
out=$(cd "$out" && pwd)

# Debian's emscripten runs its JavaScript tools with node, which must find
# Debian's node-acorn.
export NODE_PATH=/usr/share/nodejs${NODE_PATH:+:$NODE_PATH}
command -v em++ >/dev/null || { echo "wasm/build.sh: em++ not found (Debian: emscripten)" >&2; exit 1; }

# size_t is 32 bits wide here: the clamps to INT64_MAX that guard 64-bit
# sizes become no-ops, which clang points out.
export WASM_CXXFLAGS="-std=c++20 -O3 -fwasm-exceptions -DNDEBUG -Iinclude -Isrc -include $PWD/wasm/compat.h -Wno-constant-conversion -Wno-tautological-constant-out-of-range-compare"

# One object per source, rebuilt when the source or any header is newer.
newest_header=$(find include src wasm/compat.h -name '*.h' -printf '%T@\n' | sort -n | tail -1)
newest_header=${newest_header%.*}
objs=()
todo=()
while IFS= read -r src; do
  obj=$out/obj/$(echo "${src#src/}" | tr / _ | sed 's/\.cpp$/.o/')
  objs+=("$obj")
  if [ ! -e "$obj" ] || [ "$src" -nt "$obj" ] || [ "$(stat -c %Y "$obj")" -lt "$newest_header" ]; then
    todo+=("$src" "$obj")
  fi
done < <(find src -name '*.cpp' | sort)
if [ ${#todo[@]} -gt 0 ]; then
  echo "wasm: compiling $((${#todo[@]} / 2)) files"
  printf '%s\0' "${todo[@]}" |
    xargs -0 -n2 -P"${QUAZEL_BUILD_JOBS:-4}" sh -c 'em++ $WASM_CXXFLAGS -c "$0" -o "$1"'
fi

common=(-O3 -fwasm-exceptions -sWASM_BIGINT -sMODULARIZE=1 -sALLOW_MEMORY_GROWTH=1
  -sMAXIMUM_MEMORY=4GB -sFILESYSTEM=0 -sENVIRONMENT=web,worker,node
  -sEXPORTED_RUNTIME_METHODS=HEAPU8,HEAPU32,UTF8ToString)
decode_fns=_malloc,_free,_quazel_error_message,_quazel_version,_quazel_decoded_len,_quazel_decode
decode_fns+=,_quazel_decoder_new,_quazel_decoder_decode,_quazel_decoder_finish,_quazel_decoder_free
encode_fns=_quazel_max_encoded_len,_quazel_encode_level,_quazel_encoder_new_with_options,_quazel_encoder_encode
encode_fns+=,_quazel_encoder_flush,_quazel_encoder_finish,_quazel_encoder_free

echo "wasm: linking quazel.js, quazel-decode.js"
em++ "${objs[@]}" "${common[@]}" -sEXPORT_NAME=createQuazelCore \
  -sEXPORTED_FUNCTIONS="[${decode_fns},${encode_fns}]" -o "$out/quazel.js"
em++ "${objs[@]}" "${common[@]}" -sEXPORT_NAME=createQuazelCore \
  -sEXPORTED_FUNCTIONS="[${decode_fns}]" -o "$out/quazel-decode.js"
cp wasm/quazel-wasm.js "$out/"

# The page: its files, the loader, and the .wasm as a script of its own
# (base64), so that it works when opened straight from disk.
cp web/index.html web/app.js web/style.css "$out/web/"
cp "$out/quazel.js" wasm/quazel-wasm.js "$out/web/"
node -e '
  const fs = require("fs");
  const b64 = fs.readFileSync(process.argv[1]).toString("base64");
  fs.writeFileSync(process.argv[2],
    "// The WebAssembly module, for pages opened from disk.\nvar quazelWasmBase64 = \"" + b64 + "\";\n");
' "$out/quazel.wasm" "$out/web/quazel-wasm-binary.js"
ls -l "$out"/*.wasm
