#!/usr/bin/env bash
# The JavaScript side: the Node.js add-on (js/), the WebAssembly build
# (wasm/) and its web page (web/). Installs the npm packages the tests and
# benchmark use, from the npm registry as js/package-lock.json pins them;
# builds the add-on against this machine's Node.js headers and the wasm with
# Debian's emscripten; runs `node --test` (the tool's files, hostile input,
# streams, the wasm build under Node, the page in headless Chromium); then
# packs the package, installs the tarball into a fresh folder outside the
# checkout and runs the add-on's tests against that copy, and once more
# against a build with ASan and UBSan. Checks on the way
# that nothing was downloaded but npm packages from the registry: no Node.js
# headers (node-gyp's folder stays empty), no browser (puppeteer-core, with
# PUPPETEER_SKIP_DOWNLOAD), and only registry URLs in the lock file.
# Run by scripts/test.sh as its "js" step; needs scripts/setup.sh's packages.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
jobs=${QUAZEL_BUILD_JOBS:-4}

for cmd in node npm em++ /usr/bin/chromium; do
  command -v "$cmd" >/dev/null || { echo "js_test: $cmd is missing: run scripts/setup.sh" >&2; exit 1; }
done

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
export PUPPETEER_SKIP_DOWNLOAD=1
export npm_config_audit=false npm_config_fund=false npm_config_update_notifier=false
# node-gyp keeps downloaded headers here, puppeteer browsers there: both
# must stay empty. npm's cache is one of this checkout's own (kept between
# runs), so that what it fetched can be checked.
export npm_config_devdir=$tmp/node-gyp PUPPETEER_CACHE_DIR=$tmp/puppeteer
mkdir -p "$npm_config_devdir" "$PUPPETEER_CACHE_DIR"
export npm_config_cache=$root/build-js/npm-cache
export QUAZEL_BUILD_JOBS=$jobs

echo "--- the lock file: registry packages only, from the npm registry"
registry=$(cd js && npm config get registry)
[ "$registry" = https://registry.npmjs.org/ ] || { echo "js_test: npm's registry is $registry" >&2; exit 1; }
node -e '
  const lock = require(process.argv[1]);
  // Registry packages carry an integrity hash, and a URL on the registry
  // where the lock file keeps one; optional packages for other platforms
  // are listed without either.
  const bad = Object.entries(lock.packages).filter(([k, v]) => k !== "" && !v.link &&
    !(v.resolved !== undefined ? v.resolved.startsWith("https://registry.npmjs.org/") && v.integrity
                               : v.integrity || v.optional));
  if (bad.length) { console.error("not from the registry:", bad.map(([k]) => k)); process.exit(1); }
' "$root/js/package-lock.json"

echo "--- the quazel tool (release preset)"
cmake --preset release >/dev/null
cmake --build --preset release -j"$jobs" --target quazel

echo "--- npm packages, the add-on"
(cd js && npm ci --ignore-scripts --no-audit --no-fund --loglevel=error && node tools/install.js >"$tmp/gyp.log" 2>&1) ||
  { cat "$tmp/gyp.log"; exit 1; }

echo "--- the WebAssembly build"
bash wasm/build.sh build-wasm

echo "--- the type declarations"
(cd js && node_modules/.bin/tsc --noEmit --strict --types node --module commonjs --target es2022 test/types.ts)

echo "--- node --test"
export QUAZEL_TOOL=$root/build/cmd/quazel/quazel QUAZEL_REQUIRE_TOOL=1 QUAZEL_REQUIRE_WASM=1 QUAZEL_REQUIRE_BROWSER=1
(cd js && node --test test/)

echo "--- npm pack, and npm install of the tarball in a fresh folder"
(cd js && npm pack --silent --pack-destination "$tmp" >/dev/null)
tarball=$(ls "$tmp"/quazel-*.tgz)
mkdir "$tmp/consumer"
(cd "$tmp/consumer" && npm init -y >/dev/null &&
  npm install --no-audit --no-fund --loglevel=error "$tarball" >"$tmp/install.log" 2>&1) ||
  { cat "$tmp/install.log"; exit 1; }
(cd "$tmp/consumer" && node -e 'const q = require("quazel"); if (!q.decompress(q.compress("x")).equals(Buffer.from("x"))) process.exit(1)')
QUAZEL_JS_PACKAGE=$tmp/consumer/node_modules/quazel \
  node --test js/test/roundtrip.test.js js/test/hostile.test.js js/test/stream.test.js js/test/tool.test.js

# The add-on built with ASan and UBSan (a copy of the package in
# build-js-asan/, as the tarball has it), its tests run in a node that
# preloads the runtimes. QUAZEL_JS_ASAN=0 skips this.
if [ "${QUAZEL_JS_ASAN:-1}" = 1 ]; then
  echo "--- the add-on's tests under ASan and UBSan"
  asan=$root/build-js-asan
  rm -rf "$asan"
  mkdir -p "$asan/deps/quazel"
  cp -r js/lib js/src js/tools js/binding.gyp js/package.json "$asan/"
  cp -r include src "$asan/deps/quazel/"
  ln -s "$root/js/node_modules" "$asan/node_modules"
  (cd "$asan" && CXXFLAGS="-O1 -fsanitize=address,undefined -fno-omit-frame-pointer" \
    LDFLAGS="-fsanitize=address,undefined" node tools/install.js >"$tmp/asan-gyp.log" 2>&1) ||
    { cat "$tmp/asan-gyp.log"; exit 1; }
  # Node itself frees little at exit: leaks are not looked for.
  LD_PRELOAD="$(gcc -print-file-name=libasan.so) $(gcc -print-file-name=libubsan.so)" \
  ASAN_OPTIONS=detect_leaks=0 UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 QUAZEL_JS_PACKAGE=$asan \
    node --test js/test/roundtrip.test.js js/test/hostile.test.js js/test/stream.test.js js/test/tool.test.js
fi

for dir in "$npm_config_devdir" "$PUPPETEER_CACHE_DIR"; do
  if [ -n "$(find "$dir" -type f | head -1)" ]; then
    echo "js_test: something was downloaded into $dir:" >&2
    find "$dir" -type f | head >&2
    exit 1
  fi
done
# Every request npm's cache holds went to the npm registry, and every
# tarball in it is a registry package's (no git, file or URL sources).
node -e '
  const fs = require("fs"), path = require("path");
  const walk = (d) => fs.readdirSync(d, { withFileTypes: true }).flatMap((e) =>
    e.isDirectory() ? walk(path.join(d, e.name)) : [path.join(d, e.name)]);
  const index = path.join(process.argv[1], "_cacache", "index-v5");
  const urls = fs.existsSync(index) ? walk(index).flatMap((f) => fs.readFileSync(f, "utf8").split("\n"))
    .filter(Boolean).map((l) => JSON.parse(l.slice(l.indexOf("\t") + 1)).key) : [];
  // Requests by URL, tarballs by registry name@version, and this
  // package itself (its folder and the tarball packed from it).
  const foreign = urls.filter((k) => !k.startsWith("make-fetch-happen:request-cache:https://registry.npmjs.org/") &&
    !/^pacote:tarball:(@[a-z0-9._-]+\/)?[a-z0-9._-]+@\d[^:/]*$/i.test(k) &&
    !/^pacote:tarball:file:(.*\/quazel-[0-9.]+\.tgz|.*\/js)$/.test(k));
  if (foreign.length) { console.error("js_test: fetched from elsewhere:", foreign); process.exit(1); }
  console.log(`js_test: npm cache: ${urls.length} requests, all to the npm registry`);
' "$npm_config_cache"
echo "--- js: nothing was downloaded but npm packages"
