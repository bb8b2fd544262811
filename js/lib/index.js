'use strict';
// quazel for Node.js, in the manner of node:zlib: whole-buffer functions
// for the stream format (compress, decompress) and the block format
// (compressBlock, decompressBlock), each with an ...Async form that runs on
// libuv's thread pool and returns a Promise, and Transform streams
// (createCompress, createDecompress) for data of any length.
const { Transform } = require('node:stream');
const path = require('node:path');

const native = require(path.join(__dirname, '..', 'build', 'Release', 'quazel.node'));

const MIN_LEVEL = native.minLevel;
const MAX_LEVEL = native.maxLevel;
const DEFAULT_LEVEL = native.defaultLevel;

function argError(Ctor, code, message) {
  const e = new Ctor(message);
  e.code = code;
  return e;
}

// The input as a Uint8Array over the same memory: Buffers and Uint8Arrays
// as they are, other typed arrays, DataViews and ArrayBuffers as views.
function toBytes(data, name = 'data') {
  if (data instanceof Uint8Array) return data;
  if (ArrayBuffer.isView(data)) return new Uint8Array(data.buffer, data.byteOffset, data.byteLength);
  if (data instanceof ArrayBuffer || data instanceof SharedArrayBuffer) return new Uint8Array(data);
  if (typeof data === 'string') return Buffer.from(data);
  throw argError(
    TypeError,
    'ERR_INVALID_ARG_TYPE',
    `The "${name}" argument must be a string, Buffer, TypedArray, DataView or ArrayBuffer`);
}

function optionsOf(options) {
  if (options === undefined || options === null) return {};
  if (typeof options !== 'object') {
    throw argError(TypeError, 'ERR_INVALID_ARG_TYPE', 'The "options" argument must be an object');
  }
  return options;
}

function levelOf(options) {
  const level = options.level === undefined ? DEFAULT_LEVEL : options.level;
  if (!Number.isInteger(level) || level < MIN_LEVEL || level > MAX_LEVEL) {
    throw argError(
      RangeError,
      'ERR_OUT_OF_RANGE',
      `The value of "options.level" must be an integer from ${MIN_LEVEL} to ${MAX_LEVEL}. ` +
        `Received ${String(level)}`);
  }
  return level;
}

function flagOf(options, name, dflt) {
  const v = options[name];
  if (v === undefined) return dflt;
  if (typeof v !== 'boolean') {
    throw argError(TypeError, 'ERR_INVALID_ARG_TYPE', `The "options.${name}" property must be a boolean`);
  }
  return v;
}

function maxOutputOf(options) {
  const v = options.maxOutputLength;
  if (v === undefined) return require('node:buffer').constants.MAX_LENGTH;
  if (!Number.isSafeInteger(v) || v < 1) {
    throw argError(
      RangeError,
      'ERR_OUT_OF_RANGE',
      `The value of "options.maxOutputLength" must be a positive integer. Received ${String(v)}`);
  }
  return v;
}

// Argument errors of the async forms reject their Promise, as
// node:zlib's promisified functions do.
function promising(fn) {
  return (...args) => {
    try {
      return fn(...args);
    } catch (e) {
      return Promise.reject(e);
    }
  };
}

// The writer's options as the C interface's QUAZEL_WRITE_* flags.
const WRITE_END_MARK = 1;
const WRITE_SEEK_TABLE = 2;
function writeFlagsOf(o) {
  return (flagOf(o, 'endMark', true) ? WRITE_END_MARK : 0) |
    (flagOf(o, 'seekTable', true) ? WRITE_SEEK_TABLE : 0);
}

/** The stream format: the tool's files; options level, endMark, seekTable. */
function compress(data, options) {
  const o = optionsOf(options);
  return native.compress(toBytes(data), levelOf(o), writeFlagsOf(o), false);
}
const compressAsync = promising((data, options) => {
  const o = optionsOf(options);
  return native.compress(toBytes(data), levelOf(o), writeFlagsOf(o), true);
});

/** Every stream (or concatenation of streams) in data, decoded. */
function decompress(data, options) {
  const o = optionsOf(options);
  return native.decompress(toBytes(data), flagOf(o, 'checkEndMark', true), maxOutputOf(o), false);
}
const decompressAsync = promising((data, options) => {
  const o = optionsOf(options);
  return native.decompress(toBytes(data), flagOf(o, 'checkEndMark', true), maxOutputOf(o), true);
});

/** The block format: one block of the whole input. */
function compressBlock(data, options) {
  return native.compressBlock(toBytes(data), levelOf(optionsOf(options)), false);
}
const compressBlockAsync = promising((data, options) =>
  native.compressBlock(toBytes(data), levelOf(optionsOf(options)), true));

function decompressBlock(data, options) {
  return native.decompressBlock(toBytes(data), maxOutputOf(optionsOf(options)), false);
}
const decompressBlockAsync = promising((data, options) =>
  native.decompressBlock(toBytes(data), maxOutputOf(optionsOf(options)), true));

const WRITE = 0;
const FLUSH = 1;
const FINISH = 2;

/**
 * A Transform that compresses what is written into one stream. Each write
 * is compressed on the thread pool; `flush(callback)` makes a chunk of what
 * was written so far and pushes it out.
 */
class Compress extends Transform {
  constructor(options) {
    const o = optionsOf(options);
    super(o);
    this._coder = new native.Encoder(levelOf(o), writeFlagsOf(o));
    this._flushMarks = new WeakSet();
  }

  _run(op, chunk, callback) {
    let job;
    try {
      job = this._coder.process(op, chunk === null ? null : toBytes(chunk, 'chunk'), true);
    } catch (err) {
      callback(err);
      return;
    }
    job.then(
      (out) => {
        if (out.length > 0) this.push(out);
        callback();
      },
      (err) => callback(err));
  }

  _transform(chunk, encoding, callback) {
    if (this._flushMarks.has(chunk)) {
      this._flushMarks.delete(chunk);
      this._run(FLUSH, null, callback);
    } else {
      this._run(WRITE, chunk, callback);
    }
  }

  _flush(callback) {
    this._run(FINISH, null, callback);
  }

  /** Pushes out a chunk of everything written before this call. */
  flush(callback) {
    // An empty write that _transform knows, so that the flush takes its
    // turn after the writes before it and before those after it.
    const mark = Buffer.alloc(0);
    this._flushMarks.add(mark);
    this.write(mark, callback);
  }
}

/**
 * A Transform that decodes a stream (or several, one after the other):
 * only data whose checksum has been verified is pushed. An input that ends
 * inside a chunk (or, with checkEndMark, before the end chunk it announced)
 * fails with the library's error.
 */
class Decompress extends Transform {
  constructor(options) {
    const o = optionsOf(options);
    super(o);
    this._coder = new native.Decoder(flagOf(o, 'checkEndMark', true));
    this._limit = maxOutputOf(o);
    this._total = 0;
  }

  _run(chunk, finish, callback) {
    let job;
    try {
      job = this._coder.process(chunk, finish, true);
    } catch (err) {
      callback(err);
      return;
    }
    job.then(
      (out) => {
        this._total += out.length;
        if (this._total > this._limit) {
          callback(argError(RangeError, 'ERR_BUFFER_TOO_LARGE', 'quazel: the output exceeds maxOutputLength'));
          return;
        }
        if (out.length > 0) this.push(out);
        callback();
      },
      (err) => callback(err));
  }

  _transform(chunk, encoding, callback) {
    this._run(toBytes(chunk, 'chunk'), false, callback);
  }

  _flush(callback) {
    this._run(null, true, callback);
  }
}

function createCompress(options) {
  return new Compress(options);
}

function createDecompress(options) {
  return new Decompress(options);
}

module.exports = {
  compress,
  compressAsync,
  decompress,
  decompressAsync,
  compressBlock,
  compressBlockAsync,
  decompressBlock,
  decompressBlockAsync,
  createCompress,
  createDecompress,
  Compress,
  Decompress,
  constants: Object.freeze({ MIN_LEVEL, MAX_LEVEL, DEFAULT_LEVEL }),
  // The library's error codes by name, as node:zlib's codes: the `errno`
  // of an Error whose `code` is the name.
  codes: Object.freeze(Object.fromEntries(native.codes.map((c) => [c.name, c.code]))),
  version: native.version,
};
