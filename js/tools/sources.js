'use strict';
// The library sources the add-on is built from, for binding.gyp: the copy
// that `npm pack` puts into deps/quazel (tools/prepack.js), or else the
// checkout this folder belongs to. Prints, one a line and relative to this
// package's folder (as gyp wants them), either every .cpp file under src/
// ("sources") or the include folders ("include").
const fs = require('node:fs');
const path = require('node:path');

const pkg = path.resolve(__dirname, '..');

function libraryRoot() {
  const packed = path.join(pkg, 'deps', 'quazel');
  if (fs.existsSync(path.join(packed, 'include', 'quazel', 'quazel.h'))) return packed;
  const checkout = path.resolve(pkg, '..');
  if (fs.existsSync(path.join(checkout, 'include', 'quazel', 'quazel.h'))) return checkout;
  throw new Error('quazel: the library sources are neither in deps/quazel nor in ..');
}

function cppFiles(dir) {
  const out = [];
  for (const entry of fs.readdirSync(dir, { withFileTypes: true })) {
    const p = path.join(dir, entry.name);
    if (entry.isDirectory()) out.push(...cppFiles(p));
    else if (entry.name.endsWith('.cpp')) out.push(p);
  }
  return out.sort();
}

function relative(p) {
  return path.relative(pkg, p).split(path.sep).join('/');
}

module.exports = { libraryRoot, cppFiles };

if (require.main === module) {
  const root = libraryRoot();
  const what = process.argv[2];
  if (what === 'sources') {
    for (const f of cppFiles(path.join(root, 'src'))) console.log(relative(f));
  } else if (what === 'include') {
    console.log(relative(path.join(root, 'include')));
    console.log(relative(path.join(root, 'src')));
  } else {
    console.error('usage: node tools/sources.js sources|include');
    process.exit(2);
  }
}
