'use strict';
// The web page in a real browser: Debian's Chromium, headless, driven by
// puppeteer-core, opens the page from disk, compresses and decompresses
// files through its controls, and the results (saved through the page's
// download link) are checked against the tool's and the add-on's bytes.
// Nothing is fetched from any network: every request the page makes is
// checked to be a file:, data: or blob: URL.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { pathToFileURL } = require('node:url');
const { quazel, checkout, corpusFiles, tool, toolSkip } = require('./helpers');

const chromium = process.env.QUAZEL_CHROMIUM || '/usr/bin/chromium';
const page = path.join(process.env.QUAZEL_WASM_DIR || path.join(checkout, 'build-wasm'), 'web', 'index.html');
let skip = false;
if (!fs.existsSync(chromium)) skip = `no Chromium at ${chromium} (Debian: chromium; or set QUAZEL_CHROMIUM)`;
else if (!fs.existsSync(page)) skip = `the page is not built: no ${page} (run wasm/build.sh)`;
else if (toolSkip) skip = toolSkip;
if (skip && process.env.QUAZEL_REQUIRE_BROWSER) throw new Error(`QUAZEL_REQUIRE_BROWSER is set and ${skip}`);

// The browser's flags: no first-run or background traffic, no GPU, a
// profile of its own; no sandbox only as root, where Chromium needs that.
function launchOptions(profile) {
  const args = [
    '--headless',
    '--disable-gpu',
    '--disable-quic',
    '--no-first-run',
    '--disable-background-networking',
    '--disable-component-update',
    '--disable-sync',
    `--user-data-dir=${profile}`,
  ];
  if (process.getuid && process.getuid() === 0) args.push('--no-sandbox');
  return { executablePath: chromium, headless: true, args, userDataDir: profile };
}

test('the page round-trips files through its controls, byte for byte with the tool', { skip, timeout: 60000 }, async () => {
  const puppeteer = require('puppeteer-core');
  const tmp = fs.mkdtempSync(path.join(os.tmpdir(), 'quazel-web-'));
  const downloads = path.join(tmp, 'downloads');
  fs.mkdirSync(downloads);
  const browser = await puppeteer.launch(launchOptions(path.join(tmp, 'profile')));
  try {
    const tab = await browser.newPage();
    const requests = [];
    const problems = [];
    tab.on('request', (r) => requests.push(r.url()));
    tab.on('pageerror', (e) => problems.push(e.message));
    tab.on('console', (m) => m.type() === 'error' && problems.push(m.text()));
    const cdp = await tab.createCDPSession();
    await cdp.send('Browser.setDownloadBehavior', { behavior: 'allow', downloadPath: downloads });

    await tab.goto(pathToFileURL(page).href);
    await tab.waitForFunction(() => document.body.dataset.state !== 'loading');
    assert.equal(await tab.evaluate(() => document.body.dataset.state), 'ready');
    assert.equal(await tab.$eval('#version', (e) => e.textContent), quazel.version);

    // Chooses `file`, presses `button`, waits for the page to finish.
    async function run(file, button, level = '1') {
      await tab.evaluate(() => (document.body.dataset.state = 'ready'));
      const input = await tab.$('#file');
      await input.uploadFile(file);
      await tab.select('#level', level);
      await tab.click(button);
      await tab.waitForFunction(() => ['done', 'error'].includes(document.body.dataset.state));
      return tab.evaluate(() => ({
        state: document.body.dataset.state,
        status: document.getElementById('status').textContent,
        ratio: document.getElementById('ratio').textContent,
        speed: document.getElementById('speed').textContent,
        name: document.getElementById('download').download,
      }));
    }
    // The bytes behind the download link, read in the page.
    async function linked() {
      const b64 = await tab.evaluate(async () => {
        const bytes = new Uint8Array(await (await fetch(document.getElementById('download').href)).arrayBuffer());
        let s = '';
        for (let i = 0; i < bytes.length; i += 0x8000) s += String.fromCharCode(...bytes.subarray(i, i + 0x8000));
        return btoa(s);
      });
      return Buffer.from(b64, 'base64');
    }

    const file = corpusFiles.find((f) => path.basename(f) === 'prose1.txt') || corpusFiles[0];
    const data = fs.readFileSync(file);
    const name = path.basename(file);

    // Compress at level 1, and save the result as a user would.
    let r = await run(file, '#compress');
    assert.equal(r.state, 'done', r.status);
    assert.equal(r.name, `${name}.qz`);
    const fromTool = tool(['-c'], data);
    assert.equal(r.ratio, (fromTool.length / data.length).toFixed(3));
    assert.ok(Number(r.speed) > 0);
    await tab.click('#download');
    const saved = path.join(downloads, `${name}.qz`);
    for (let i = 0; i < 200 && !fs.existsSync(saved); ++i) await new Promise((ok) => setTimeout(ok, 50));
    assert.ok(fs.readFileSync(saved).equals(fromTool), 'the saved file is the tool\'s');
    assert.ok(tool(['-d', '-c', saved]).equals(data), 'the tool decodes it');

    // Level 9.
    r = await run(file, '#compress', '9');
    assert.ok((await linked()).equals(tool(['-c', '-9'], data)), 'level 9');

    // Decompress a file the tool wrote.
    const qz = path.join(tmp, `${name}.qz`);
    fs.writeFileSync(qz, tool(['-c', '-5'], data));
    r = await run(qz, '#decompress');
    assert.equal(r.state, 'done', r.status);
    assert.equal(r.name, name);
    assert.ok((await linked()).equals(data), 'the page decodes the tool\'s file');

    // Another file, dropped on the page as a user drags one in.
    const other = corpusFiles.find((f) => f !== file);
    const otherData = fs.readFileSync(other);
    const otherName = `${path.basename(other)}.qz`;
    await tab.evaluate(async (b64, fileName) => {
      const bytes = Uint8Array.from(atob(b64), (ch) => ch.charCodeAt(0));
      const dt = new DataTransfer();
      dt.items.add(new File([bytes], fileName));
      document.body.dataset.state = 'ready';
      const drop = new DragEvent('drop', { dataTransfer: dt, bubbles: true, cancelable: true });
      document.getElementById('drop').dispatchEvent(drop);
    }, tool(['-c'], otherData).toString('base64'), otherName);
    assert.ok((await tab.$eval('#file-name', (e) => e.textContent)).startsWith(`${otherName}: `));
    await tab.click('#decompress');
    await tab.waitForFunction(() => ['done', 'error'].includes(document.body.dataset.state));
    assert.ok((await linked()).equals(otherData), 'a dropped file');

    // A damaged file: the library's error on the page, no download.
    const bad = path.join(tmp, 'bad.qz');
    const damaged = Buffer.from(fs.readFileSync(qz));
    damaged[damaged.length >> 1] ^= 0xff;
    fs.writeFileSync(bad, damaged);
    r = await run(bad, '#decompress');
    assert.equal(r.state, 'error');
    assert.match(r.status, /^Failed: quazel: /);
    assert.equal(await tab.$eval('#download', (e) => e.hidden), true);

    if (process.env.QUAZEL_WEB_SCREENSHOT) await tab.screenshot({ path: process.env.QUAZEL_WEB_SCREENSHOT });
    assert.deepEqual(problems, []);
    const foreign = requests.filter((u) => !/^(file|data|blob):/.test(u));
    assert.deepEqual(foreign, [], 'the page made no network request');
  } finally {
    await browser.close();
    fs.rmSync(tmp, { recursive: true, force: true });
  }
});
