'use strict';
// Compression and decompression speed, in one run, of quazel's add-on and
// its WebAssembly build against the JavaScript compressors users would pick
// from the npm registry instead: lz4-napi (a native add-on), lz4js (plain
// JavaScript) and @bokuweb/zstd-wasm (zstd compiled to WebAssembly).
//
//   node js/bench/bench.js [--rounds=N] [--min-ms=M]
//
// Over every file of the benchmark corpus (testdata/bench and
// testdata/Quillfeather.txt). In each round every codec (in an order
// shuffled per round) compresses and decompresses every file, each timing
// repeated until it lasts min-ms; per codec, file and direction the median
// of the rounds counts. MB/s is uncompressed bytes over time, both ways;
// ratio is compressed over uncompressed bytes. Every round trip is checked
// once before it is timed. Needs the add-on built (js/) and the wasm build
// (build-wasm/, wasm/build.sh).
const fs = require('node:fs');
const path = require('node:path');
const zlib = require('node:zlib');
const { performance } = require('node:perf_hooks');

const root = path.resolve(__dirname, '..', '..');
const args = Object.fromEntries(
  process.argv.slice(2).map((a) => {
    const [k, v] = a.replace(/^--/, '').split('=');
    return [k, v === undefined ? true : v];
  }));
const rounds = Number(args.rounds || 5);
const minMs = Number(args['min-ms'] || 25);

const corpusDir = path.join(root, 'testdata', 'bench');
const files = [
  ...fs
    .readdirSync(corpusDir)
    .filter((f) => f !== 'SOURCES.md' && fs.statSync(path.join(corpusDir, f)).isFile())
    .map((f) => path.join(corpusDir, f)),
  path.join(root, 'testdata', 'Quillfeather.txt'),
]
  .sort()
  .map((f) => ({ name: path.basename(f), data: fs.readFileSync(f) }));

async function codecs() {
  const quazel = require(path.join(root, 'js'));
  const wasmDir = path.join(root, 'build-wasm');
  const qw = await require(path.join(wasmDir, 'quazel-wasm.js')).load();
  const lz4napi = require(path.join(root, 'js', 'node_modules', 'lz4-napi'));
  const lz4js = require(path.join(root, 'js', 'node_modules', 'lz4js'));
  const zstd = require(path.join(root, 'js', 'node_modules', '@bokuweb/zstd-wasm'));
  await zstd.init();
  return [
    { name: 'quazel (add-on, stream)', c: (d) => quazel.compress(d), d: (p) => quazel.decompress(p) },
    { name: 'quazel (add-on, block)', c: (d) => quazel.compressBlock(d), d: (p) => quazel.decompressBlock(p) },
    { name: 'quazel (wasm, stream)', c: (d) => qw.compress(d), d: (p) => qw.decompress(p) },
    { name: 'quazel (wasm, block)', c: (d) => qw.compressBlock(d), d: (p) => qw.decompressBlock(p) },
    { name: 'quazel-9 (add-on, stream)', c: (d) => quazel.compress(d, { level: 9 }), d: (p) => quazel.decompress(p) },
    { name: 'quazel-9 (wasm, stream)', c: (d) => qw.compress(d, { level: 9 }), d: (p) => qw.decompress(p) },
    { name: 'lz4-napi (add-on)', c: (d) => lz4napi.compressSync(d), d: (p) => lz4napi.uncompressSync(p) },
    { name: 'lz4js (JavaScript)', c: (d) => lz4js.compress(d), d: (p) => lz4js.decompress(p) },
    { name: 'zstd-wasm 1', c: (d) => zstd.compress(d, 1), d: (p) => zstd.decompress(p) },
    { name: 'zstd-wasm 3', c: (d) => zstd.compress(d, 3), d: (p) => zstd.decompress(p) },
  ];
}

// Milliseconds per call of fn, repeated until minMs have passed.
function time(fn) {
  let n = 0;
  const t0 = performance.now();
  let t = t0;
  do {
    fn();
    ++n;
    t = performance.now();
  } while (t - t0 < minMs);
  return (t - t0) / n;
}

function median(xs) {
  const s = [...xs].sort((a, b) => a - b);
  return s[s.length >> 1];
}

function shuffled(xs, seed) {
  const a = [...xs];
  let x = seed;
  for (let i = a.length - 1; i > 0; --i) {
    x = (Math.imul(x, 1664525) + 1013904223) >>> 0;
    const j = x % (i + 1);
    [a[i], a[j]] = [a[j], a[i]];
  }
  return a;
}

async function main() {
  const list = await codecs();
  const packed = new Map();
  for (const codec of list) {
    packed.set(codec.name, files.map((f) => {
      const p = codec.c(f.data);
      const back = codec.d(p);
      if (Buffer.compare(Buffer.from(back.buffer, back.byteOffset, back.byteLength), f.data) !== 0) {
        throw new Error(`${codec.name} does not round-trip ${f.name}`);
      }
      return p;
    }));
  }
  // samples[codec][dir][file] = [ms per round]
  const samples = new Map(list.map((c) => [c.name, { c: files.map(() => []), d: files.map(() => []) }]));
  for (let r = 0; r < rounds; ++r) {
    for (const codec of shuffled(list, r + 1)) {
      const s = samples.get(codec.name);
      const ps = packed.get(codec.name);
      files.forEach((f, i) => {
        s.c[i].push(time(() => codec.c(f.data)));
        s.d[i].push(time(() => codec.d(ps[i])));
      });
    }
    process.stderr.write(`round ${r + 1}/${rounds}\n`);
  }
  const total = files.reduce((n, f) => n + f.data.length, 0);
  const rows = list.map((codec) => {
    const s = samples.get(codec.name);
    const ms = (dir) => s[dir].reduce((sum, xs) => sum + median(xs), 0);
    const size = packed.get(codec.name).reduce((n, p) => n + p.length, 0);
    return { name: codec.name, c: total / 1e3 / ms('c'), d: total / 1e3 / ms('d'), ratio: size / total };
  });
  const base = rows[0];
  const wasmSizes = ['quazel.wasm', 'quazel-decode.wasm'].map((f) => {
    const b = fs.readFileSync(path.join(root, 'build-wasm', f));
    return { f, size: b.length, gz: zlib.gzipSync(b, { level: 9 }).length };
  });
  const zstdWasm = fs.readFileSync(path.join(root, 'js', 'node_modules', '@bokuweb/zstd-wasm', 'dist', 'common', 'zstd.wasm'));
  wasmSizes.push({ f: 'zstd.wasm (@bokuweb/zstd-wasm)', size: zstdWasm.length, gz: zlib.gzipSync(zstdWasm, { level: 9 }).length });

  console.log(`${files.length} files, ${total} bytes; ${rounds} rounds, medians; Node.js ${process.version}\n`);
  console.log('| codec | compress MB/s | decompress MB/s | ratio | compress vs add-on | decompress vs add-on |');
  console.log('|---|---:|---:|---:|---:|---:|');
  for (const r of rows) {
    console.log(`| ${r.name} | ${r.c.toFixed(0)} | ${r.d.toFixed(0)} | ${r.ratio.toFixed(3)} | ` +
      `${(r.c / base.c).toFixed(2)} | ${(r.d / base.d).toFixed(2)} |`);
  }
  console.log('\n| module | bytes | gzip -9 |');
  console.log('|---|---:|---:|');
  for (const w of wasmSizes) console.log(`| ${w.f} | ${w.size} | ${w.gz} |`);
}

main().catch((e) => {
  console.error(e);
  process.exit(1);
});
