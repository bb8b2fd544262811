'use strict';
// What the tests share: the package under test, the corpus, the quazel
// tool and data made to measure.
const fs = require('node:fs');
const path = require('node:path');
const { spawnSync } = require('node:child_process');

const checkout = path.resolve(__dirname, '..', '..');

// The package: this folder, or an installed copy (QUAZEL_JS_PACKAGE, the
// folder npm installed the tarball into), so that the same tests check
// what a user gets.
const packageDir = process.env.QUAZEL_JS_PACKAGE || path.resolve(__dirname, '..');
const quazel = require(packageDir);

const corpusDir = path.join(checkout, 'testdata', 'bench');
const corpusFiles = [
  ...fs
    .readdirSync(corpusDir)
    .filter((f) => fs.statSync(path.join(corpusDir, f)).isFile() && f !== 'SOURCES.md')
    .map((f) => path.join(corpusDir, f)),
  path.join(checkout, 'testdata', 'Quillfeather.txt'),
].sort();

// The quazel tool, from QUAZEL_TOOL or the release build. Tests that need
// it skip with this message when it is missing, unless QUAZEL_REQUIRE_TOOL
// is set, where they fail.
const toolPath = process.env.QUAZEL_TOOL || path.join(checkout, 'build', 'cmd', 'quazel', 'quazel');
const haveTool = fs.existsSync(toolPath);
const toolSkip = haveTool
  ? false
  : `the quazel tool is not at ${toolPath} (build the release preset or set QUAZEL_TOOL)`;
if (!haveTool && process.env.QUAZEL_REQUIRE_TOOL) {
  throw new Error(`QUAZEL_REQUIRE_TOOL is set and ${toolSkip}`);
}

// Runs the tool with `args`, `input` on standard input; returns its
// standard output, and fails on a non-zero exit.
function tool(args, input) {
  const r = spawnSync(toolPath, args, { input, maxBuffer: 1 << 30 });
  if (r.status !== 0) {
    throw new Error(`quazel ${args.join(' ')} exited ${r.status}: ${r.stderr}`);
  }
  return r.stdout;
}

// Deterministic bytes: a linear congruential generator, so that every run
// tests the same data.
function randomBytes(n, seed = 1) {
  const out = Buffer.alloc(n);
  let x = seed >>> 0;
  for (let i = 0; i < n; ++i) {
    x = (Math.imul(x, 1664525) + 1013904223) >>> 0;
    out[i] = x >>> 24;
  }
  return out;
}

// Text-like bytes that compress: words from a small vocabulary.
function textBytes(n, seed = 7) {
  const words = ['quazel', 'stream', 'block', 'chunk', 'the', 'of', 'and', 'data', 'copy', 'literal'];
  const r = randomBytes(n, seed);
  const parts = [];
  let len = 0;
  for (let i = 0; len < n; ++i) {
    const w = words[r[i % n] % words.length] + (r[(i * 7) % n] % 5 === 0 ? '.\n' : ' ');
    parts.push(w);
    len += w.length;
  }
  return Buffer.from(parts.join('').slice(0, n));
}

// The sizes around every boundary of the formats: empty, tiny, one short
// of a chunk (65536 bytes), one chunk, one past, several chunks, and one
// larger than the Transform's buffers.
const sizes = [0, 1, 2, 3, 15, 16, 17, 63, 64, 65, 4095, 65535, 65536, 65537, 3 * 65536 + 5, 1 << 20];

// Every kind of data the encoders treat differently.
function dataOf(kind, n) {
  switch (kind) {
    case 'zeros':
      return Buffer.alloc(n);
    case 'random':
      return randomBytes(n);
    case 'text':
      return textBytes(n);
    default:
      throw new Error(kind);
  }
}
const kinds = ['zeros', 'random', 'text'];

module.exports = {
  quazel,
  packageDir,
  checkout,
  corpusFiles,
  toolPath,
  toolSkip,
  tool,
  randomBytes,
  textBytes,
  sizes,
  kinds,
  dataOf,
};
