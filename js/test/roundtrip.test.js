'use strict';
// Round trips of every size class and kind of data, through every entry
// point: sync, async, block, stream, every level.
const test = require('node:test');
const assert = require('node:assert/strict');
const { quazel, sizes, kinds, dataOf } = require('./helpers');

for (const kind of kinds) {
  test(`stream and block round trips of ${kind} data at every size`, async () => {
    for (const n of sizes) {
      const data = dataOf(kind, n);
      const packed = quazel.compress(data);
      assert.ok(quazel.decompress(packed).equals(data), `stream, ${n} bytes`);
      assert.ok((await quazel.compressAsync(data)).equals(packed), `compressAsync, ${n} bytes`);
      assert.ok((await quazel.decompressAsync(packed)).equals(data), `decompressAsync, ${n} bytes`);

      const block = quazel.compressBlock(data);
      assert.ok(quazel.decompressBlock(block).equals(data), `block, ${n} bytes`);
      assert.ok((await quazel.compressBlockAsync(data)).equals(block), `compressBlockAsync, ${n} bytes`);
      assert.ok((await quazel.decompressBlockAsync(block)).equals(data), `decompressBlockAsync, ${n} bytes`);
    }
  });
}

test('every level round-trips and is the format of level 1', () => {
  const data = dataOf('text', 200000);
  let previous = Infinity;
  for (let level = quazel.constants.MIN_LEVEL; level <= quazel.constants.MAX_LEVEL; ++level) {
    const packed = quazel.compress(data, { level });
    assert.ok(quazel.decompress(packed).equals(data), `level ${level}`);
    const block = quazel.compressBlock(data, { level });
    assert.ok(quazel.decompressBlock(block).equals(data), `block, level ${level}`);
    if (level === quazel.constants.MAX_LEVEL) assert.ok(block.length < previous, 'level 9 is the smallest');
    if (level === 1) previous = block.length;
  }
});

test('without an end mark the stream is shorter, and the decoder takes it either way', () => {
  const data = dataOf('text', 100000);
  const marked = quazel.compress(data);
  const plain = quazel.compress(data, { endMark: false });
  assert.ok(plain.length < marked.length);
  assert.ok(quazel.decompress(plain).equals(data));
  assert.ok(quazel.decompress(plain, { checkEndMark: false }).equals(data));
  assert.ok(quazel.decompress(marked, { checkEndMark: false }).equals(data));
});

test('concatenated streams decode to the concatenated data', () => {
  const a = dataOf('text', 70000);
  const b = dataOf('random', 1000);
  const both = Buffer.concat([quazel.compress(a), quazel.compress(b, { level: 9 })]);
  assert.ok(quazel.decompress(both).equals(Buffer.concat([a, b])));
});

test('every kind of input: strings, typed arrays, views, ArrayBuffers', () => {
  const bytes = dataOf('text', 5000);
  const inputs = [
    bytes,
    new Uint8Array(bytes),
    new DataView(bytes.buffer, bytes.byteOffset, bytes.byteLength),
    bytes.buffer.slice(bytes.byteOffset, bytes.byteOffset + bytes.byteLength),
  ];
  for (const input of inputs) {
    assert.ok(quazel.decompress(quazel.compress(input)).equals(bytes), input.constructor.name);
    assert.ok(quazel.decompressBlock(quazel.compressBlock(input)).equals(bytes), input.constructor.name);
  }
  // A view into the middle of a larger buffer is read from its offset.
  const inner = new Uint16Array(bytes.buffer, bytes.byteOffset + 1000, 100);
  const expect = Buffer.from(bytes.buffer, bytes.byteOffset + 1000, 200);
  assert.ok(quazel.decompress(quazel.compress(inner)).equals(expect));
  assert.equal(quazel.decompress(quazel.compress('héllo')).toString(), 'héllo');
});

test('many async calls at once all settle with their own results', async () => {
  const inputs = Array.from({ length: 64 }, (_, i) => dataOf(i % 2 ? 'text' : 'random', 1000 + i * 5000));
  const packed = await Promise.all(inputs.map((d, i) => quazel.compressAsync(d, { level: 1 + (i % 9) })));
  const back = await Promise.all(packed.map((p) => quazel.decompressAsync(p)));
  const blocks = await Promise.all(inputs.map((d) => quazel.compressBlockAsync(d)));
  const blocksBack = await Promise.all(blocks.map((b) => quazel.decompressBlockAsync(b)));
  for (let i = 0; i < inputs.length; ++i) {
    assert.ok(packed[i].equals(quazel.compress(inputs[i], { level: 1 + (i % 9) })), `compress ${i}`);
    assert.ok(back[i].equals(inputs[i]), `decompress ${i}`);
    assert.ok(blocksBack[i].equals(inputs[i]), `block ${i}`);
  }
  // And failures among them reject only their own Promise.
  const mixed = await Promise.allSettled([
    quazel.decompressAsync(packed[0]),
    quazel.decompressAsync(Buffer.from('not a stream at all')),
    quazel.decompressAsync(packed[1]),
  ]);
  assert.deepEqual(mixed.map((r) => r.status), ['fulfilled', 'rejected', 'fulfilled']);
  assert.equal(mixed[1].reason.code, 'QUAZEL_ERR_CORRUPT');
});

test('the async forms leave the event loop free while they work', async () => {
  const data = dataOf('text', 8 << 20);
  let ticks = 0;
  const timer = setInterval(() => ++ticks, 1);
  await quazel.compressAsync(data, { level: 9 });
  clearInterval(timer);
  assert.ok(ticks > 0, 'the timer ran while compressing');
});
