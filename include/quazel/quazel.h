// quazel: a fast, byte-oriented LZ77-family compressor.
//
// Two layers:
//   * the block format (<quazel/block.h>): Encode and Decode a whole buffer
//     at once; no framing, no checksum;
//   * the stream format (<quazel/stream.h>): a Writer and a Reader that frame
//     data of any length as checksummed chunks of at most 65536 bytes, with a
//     fixed amount of memory, over any ByteSink / ByteSource (<quazel/io.h>);
//     the push coders (<quazel/push.h>) do the same for callers that hand
//     input in and take output out as it comes;
//     <quazel/index.h> reads any range of a stream's data through an index
//     of its chunks, and splits a stream for parallel jobs.
//
// Errors are values (<quazel/errors.h>) returned beside results and compared
// by identity; the only exception is the one Encode throws for an input too
// large to encode.
#ifndef QUAZEL_QUAZEL_H_
#define QUAZEL_QUAZEL_H_

// The headers use concepts, std::span and designated initializers: without
// C++20 this header stops with one error and includes nothing more. C code
// includes <quazel/quazel_c.h> instead.
#if !defined(__cplusplus)
#error "<quazel/quazel.h> is C++20; from C, include <quazel/quazel_c.h>"
#elif __cplusplus < 202002L
#error "<quazel/quazel.h> needs C++20 (-std=c++20); from C, include <quazel/quazel_c.h>"
#else

#include "quazel/version.h"

#include "quazel/block.h"
#include "quazel/chunk.h"
#include "quazel/errors.h"
#include "quazel/index.h"
#include "quazel/io.h"
#include "quazel/push.h"
#include "quazel/stream.h"

#endif  // C++20
#endif  // QUAZEL_QUAZEL_H_
