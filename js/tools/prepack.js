'use strict';
// Run by `npm pack` (prepack): copies the library's public headers and
// sources from the checkout into deps/quazel, so that the tarball builds
// wherever it is installed. tools/postpack.js removes the copy again.
const fs = require('node:fs');
const path = require('node:path');

const pkg = path.resolve(__dirname, '..');
const checkout = path.resolve(pkg, '..');
const dest = path.join(pkg, 'deps', 'quazel');

fs.rmSync(dest, { recursive: true, force: true });
for (const dir of ['include', 'src']) {
  fs.cpSync(path.join(checkout, dir), path.join(dest, dir), {
    recursive: true,
    filter: (src) => fs.statSync(src).isDirectory() || /\.(h|cpp)$/.test(src),
  });
}
fs.copyFileSync(path.join(checkout, 'LICENSE'), path.join(pkg, 'LICENSE'));
