'use strict';
// The install step: builds the add-on with node-gyp against the headers of
// the Node.js that runs this script, found on this machine, so that nothing
// is downloaded. QUAZEL_NODEDIR overrides the folder (one that holds
// include/node/node_api.h). node-gyp is the one npm brings
// (npm_config_node_gyp, set for lifecycle scripts, or found beside npm),
// else one on PATH.
const fs = require('node:fs');
const path = require('node:path');
const { spawnSync } = require('node:child_process');

function nodeDir() {
  const candidates = [];
  if (process.env.QUAZEL_NODEDIR) candidates.push(process.env.QUAZEL_NODEDIR);
  // node at PREFIX/bin/node has its headers in PREFIX/include/node.
  candidates.push(path.resolve(path.dirname(process.execPath), '..'));
  candidates.push(path.resolve(path.dirname(fs.realpathSync(process.execPath)), '..'));
  candidates.push('/usr', '/usr/local');
  for (const dir of candidates) {
    if (fs.existsSync(path.join(dir, 'include', 'node', 'node_api.h'))) return dir;
  }
  return null;
}

const dir = nodeDir();
if (dir === null) {
  console.error(
    'quazel: no Node.js headers found (include/node/node_api.h next to ' +
      process.execPath +
      '); install them (Debian: the nodejs package ships them) or set QUAZEL_NODEDIR');
  process.exit(1);
}

const args = ['rebuild', `--nodedir=${dir}`];
if (process.env.QUAZEL_PYTHON) args.push(`--python=${process.env.QUAZEL_PYTHON}`);
else if (fs.existsSync('/usr/bin/python3')) args.push('--python=/usr/bin/python3');
if (process.env.QUAZEL_BUILD_JOBS) args.push(`--jobs=${process.env.QUAZEL_BUILD_JOBS}`);
else args.push('--jobs=4');

// npm's own copy, when this runs outside npm.
const npmGyp = path.resolve(
  path.dirname(fs.realpathSync(process.execPath)), '..', 'lib', 'node_modules', 'npm', 'node_modules',
  'node-gyp', 'bin', 'node-gyp.js');
const gyp = process.env.npm_config_node_gyp || (fs.existsSync(npmGyp) ? npmGyp : null);
const result = gyp
  ? spawnSync(process.execPath, [gyp, ...args], { stdio: 'inherit' })
  : spawnSync('node-gyp', args, { stdio: 'inherit' });
if (result.error) {
  console.error(`quazel: cannot run node-gyp: ${result.error.message}`);
  process.exit(1);
}
process.exit(result.status === null ? 1 : result.status);
