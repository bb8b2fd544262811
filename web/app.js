// The page's logic: a file in, the stream format out (or back), with its
// size, ratio and speed, and a link to save the result. The module comes
// from quazel.js (emscripten's loader), quazel-wasm-binary.js (the .wasm in
// base64, so that the page works from disk) and quazel-wasm.js (the API).
'use strict';
(function () {
  const $ = (id) => document.getElementById(id);
  let codec = null;
  let file = null;
  let url = null;

  function say(text, isError) {
    $('status').textContent = text;
    $('status').className = isError ? 'error' : '';
  }

  function size(n) {
    if (n < 1024) return `${n} bytes`;
    const units = ['KiB', 'MiB', 'GiB'];
    let v = n / 1024;
    let i = 0;
    while (v >= 1024 && i < units.length - 1) {
      v /= 1024;
      ++i;
    }
    return `${v.toFixed(v < 10 ? 2 : 1)} ${units[i]} (${n.toLocaleString('en')} bytes)`;
  }

  function enable() {
    const can = codec !== null && file !== null;
    $('compress').disabled = !can || !codec.canCompress;
    $('decompress').disabled = !can;
  }

  function choose(f) {
    if (!f) return;
    file = f;
    $('file-name').textContent = `${f.name}: ${size(f.size)}`;
    enable();
    say(f.name.endsWith('.qz') ? 'Ready: this looks like a .qz file to decompress.' : 'Ready.');
  }

  async function run(mode) {
    if (codec === null || file === null) return;
    document.body.dataset.state = 'working';
    say(mode === 'compress' ? 'Compressing…' : 'Decompressing…');
    $('compress').disabled = $('decompress').disabled = true;
    try {
      const input = new Uint8Array(await file.arrayBuffer());
      const level = Number($('level').value);
      const t0 = performance.now();
      const output = mode === 'compress' ? codec.compress(input, { level }) : codec.decompress(input);
      const ms = Math.max(performance.now() - t0, 0.001);
      const raw = mode === 'compress' ? input.length : output.length;
      const packed = mode === 'compress' ? output.length : input.length;
      $('in-size').textContent = size(input.length);
      $('out-size').textContent = size(output.length);
      $('ratio').textContent = raw === 0 ? '–' : (packed / raw).toFixed(3);
      $('time').textContent = `${ms.toFixed(1)} ms`;
      $('speed').textContent = (raw / 1e6 / (ms / 1000)).toFixed(1);
      $('result').hidden = false;

      const name =
        mode === 'compress' ? `${file.name}.qz` : file.name.endsWith('.qz') ? file.name.slice(0, -3) : `${file.name}.out`;
      if (url !== null) URL.revokeObjectURL(url);
      url = URL.createObjectURL(new Blob([output], { type: 'application/octet-stream' }));
      const link = $('download');
      link.href = url;
      link.download = name;
      link.textContent = `Download ${name}`;
      link.hidden = false;
      say(mode === 'compress' ? 'Compressed.' : 'Decompressed: every chunk checked.');
      document.body.dataset.state = 'done';
    } catch (e) {
      $('result').hidden = true;
      $('download').hidden = true;
      say(`Failed: ${e.message}${e.code ? ` (${e.code})` : ''}`, true);
      document.body.dataset.state = 'error';
    } finally {
      enable();
    }
  }

  $('file').addEventListener('change', (e) => choose(e.target.files[0]));
  const drop = $('drop');
  drop.addEventListener('dragover', (e) => {
    e.preventDefault();
    drop.classList.add('over');
  });
  drop.addEventListener('dragleave', () => drop.classList.remove('over'));
  drop.addEventListener('drop', (e) => {
    e.preventDefault();
    drop.classList.remove('over');
    choose(e.dataTransfer.files[0]);
  });
  $('compress').addEventListener('click', () => run('compress'));
  $('decompress').addEventListener('click', () => run('decompress'));

  /* global quazelWasm, createQuazelCore, quazelWasmBase64 */
  quazelWasm
    .load({ createCore: createQuazelCore, wasmBase64: quazelWasmBase64 })
    .then((c) => {
      codec = c;
      $('version').textContent = c.version;
      document.body.dataset.state = 'ready';
      say(file === null ? 'Ready: choose a file.' : 'Ready.');
      enable();
    })
    .catch((e) => {
      document.body.dataset.state = 'error';
      say(`The WebAssembly module did not load: ${e.message}`, true);
    });
})();
