'use strict';
// The package and the quazel tool read each other's files, byte for byte:
// the same data and level make the same stream, and each decodes the
// other's output.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { pipeline } = require('node:stream/promises');
const { quazel, corpusFiles, tool, toolSkip, dataOf } = require('./helpers');

test('the corpus: Node writes what the tool writes, at levels 1, 4 and 9', { skip: toolSkip }, () => {
  for (const file of corpusFiles) {
    const data = fs.readFileSync(file);
    for (const level of [1, 4, 9]) {
      const fromTool = tool(['-c', `-${level}`], data);
      assert.ok(quazel.compress(data, { level }).equals(fromTool), `${path.basename(file)}, level ${level}`);
      assert.ok(quazel.decompress(fromTool).equals(data), `${path.basename(file)}: Node reads the tool's`);
    }
  }
});

test('the tool decodes what Node writes, whole and through the Transform', { skip: toolSkip }, async () => {
  const tmp = fs.mkdtempSync(path.join(os.tmpdir(), 'quazel-js-'));
  try {
    for (const file of corpusFiles.slice(0, 4)) {
      const data = fs.readFileSync(file);
      assert.ok(tool(['-d', '-c'], quazel.compress(data, { level: 6 })).equals(data), path.basename(file));
      // A file written by a pipeline, read back by the tool from disk.
      const out = path.join(tmp, `${path.basename(file)}.qz`);
      await pipeline(fs.createReadStream(file), quazel.createCompress(), fs.createWriteStream(out));
      assert.ok(tool(['-d', '-c', out]).equals(data), `${path.basename(file)} through a pipeline`);
      tool(['-t', out]);
    }
  } finally {
    fs.rmSync(tmp, { recursive: true, force: true });
  }
});

test('edge sizes, both ways', { skip: toolSkip }, () => {
  for (const n of [0, 1, 65535, 65536, 65537, 200000]) {
    const data = dataOf('text', n);
    const fromTool = tool(['-c'], data);
    assert.ok(quazel.compress(data).equals(fromTool), `${n} bytes`);
    assert.ok(quazel.decompress(fromTool).equals(data), `${n} bytes, Node reads`);
    assert.ok(tool(['-d', '-c'], quazel.compress(data, { level: 9 })).equals(data), `${n} bytes, tool reads`);
  }
});

test('the block format (--raw), both ways', { skip: toolSkip }, () => {
  for (const file of corpusFiles.slice(0, 5)) {
    const data = fs.readFileSync(file);
    for (const level of [1, 9]) {
      const fromTool = tool(['-c', '--raw', `-${level}`], data);
      assert.ok(quazel.compressBlock(data, { level }).equals(fromTool), `${path.basename(file)}, level ${level}`);
      assert.ok(quazel.decompressBlock(fromTool).equals(data));
    }
    assert.ok(tool(['-d', '-c', '--raw'], quazel.compressBlock(data)).equals(data));
  }
});

test('a stream the tool rejects, Node rejects too', { skip: toolSkip }, () => {
  const data = fs.readFileSync(corpusFiles[0]);
  const cut = tool(['-c', '--no-seek-table'], data).subarray(0, -7);
  assert.throws(() => tool(['-d', '-c'], cut));
  assert.throws(() => quazel.decompress(cut), { code: 'QUAZEL_ERR_TRUNCATED' });
});

test('the seek table: written by default as the tool writes it, left out on request', { skip: toolSkip }, () => {
  const data = dataOf('text', 300000);
  const withTable = quazel.compress(data);
  const without = quazel.compress(data, { seekTable: false });
  assert.ok(withTable.equals(tool(['-c'], data)));
  assert.ok(without.equals(tool(['-c', '--no-seek-table'], data)));
  // The table closes the stream with its footer; every reader skips it.
  assert.equal(withTable.subarray(-4).toString('latin1'), 'qzST');
  assert.ok(withTable.length > without.length);
  assert.ok(quazel.decompress(withTable).equals(data));
  assert.ok(quazel.decompress(without).equals(data));
});
