'use strict';
// The WebAssembly build under Node, without the add-on: the same bytes as
// the native library and the tool, the decoder-only build, hostile input.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { quazel, checkout, corpusFiles, sizes, kinds, dataOf, randomBytes } = require('./helpers');

// build-wasm/ of the checkout (wasm/build.sh), or QUAZEL_WASM_DIR.
const wasmDir = process.env.QUAZEL_WASM_DIR || path.join(checkout, 'build-wasm');
const haveWasm = fs.existsSync(path.join(wasmDir, 'quazel.wasm'));
const skip = haveWasm ? false : `no WebAssembly build in ${wasmDir} (run wasm/build.sh)`;
if (!haveWasm && process.env.QUAZEL_REQUIRE_WASM) throw new Error(`QUAZEL_REQUIRE_WASM is set and ${skip}`);

const load = (options) => require(path.join(wasmDir, 'quazel-wasm.js')).load(options);

test('the wasm build writes what the native library writes, and reads it', { skip }, async () => {
  const w = await load();
  assert.equal(w.version, quazel.version);
  assert.ok(w.canCompress);
  for (const file of corpusFiles) {
    const data = fs.readFileSync(file);
    for (const level of [1, 9]) {
      const native = quazel.compress(data, { level });
      assert.ok(Buffer.from(w.compress(data, { level })).equals(native), `${path.basename(file)}, level ${level}`);
      assert.ok(Buffer.from(w.decompress(native)).equals(data), path.basename(file));
    }
    const block = quazel.compressBlock(data);
    assert.ok(Buffer.from(w.compressBlock(data)).equals(block));
    assert.ok(Buffer.from(w.decompressBlock(block)).equals(data));
  }
  for (const kind of kinds) {
    for (const n of sizes) {
      const data = dataOf(kind, n);
      assert.ok(Buffer.from(w.compress(data, { endMark: false })).equals(quazel.compress(data, { endMark: false })), `${kind} ${n}`);
      assert.ok(Buffer.from(w.decompress(w.compress(data))).equals(data), `${kind} ${n}`);
      assert.ok(Buffer.from(w.decompressBlock(w.compressBlock(data, { level: 5 }))).equals(data), `${kind} ${n}`);
    }
  }
});

test('the decoder-only build decodes, is smaller, and says it cannot compress', { skip }, async () => {
  const d = await load({ decoderOnly: true });
  assert.equal(d.canCompress, false);
  const data = fs.readFileSync(corpusFiles[1]);
  assert.ok(Buffer.from(d.decompress(quazel.compress(data))).equals(data));
  assert.ok(Buffer.from(d.decompressBlock(quazel.compressBlock(data))).equals(data));
  assert.throws(() => d.compress(data), { code: 'ERR_QUAZEL_DECODER_ONLY' });
  const full = fs.statSync(path.join(wasmDir, 'quazel.wasm')).size;
  const small = fs.statSync(path.join(wasmDir, 'quazel-decode.wasm')).size;
  assert.ok(small < full * 0.75, `decoder-only ${small} bytes, full ${full}`);
});

test('hostile input gets the library errors; memory is reused across calls', { skip }, async () => {
  const w = await load();
  const data = dataOf('text', 300000);
  const packed = w.compress(data);
  const cases = [
    ['cut', packed.subarray(0, packed.length - 3), ['QUAZEL_ERR_TRUNCATED', 'QUAZEL_ERR_CORRUPT']],
    ['cut inside a chunk', packed.subarray(0, 5000), ['QUAZEL_ERR_TRUNCATED', 'QUAZEL_ERR_CORRUPT']],
    ['not a stream', randomBytes(3000, 5), ['QUAZEL_ERR_CORRUPT', 'QUAZEL_ERR_UNSUPPORTED']],
  ];
  const flipped = Uint8Array.from(packed);
  flipped[packed.length >> 1] ^= 0xff;
  cases.push(['a changed byte', flipped, ['QUAZEL_ERR_CORRUPT', 'QUAZEL_ERR_UNSUPPORTED_COPY4']]);
  for (const [what, bytes, codes] of cases) {
    assert.throws(() => w.decompress(bytes), (e) => codes.includes(e.code) && /^quazel: /.test(e.message), what);
  }
  assert.throws(() => w.decompressBlock(Uint8Array.from([0xff, 0xff, 0xff, 0xff, 0x0f, 0])), {
    code: 'QUAZEL_ERR_CORRUPT',
  });
  assert.throws(() => w.decompress(w.compress(new Uint8Array(4 << 20)), { maxOutputLength: 1 << 20 }), {
    code: 'ERR_BUFFER_TOO_LARGE',
  });
  assert.throws(() => w.compress(data, { level: 10 }), { code: 'ERR_OUT_OF_RANGE' });
  // Errors free what they allocated: the heap does not grow over many.
  const before = w._m.HEAPU8.length;
  for (let i = 0; i < 200; ++i) {
    assert.throws(() => w.decompress(flipped));
    w.decompress(packed);
  }
  assert.equal(w._m.HEAPU8.length, before);
});

test('the wasm module names the codes as the add-on does', { skip }, () => {
  const { CODE_NAMES } = require(path.join(wasmDir, 'quazel-wasm.js'));
  const byName = Object.fromEntries(Object.entries(CODE_NAMES).map(([n, name]) => [name, Number(n)]));
  assert.deepEqual(byName, { ...quazel.codes });
});

test('inputs larger than the initial memory grow it and round-trip', { skip }, async () => {
  const w = await load();
  const before = w._m.HEAPU8.length;
  const data = randomBytes(before + (8 << 20), 3);
  const packed = w.compress(data);
  assert.ok(Buffer.from(packed).equals(quazel.compress(data)));
  assert.ok(Buffer.from(w.decompress(packed)).equals(data));
  assert.ok(Buffer.from(w.decompressBlock(w.compressBlock(data))).equals(data));
  assert.ok(w._m.HEAPU8.length > before);
});
