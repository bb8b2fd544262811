// Type declarations of the quazel package (lib/index.js).
import { Transform, TransformOptions } from 'node:stream';

/** Bytes the functions take; a string is taken as its UTF-8 bytes. */
export type Input = string | ArrayBuffer | SharedArrayBuffer | NodeJS.ArrayBufferView;

export interface CompressOptions {
  /** 1 (fastest, the default) to 9 (smallest); every level is the same format. */
  level?: number;
  /**
   * Announce and write an end chunk, so that a reader can tell a cut
   * stream (default true, as the quazel tool writes).
   */
  endMark?: boolean;
  /**
   * Close the stream with a seek table (default true, as the quazel tool
   * writes), with which a
   * reader with random access (the quazel tool's -d --range and -l, the
   * chunk index) finds every chunk from the end of the file; about 4 bytes
   * per 64 KiB chunk. Every reader skips it.
   */
  seekTable?: boolean;
}

export interface DecompressOptions {
  /**
   * Fail with QUAZEL_ERR_TRUNCATED when a stream that announced an end
   * chunk ends without it (default true).
   */
  checkEndMark?: boolean;
  /** Fail with RangeError ERR_BUFFER_TOO_LARGE beyond this many bytes of output. */
  maxOutputLength?: number;
}

export interface BlockCompressOptions {
  level?: number;
}

export interface BlockDecompressOptions {
  maxOutputLength?: number;
}

/** The library's error codes (quazel::ErrorCode), as the C interface names them. */
export type QuazelErrorCode =
  | 'QUAZEL_ERR_CORRUPT'
  | 'QUAZEL_ERR_TOO_LARGE'
  | 'QUAZEL_ERR_UNSUPPORTED'
  | 'QUAZEL_ERR_UNSUPPORTED_COPY4'
  | 'QUAZEL_ERR_CLOSED'
  | 'QUAZEL_ERR_BUFFER_TOO_SMALL'
  | 'QUAZEL_ERR_READ'
  | 'QUAZEL_ERR_WRITE'
  | 'QUAZEL_ERR_NO_MEMORY'
  | 'QUAZEL_ERR_INVALID_ARGUMENT'
  | 'QUAZEL_ERR_UNKNOWN'
  | 'QUAZEL_ERR_TRUNCATED'
  | 'QUAZEL_ERR_END_MISMATCH'
  | 'QUAZEL_ERR_INVALID_LEVEL'
  | 'QUAZEL_ERR_NO_SOURCE'
  | 'QUAZEL_ERR_NO_SINK'
  | 'QUAZEL_ERR_SOURCE_THREW'
  | 'QUAZEL_ERR_SINK_THREW'
  | 'QUAZEL_ERR_UNEXPECTED_EOF'
  | 'QUAZEL_ERR_SYSTEM';

/**
 * What the codec functions throw (or reject with): the library's message,
 * such as "quazel: corrupt input", its code's name and number.
 */
export interface QuazelError extends Error {
  code: QuazelErrorCode | 'ERR_BUFFER_TOO_LARGE' | 'ERR_QUAZEL_BUSY';
  errno?: number;
}

/** The stream format: the quazel tool's files. */
export function compress(data: Input, options?: CompressOptions): Buffer;
export function compressAsync(data: Input, options?: CompressOptions): Promise<Buffer>;
/** Every stream (or concatenation of streams) in data, decoded and verified. */
export function decompress(data: Input, options?: DecompressOptions): Buffer;
export function decompressAsync(data: Input, options?: DecompressOptions): Promise<Buffer>;

/** The block format: one block of the whole input (the tool's --raw). */
export function compressBlock(data: Input, options?: BlockCompressOptions): Buffer;
export function compressBlockAsync(data: Input, options?: BlockCompressOptions): Promise<Buffer>;
export function decompressBlock(data: Input, options?: BlockDecompressOptions): Buffer;
export function decompressBlockAsync(data: Input, options?: BlockDecompressOptions): Promise<Buffer>;

export class Compress extends Transform {
  constructor(options?: CompressOptions & TransformOptions);
  /** Pushes out a chunk of everything written before this call. */
  flush(callback?: (err?: Error | null) => void): void;
}

export class Decompress extends Transform {
  constructor(options?: DecompressOptions & TransformOptions);
}

/** A Transform that compresses what is written into one stream. */
export function createCompress(options?: CompressOptions & TransformOptions): Compress;
/** A Transform that decodes streams; only verified data comes out. */
export function createDecompress(options?: DecompressOptions & TransformOptions): Decompress;

export const constants: {
  readonly MIN_LEVEL: number;
  readonly MAX_LEVEL: number;
  readonly DEFAULT_LEVEL: number;
};

/** The library's error codes by name: the `errno` of an Error with that `code`. */
export const codes: Readonly<
  Record<QuazelErrorCode | 'QUAZEL_EOF' | 'QUAZEL_ERR_INDEX_CORRUPT' | 'QUAZEL_ERR_INDEX_MISMATCH', number>
>;

/** The library's version, such as "0.1.0". */
export const version: string;
