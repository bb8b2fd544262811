'use strict';
// Input that is damaged, cut short, not the format at all, or that claims
// more than it could hold: a clear error, and no output that was not
// verified.
const test = require('node:test');
const assert = require('node:assert/strict');
const { quazel, dataOf, randomBytes } = require('./helpers');

// Expects fn to throw (or reject) an Error with one of `codes`, and the
// library's message.
async function rejects(fn, codes, what) {
  let err = null;
  try {
    await fn();
  } catch (e) {
    err = e;
  }
  assert.ok(err instanceof Error, `${what}: no error`);
  assert.ok(codes.includes(err.code), `${what}: code ${err.code}, message ${err.message}`);
  if (err.code.startsWith('QUAZEL_')) {
    assert.match(err.message, /^quazel: /, what);
    assert.equal(typeof err.errno, 'number');
  }
}

const data = dataOf('text', 3 * 65536 + 100);
const packed = quazel.compress(data);

test('a stream cut anywhere fails: truncated, or corrupt when cut inside a chunk', async () => {
  // Nothing, and the stream identifier alone, are streams without data.
  const identifierLen = 10;
  assert.equal(quazel.decompress(packed.subarray(0, 0)).length, 0);
  assert.equal(quazel.decompress(packed.subarray(0, identifierLen)).length, 0);
  // Every other cut of the first 64 bytes, then cuts through the rest.
  const cuts = [];
  for (let i = 1; i < 64; ++i) if (i !== identifierLen) cuts.push(i);
  for (let i = 64; i < packed.length; i += 997) cuts.push(i);
  cuts.push(packed.length - 1);
  for (const cut of cuts) {
    const part = packed.subarray(0, cut);
    const codes = ['QUAZEL_ERR_TRUNCATED', 'QUAZEL_ERR_CORRUPT'];
    await rejects(() => quazel.decompress(part), codes, `cut at ${cut}`);
    await rejects(() => quazel.decompressAsync(part), codes, `async, cut at ${cut}`);
  }
});

test('a changed byte anywhere fails, or (a copy that still makes the same bytes) decodes right', async () => {
  let failed = 0;
  for (let i = 0; i < packed.length; i += 331) {
    const bad = Buffer.from(packed);
    bad[i] ^= 0x5a;
    let out = null;
    try {
      out = quazel.decompress(bad);
    } catch (e) {
      ++failed;
      assert.ok(
        ['QUAZEL_ERR_CORRUPT', 'QUAZEL_ERR_END_MISMATCH', 'QUAZEL_ERR_TRUNCATED', 'QUAZEL_ERR_UNSUPPORTED',
          'QUAZEL_ERR_UNSUPPORTED_COPY4'].includes(e.code),
        `byte ${i}: ${e.code} ${e.message}`);
    }
    // Only verified data comes out: a change the checksum lets through
    // made no change to the data.
    if (out !== null) assert.ok(out.equals(data), `byte ${i} changed the data`);
  }
  assert.ok(failed > 0);
});

test('input that is not a stream or not a block', async () => {
  const cases = [
    ['text', Buffer.from('plain text, not compressed')],
    ['random', randomBytes(5000, 99)],
    ['a block given to the stream decoder', quazel.compressBlock(data)],
  ];
  for (const [what, bytes] of cases) {
    await rejects(() => quazel.decompress(bytes), ['QUAZEL_ERR_CORRUPT', 'QUAZEL_ERR_UNSUPPORTED'], what);
  }
  await rejects(() => quazel.decompressBlock(Buffer.alloc(0)), ['QUAZEL_ERR_CORRUPT'], 'an empty block');
  await rejects(() => quazel.decompressBlock(packed), ['QUAZEL_ERR_CORRUPT'], 'a stream as a block');
  const block = quazel.compressBlock(data);
  await rejects(() => quazel.decompressBlock(block.subarray(0, block.length - 3)), ['QUAZEL_ERR_CORRUPT'], 'a cut block');
});

test('a block that claims more than it could hold fails at once, allocating nothing', async () => {
  // Preambles claiming 2^32 - 1 and 2^31 bytes with a few bytes of body:
  // far more than 64 bytes per 3 input bytes.
  const claims = [Buffer.from([0xff, 0xff, 0xff, 0xff, 0x0f, 0x00]), Buffer.from([0x80, 0x80, 0x80, 0x80, 0x08, 1, 2])];
  const before = process.memoryUsage().arrayBuffers;
  for (const claim of claims) {
    await rejects(() => quazel.decompressBlock(claim), ['QUAZEL_ERR_CORRUPT'], 'huge claim');
    await rejects(() => quazel.decompressBlockAsync(claim), ['QUAZEL_ERR_CORRUPT'], 'huge claim, async');
  }
  assert.ok(process.memoryUsage().arrayBuffers - before < 1 << 20);
});

test('a stream whose chunks claim more than they hold fails, allocating little', async () => {
  const identifier = packed.subarray(0, 10);
  const header = (type, len) => Buffer.from([type, len & 0xff, (len >> 8) & 0xff, (len >> 16) & 0xff]);
  const crc = Buffer.alloc(4);
  const cases = [
    // A compressed chunk announcing a 16 MiB body that never comes.
    ['16 MiB body claimed', Buffer.concat([identifier, header(0x00, 0xffffff), crc, Buffer.alloc(16)])],
    // A compressed chunk whose block claims 2^32 - 1 bytes of data.
    ['huge block in a chunk', Buffer.concat([identifier, header(0x00, 10), crc, Buffer.from([0xff, 0xff, 0xff, 0xff, 0x0f, 0])])],
    // A stored chunk longer than a chunk's data may be.
    ['stored chunk too long', Buffer.concat([identifier, header(0x01, 4 + 70000), crc, Buffer.alloc(70000)])],
  ];
  // Chunks longer than the format allows are unsupported; the rest corrupt.
  const codes = ['QUAZEL_ERR_CORRUPT', 'QUAZEL_ERR_TOO_LARGE', 'QUAZEL_ERR_UNSUPPORTED'];
  const before = process.memoryUsage().arrayBuffers;
  for (const [what, bytes] of cases) {
    await rejects(() => quazel.decompress(bytes), codes, what);
    await rejects(() => quazel.decompressAsync(bytes), codes, what);
  }
  assert.ok(process.memoryUsage().arrayBuffers - before < 4 << 20);
});

test('maxOutputLength bounds what a decoder makes', async () => {
  const zeros = quazel.compress(Buffer.alloc(10 << 20));
  await rejects(() => quazel.decompress(zeros, { maxOutputLength: 1 << 20 }), ['ERR_BUFFER_TOO_LARGE'], 'stream');
  await rejects(() => quazel.decompressAsync(zeros, { maxOutputLength: 1 << 20 }), ['ERR_BUFFER_TOO_LARGE'], 'async');
  assert.equal(quazel.decompress(zeros, { maxOutputLength: 10 << 20 }).length, 10 << 20);
  const block = quazel.compressBlock(Buffer.alloc(100000));
  await rejects(() => quazel.decompressBlock(block, { maxOutputLength: 99999 }), ['ERR_BUFFER_TOO_LARGE'], 'block');
  assert.equal(quazel.decompressBlock(block, { maxOutputLength: 100000 }).length, 100000);
});

test('bad arguments: Node-style errors, and rejected Promises from the async forms', async () => {
  const cases = [
    [() => quazel.compress(data, { level: 0 }), 'ERR_OUT_OF_RANGE'],
    [() => quazel.compress(data, { level: 10 }), 'ERR_OUT_OF_RANGE'],
    [() => quazel.compressBlock(data, { level: 1.5 }), 'ERR_OUT_OF_RANGE'],
    [() => quazel.compress(42), 'ERR_INVALID_ARG_TYPE'],
    [() => quazel.decompress(null), 'ERR_INVALID_ARG_TYPE'],
    [() => quazel.compress(data, 'fast'), 'ERR_INVALID_ARG_TYPE'],
    [() => quazel.compress(data, { endMark: 1 }), 'ERR_INVALID_ARG_TYPE'],
    [() => quazel.decompress(packed, { maxOutputLength: -1 }), 'ERR_OUT_OF_RANGE'],
    [() => quazel.compressAsync(data, { level: 99 }), 'ERR_OUT_OF_RANGE'],
    [() => quazel.decompressBlockAsync({}), 'ERR_INVALID_ARG_TYPE'],
    [() => quazel.createCompress({ level: -3 }), 'ERR_OUT_OF_RANGE'],
  ];
  for (const [fn, code] of cases) await rejects(fn, [code], fn.toString());
  const p = quazel.compressAsync(data, { level: 99 });
  assert.ok(p instanceof Promise, 'the async forms reject rather than throw');
  await assert.rejects(p, { code: 'ERR_OUT_OF_RANGE' });
});

test('every status code of the C interface has its name, and the library a message for it', () => {
  const fs = require('node:fs');
  const path = require('node:path');
  const { checkout, packageDir } = require('./helpers');
  const header = fs.readFileSync(path.join(checkout, 'include', 'quazel', 'quazel_c.h'), 'utf8');
  const declared = Object.fromEntries(
    [...header.matchAll(/^\s*(QUAZEL_(?:EOF|ERR_\w+)) = (\d+)/gm)].map((m) => [m[1], Number(m[2])]));
  assert.ok(Object.keys(declared).length >= 20);
  assert.deepEqual({ ...quazel.codes }, declared);
  const native = require(path.join(packageDir, 'build', 'Release', 'quazel.node'));
  for (const c of native.codes) {
    assert.notEqual(c.message, native.unknownCodeMessage, c.name);
    assert.match(c.message, /^(quazel: |EOF$|unexpected EOF$)/, c.name);
  }
});
