'use strict';
// The Transform streams: the same bytes as the whole-buffer functions
// however the input is split, pipeline() and its errors, back-pressure.
const test = require('node:test');
const assert = require('node:assert/strict');
const { Readable, Writable, PassThrough } = require('node:stream');
const { pipeline } = require('node:stream/promises');
const { quazel, dataOf } = require('./helpers');

// A Readable of `data` in pieces of `size` bytes.
function pieces(data, size) {
  const parts = [];
  for (let i = 0; i < data.length; i += size) parts.push(data.subarray(i, i + size));
  return Readable.from(parts, { objectMode: false });
}

async function collect(...streams) {
  const out = [];
  await pipeline(...streams, async function* (source) {
    for await (const chunk of source) out.push(chunk);
  });
  return Buffer.concat(out);
}

test('createCompress writes what compress writes, however the input is split', async () => {
  const data = dataOf('text', 5 * 65536 + 321);
  for (const level of [1, 6]) {
    const expect = quazel.compress(data, { level });
    for (const size of [1000, 65536, 100000, data.length]) {
      const got = await collect(pieces(data, size), quazel.createCompress({ level }));
      assert.ok(got.equals(expect), `level ${level}, pieces of ${size}`);
    }
  }
  const plain = await collect(pieces(data, 7000), quazel.createCompress({ endMark: false }));
  assert.ok(plain.equals(quazel.compress(data, { endMark: false })));
  assert.ok((await collect(Readable.from([]), quazel.createCompress())).equals(quazel.compress(Buffer.alloc(0))));
});

test('createDecompress decodes streams fed in any pieces, one byte at a time included', async () => {
  const data = dataOf('text', 3 * 65536 + 77);
  const packed = Buffer.concat([quazel.compress(data), quazel.compress(data.subarray(0, 1000), { level: 9 })]);
  const expect = Buffer.concat([data, data.subarray(0, 1000)]);
  for (const size of [13, 4096, packed.length]) {
    const got = await collect(pieces(packed, size), quazel.createDecompress());
    assert.ok(got.equals(expect), `pieces of ${size}`);
  }
  // One byte at a time through a whole (small) stream.
  const small = dataOf('random', 3000);
  const got = await collect(pieces(quazel.compress(small), 1), quazel.createDecompress());
  assert.ok(got.equals(small));
});

test('compress and decompress streams chained in one pipeline', async () => {
  const data = dataOf('random', 400000);
  const got = await collect(pieces(data, 30000), quazel.createCompress({ level: 3 }), quazel.createDecompress());
  assert.ok(got.equals(data));
});

test('a damaged or cut stream fails the pipeline with the library error', async () => {
  const data = dataOf('text', 200000);
  // Without a seek table the stream ends with its end chunk, which the
  // cut takes away.
  const packed = quazel.compress(data, { seekTable: false });
  const cut = packed.subarray(0, packed.length - 10);
  await assert.rejects(collect(pieces(cut, 5000), quazel.createDecompress()), {
    code: 'QUAZEL_ERR_TRUNCATED',
    message: 'quazel: truncated stream',
  });
  const bad = Buffer.from(packed);
  bad[5000] ^= 1;
  const seen = [];
  await assert.rejects(
    pipeline(pieces(bad, 5000), quazel.createDecompress(), new Writable({
      write(chunk, enc, cb) {
        seen.push(chunk);
        cb();
      },
    })),
    { code: 'QUAZEL_ERR_CORRUPT' });
  // What came out before the damaged chunk is the data's start.
  const prefix = Buffer.concat(seen);
  assert.ok(prefix.equals(data.subarray(0, prefix.length)));
  await assert.rejects(collect(Readable.from([Buffer.from('not a stream')]), quazel.createDecompress()), {
    code: 'QUAZEL_ERR_CORRUPT',
  });
  const limited = quazel.createDecompress({ maxOutputLength: 100000 });
  await assert.rejects(collect(pieces(packed, 5000), limited), { code: 'ERR_BUFFER_TOO_LARGE' });
});

test('flush() pushes out a chunk that decodes to everything written so far', async () => {
  const c = quazel.createCompress();
  const out = [];
  c.on('data', (chunk) => out.push(chunk));
  c.write(Buffer.from('first part; '));
  await new Promise((resolve, reject) => c.flush((err) => (err ? reject(err) : resolve())));
  await new Promise((resolve) => setImmediate(resolve));
  const sofar = Buffer.concat(out);
  assert.equal(quazel.decompress(sofar, { checkEndMark: false }).toString(), 'first part; ');
  c.end(Buffer.from('second part'));
  await new Promise((resolve) => c.on('end', resolve));
  assert.equal(quazel.decompress(Buffer.concat(out)).toString(), 'first part; second part');
});

// A Readable of `data` in pieces of `size` bytes, made only when asked
// for; pulled() says how many bytes it has handed out.
function counted(data, size) {
  let at = 0;
  const r = new Readable({
    highWaterMark: size,
    read() {
      if (at >= data.length) {
        this.push(null);
        return;
      }
      this.push(data.subarray(at, at + size));
      at += size;
    },
  });
  r.pulled = () => at;
  return r;
}

// A Writable that takes a chunk per turn of the event loop; lead() is the
// most the producer was ahead of it (in source bytes).
function slowSink(source) {
  let received = 0;
  let lead = 0;
  const w = new Writable({
    highWaterMark: 1 << 16,
    write(chunk, enc, cb) {
      received += chunk.length;
      lead = Math.max(lead, source.pulled() - received);
      setImmediate(cb);
    },
  });
  w.received = () => received;
  w.lead = () => lead;
  return w;
}

test('flush() between writes, none waited for, cuts a chunk exactly there', async () => {
  const a = dataOf('text', 1000);
  const b = dataOf('text', 70000);
  const c = quazel.createCompress({ seekTable: false });
  const got = collect(c);
  c.write(a);
  c.flush();
  c.write(b);
  c.flush();
  c.flush();
  c.end();
  const packed = await got;
  assert.ok(quazel.decompress(packed).equals(Buffer.concat([a, b])));
  // The first chunk holds `a` alone: the output starts with the stream
  // of `a` (identifier, end-mark announcement, one data chunk), less the
  // 24-byte end chunk that closes it.
  const alone = quazel.compress(a, { seekTable: false });
  const endChunkLen = 24;
  assert.ok(packed.subarray(0, alone.length - endChunkLen).equals(alone.subarray(0, alone.length - endChunkLen)));
  assert.ok(!packed.equals(quazel.compress(Buffer.concat([a, b]), { seekTable: false })), 'the flush cut a chunk');
});

test('back-pressure: a slow reader holds the source back in both directions', async () => {
  // Random data: a stream about as long as its data, so that source and
  // sink count comparable bytes.
  const data = dataOf('random', 24 << 20);
  const packed = quazel.compress(data);
  for (const [what, input, transform] of [
    ['compress', data, () => quazel.createCompress({ highWaterMark: 1 << 16, seekTable: false })],
    ['decompress', packed, () => quazel.createDecompress({ highWaterMark: 1 << 16 })],
  ]) {
    const src = counted(input, 1 << 14);
    const sink = slowSink(src);
    await pipeline(src, transform(), sink);
    assert.ok(Math.abs(sink.received() - data.length) < 1 << 12, what);
    // The source never ran more than a few chunks ahead, though 24 MiB
    // went through.
    assert.ok(sink.lead() < 2 << 20, `${what}: the source ran ${sink.lead()} bytes ahead`);
  }
  // And write() says to wait while nothing reads.
  const c = quazel.createCompress({ highWaterMark: 1024 });
  let writes = 0;
  while (c.write(dataOf('random', 4096)) && writes < 1000) ++writes;
  assert.ok(writes < 1000, 'write() returned false');
  c.destroy();
});

test('a PassThrough in between and objectMode-free string writes', async () => {
  const got = await collect(Readable.from(['abc', 'def']), quazel.createCompress(), new PassThrough(), quazel.createDecompress());
  assert.equal(got.toString(), 'abcdef');
});
