// Compiled (never run) by the type check in scripts/js_test.sh: the
// declarations in index.d.ts describe the package's API as the tests use it.
import * as quazel from '..';
import { pipeline } from 'node:stream/promises';
import { createReadStream, createWriteStream } from 'node:fs';

const packed: Buffer = quazel.compress('text', { level: 9, endMark: false });
const back: Buffer = quazel.decompress(packed, { checkEndMark: true, maxOutputLength: 1 << 20 });
const block: Buffer = quazel.compressBlock(new Uint8Array(10), { level: quazel.constants.MAX_LEVEL });
quazel.decompressBlock(block.buffer);
async function io(): Promise<void> {
  const p: Buffer = await quazel.compressAsync(back);
  await quazel.decompressAsync(p);
  await quazel.decompressBlockAsync(await quazel.compressBlockAsync(new DataView(p.buffer)));
  const c: quazel.Compress = quazel.createCompress({ level: 3, highWaterMark: 1 << 16 });
  c.flush((err) => {
    if (err) throw err;
  });
  await pipeline(createReadStream('a'), c, createWriteStream('a.qz'));
  await pipeline(createReadStream('a.qz'), quazel.createDecompress(), createWriteStream('a'));
  try {
    quazel.decompress(Buffer.alloc(3));
  } catch (e) {
    const err = e as quazel.QuazelError;
    const code: string = err.code;
    console.log(code, err.errno, quazel.version);
  }
}
void io;
console.log(quazel.codes.QUAZEL_ERR_CORRUPT);
