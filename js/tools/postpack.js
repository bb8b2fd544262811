'use strict';
// Run by `npm pack` (postpack): removes what tools/prepack.js copied in.
const fs = require('node:fs');
const path = require('node:path');

const pkg = path.resolve(__dirname, '..');
fs.rmSync(path.join(pkg, 'deps'), { recursive: true, force: true });
fs.rmSync(path.join(pkg, 'LICENSE'), { force: true });
