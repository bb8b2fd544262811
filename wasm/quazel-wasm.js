// quazel in WebAssembly: the library's C interface, compiled by emscripten
// (quazel.js with quazel.wasm, or the decoder-only quazel-decode.js with
// quazel-decode.wasm), behind the same functions as the Node.js package's
// whole-buffer ones. A classic script in browsers (it defines quazelWasm)
// and a CommonJS module in Node:
//
//   const q = await quazelWasm.load({ createCore: createQuazelCore, wasmBinary: bytes });
//   const packed = q.compress(data, { level: 1 });
//   const back = q.decompress(packed);
//
// In Node, load() with no options reads quazel.js and quazel.wasm from this
// file's folder ({ decoderOnly: true } for the decoder-only pair).
(function (root, factory) {
  if (typeof module === 'object' && module.exports) module.exports = factory();
  else root.quazelWasm = factory();
})(typeof self !== 'undefined' ? self : this, function () {
  'use strict';

  // The C interface's status codes (quazel/quazel_c.h).
  const CODE_NAMES = {
    1: 'QUAZEL_EOF',
    2: 'QUAZEL_ERR_CORRUPT',
    3: 'QUAZEL_ERR_TOO_LARGE',
    4: 'QUAZEL_ERR_UNSUPPORTED',
    5: 'QUAZEL_ERR_UNSUPPORTED_COPY4',
    6: 'QUAZEL_ERR_CLOSED',
    7: 'QUAZEL_ERR_BUFFER_TOO_SMALL',
    8: 'QUAZEL_ERR_READ',
    9: 'QUAZEL_ERR_WRITE',
    10: 'QUAZEL_ERR_NO_MEMORY',
    11: 'QUAZEL_ERR_INVALID_ARGUMENT',
    12: 'QUAZEL_ERR_UNKNOWN',
    13: 'QUAZEL_ERR_TRUNCATED',
    14: 'QUAZEL_ERR_END_MISMATCH',
    15: 'QUAZEL_ERR_INVALID_LEVEL',
    16: 'QUAZEL_ERR_NO_SOURCE',
    17: 'QUAZEL_ERR_NO_SINK',
    18: 'QUAZEL_ERR_SOURCE_THREW',
    19: 'QUAZEL_ERR_SINK_THREW',
    20: 'QUAZEL_ERR_UNEXPECTED_EOF',
    21: 'QUAZEL_ERR_SYSTEM',
    32: 'QUAZEL_ERR_INDEX_CORRUPT',
    33: 'QUAZEL_ERR_INDEX_MISMATCH',
  };
  const OK = 0;
  const ERR_CORRUPT = 2;
  const ERR_NO_MEMORY = 10;
  const STEP = 1 << 18; // output room per call

  function codedError(Ctor, code, message) {
    const e = new Ctor(message);
    e.code = code;
    return e;
  }

  function bytesOf(data) {
    if (data instanceof Uint8Array) return data;
    if (ArrayBuffer.isView(data)) return new Uint8Array(data.buffer, data.byteOffset, data.byteLength);
    if (data instanceof ArrayBuffer) return new Uint8Array(data);
    if (typeof data === 'string') return new TextEncoder().encode(data);
    throw codedError(TypeError, 'ERR_INVALID_ARG_TYPE',
      'The "data" argument must be a string, TypedArray, DataView or ArrayBuffer');
  }

  function concat(parts, total) {
    if (parts.length === 1) return parts[0];
    const out = new Uint8Array(total);
    let at = 0;
    for (const p of parts) {
      out.set(p, at);
      at += p.length;
    }
    return out;
  }

  class Quazel {
    constructor(core) {
      this._m = core;
      this.canCompress = typeof core._quazel_encoder_new_with_options === 'function';
      this.version = core.UTF8ToString(core._quazel_version());
      this.minLevel = 1;
      this.maxLevel = 9;
      this._scratch = core._malloc(16); // size_t out-parameters (32-bit)
    }

    _error(rc) {
      if (rc === -1) {
        return codedError(RangeError, 'ERR_BUFFER_TOO_LARGE', 'quazel: the output exceeds maxOutputLength');
      }
      const e = new Error(this._m.UTF8ToString(this._m._quazel_error_message(rc)));
      e.code = CODE_NAMES[rc] || 'QUAZEL_ERR_UNKNOWN';
      e.errno = rc;
      return e;
    }

    _u32(i) {
      return this._m.HEAPU32[(this._scratch >>> 2) + i];
    }

    _alloc(n) {
      const p = this._m._malloc(Math.max(n, 1));
      if (p === 0) throw this._error(ERR_NO_MEMORY);
      return p;
    }

    // Copies data into the module's memory; returns its address.
    _in(data) {
      const p = this._alloc(data.length);
      this._m.HEAPU8.set(data, p);
      return p;
    }

    _level(options) {
      const level = options && options.level !== undefined ? options.level : 1;
      if (!Number.isInteger(level) || level < this.minLevel || level > this.maxLevel) {
        throw codedError(RangeError, 'ERR_OUT_OF_RANGE',
          `The value of "options.level" must be an integer from 1 to 9. Received ${String(level)}`);
      }
      return level;
    }

    _requireEncoder() {
      if (!this.canCompress) {
        throw codedError(Error, 'ERR_QUAZEL_DECODER_ONLY', 'quazel: this build decodes only');
      }
    }

    /** The stream format, as the tool writes it (endMark and seekTable default to true). */
    compress(data, options = {}) {
      this._requireEncoder();
      const src = bytesOf(data);
      const level = this._level(options);
      const m = this._m;
      const flags = (options.endMark === false ? 0 : 1) | (options.seekTable === false ? 0 : 2);
      const e = m._quazel_encoder_new_with_options(level, flags);
      if (e === 0) throw this._error(ERR_NO_MEMORY);
      const inp = this._in(src);
      const out = this._alloc(STEP);
      const s = this._scratch;
      const parts = [];
      let total = 0;
      const take = (n) => {
        if (n > 0) {
          parts.push(m.HEAPU8.slice(out, out + n));
          total += n;
        }
      };
      try {
        let at = 0;
        for (;;) {
          const rc = m._quazel_encoder_encode(e, inp + at, src.length - at, s, out, STEP, s + 4);
          if (rc !== OK) throw this._error(rc);
          at += this._u32(0);
          const produced = this._u32(1);
          take(produced);
          if (at === src.length && produced === 0) break;
        }
        for (;;) {
          const rc = m._quazel_encoder_finish(e, out, STEP, s + 4, s + 8);
          if (rc !== OK) throw this._error(rc);
          take(this._u32(1));
          if (this._u32(2) === 0) break;
        }
      } finally {
        m._free(out);
        m._free(inp);
        m._quazel_encoder_free(e);
      }
      return concat(parts, total);
    }

    /** Every stream (or concatenation of streams) in data, decoded. */
    decompress(data, options = {}) {
      const src = bytesOf(data);
      const m = this._m;
      const limit = options.maxOutputLength !== undefined ? options.maxOutputLength : Infinity;
      const d = m._quazel_decoder_new(options.checkEndMark === false ? 0 : 1);
      if (d === 0) throw this._error(ERR_NO_MEMORY);
      const inp = this._in(src);
      const out = this._alloc(STEP);
      const s = this._scratch;
      const parts = [];
      let total = 0;
      try {
        let at = 0;
        for (;;) {
          const rc = m._quazel_decoder_decode(d, inp + at, src.length - at, s, out, STEP, s + 4, s + 8);
          if (rc !== OK) throw this._error(rc);
          const consumed = this._u32(0);
          const produced = this._u32(1);
          const pending = this._u32(2);
          at += consumed;
          if (produced > 0) {
            parts.push(m.HEAPU8.slice(out, out + produced));
            total += produced;
            if (total > limit) throw this._error(-1);
          }
          if (at === src.length && pending === 0) break;
          if (consumed === 0 && produced === 0 && pending === 0) break;
        }
        const rc = m._quazel_decoder_finish(d);
        if (rc !== OK) throw this._error(rc);
      } finally {
        m._free(out);
        m._free(inp);
        m._quazel_decoder_free(d);
      }
      return concat(parts, total);
    }

    /** The block format: one block of the whole input. */
    compressBlock(data, options = {}) {
      this._requireEncoder();
      const src = bytesOf(data);
      const level = this._level(options);
      const m = this._m;
      const bound = Number(m._quazel_max_encoded_len(src.length));
      if (bound < 0) throw this._error(3);
      const inp = this._in(src);
      let out = 0;
      try {
        out = this._alloc(bound);
        const rc = m._quazel_encode_level(out, bound, inp, src.length, level, this._scratch);
        if (rc !== OK) throw this._error(rc);
        return m.HEAPU8.slice(out, out + this._u32(0));
      } finally {
        m._free(out);
        m._free(inp);
      }
    }

    decompressBlock(data, options = {}) {
      const src = bytesOf(data);
      const m = this._m;
      const inp = this._in(src);
      let out = 0;
      try {
        let rc = m._quazel_decoded_len(inp, src.length, this._scratch);
        if (rc !== OK) throw this._error(rc);
        const claimed = this._u32(0);
        // A block yields at most 64 bytes per 3 input bytes: a larger claim
        // is corrupt, and nothing is allocated for it.
        if (claimed > (Math.floor(src.length / 3) + 1) * 64) throw this._error(ERR_CORRUPT);
        if (options.maxOutputLength !== undefined && claimed > options.maxOutputLength) {
          throw this._error(-1);
        }
        out = this._alloc(claimed);
        rc = m._quazel_decode(out, claimed, inp, src.length, this._scratch);
        if (rc !== OK) throw this._error(rc);
        return m.HEAPU8.slice(out, out + this._u32(0));
      } finally {
        m._free(out);
        m._free(inp);
      }
    }
  }

  function base64Bytes(text) {
    if (typeof Buffer === 'function') return new Uint8Array(Buffer.from(text, 'base64'));
    const bin = atob(text);
    const out = new Uint8Array(bin.length);
    for (let i = 0; i < bin.length; ++i) out[i] = bin.charCodeAt(i);
    return out;
  }

  /**
   * Instantiates the module. options.createCore is emscripten's factory
   * (createQuazelCore), options.wasmBinary the .wasm bytes (or
   * options.wasmBase64 the same in base64). In Node, both default to the
   * files beside this one.
   */
  async function load(options = {}) {
    let createCore = options.createCore;
    let wasmBinary = options.wasmBinary;
    if (wasmBinary === undefined && options.wasmBase64 !== undefined) {
      wasmBinary = base64Bytes(options.wasmBase64);
    }
    const inNode = typeof process === 'object' && process.versions && process.versions.node;
    const base = options.decoderOnly ? 'quazel-decode' : 'quazel';
    if (createCore === undefined) {
      if (inNode) createCore = require(`./${base}.js`);
      else if (typeof createQuazelCore === 'function') createCore = createQuazelCore; // eslint-disable-line no-undef
      else throw new Error('quazel: no createQuazelCore: load quazel.js first');
    }
    if (wasmBinary === undefined && inNode) {
      wasmBinary = require('fs').readFileSync(require('path').join(__dirname, `${base}.wasm`));
    }
    const core = await createCore(wasmBinary !== undefined ? { wasmBinary } : {});
    return new Quazel(core);
  }

  return { load, CODE_NAMES };
});
