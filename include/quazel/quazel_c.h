/* The C interface of the quazel library, usable from C99 and from other
 * languages' foreign-function interfaces: plain integers, pointers and
 * opaque handles, no exceptions.
 *
 * Every function that can fail returns a status code: QUAZEL_OK (0) or one
 * of the codes below, which quazel_error_message() turns into the library's
 * own message. A handle belongs to one caller at a time; different handles
 * may be used on different threads at once.
 *
 *     size_t cap = (size_t)quazel_max_encoded_len(len), n;
 *     uint8_t *block = malloc(cap);
 *     int rc = quazel_encode(block, cap, data, len, &n);
 *     if (rc != QUAZEL_OK) fprintf(stderr, "%s\n", quazel_error_message(rc));
 */
#ifndef QUAZEL_QUAZEL_C_H_
#define QUAZEL_QUAZEL_C_H_

#include <stddef.h>
#include <stdint.h>

#include "quazel/export.h"
#include "quazel/version.h"

#ifdef __cplusplus
extern "C" {
#endif

enum {
  QUAZEL_OK = 0,
  QUAZEL_EOF = 1,                   /* "EOF": the clean end of a stream */
  QUAZEL_ERR_CORRUPT = 2,           /* "quazel: corrupt input" */
  QUAZEL_ERR_TOO_LARGE = 3,         /* "quazel: decoded block is too large" */
  QUAZEL_ERR_UNSUPPORTED = 4,       /* "quazel: unsupported input" */
  QUAZEL_ERR_UNSUPPORTED_COPY4 = 5, /* "quazel: unsupported COPY_4 tag" */
  QUAZEL_ERR_CLOSED = 6,            /* "quazel: Writer is closed" */
  QUAZEL_ERR_BUFFER_TOO_SMALL = 7,  /* "quazel: destination buffer is too small" */
  QUAZEL_ERR_READ = 8,              /* "quazel: read callback failed" */
  QUAZEL_ERR_WRITE = 9,             /* "quazel: write callback failed" */
  QUAZEL_ERR_NO_MEMORY = 10,        /* "quazel: out of memory" */
  QUAZEL_ERR_INVALID_ARGUMENT = 11, /* "quazel: invalid argument" */
  QUAZEL_ERR_UNKNOWN = 12,          /* "quazel: unknown error" */
  QUAZEL_ERR_TRUNCATED = 13,        /* "quazel: truncated stream" */
  QUAZEL_ERR_END_MISMATCH = 14,     /* "quazel: end chunk does not match the stream" */
  QUAZEL_ERR_INVALID_LEVEL = 15,    /* "quazel: invalid compression level" */
  QUAZEL_ERR_NO_SOURCE = 16,        /* "quazel: Reader has no source" */
  QUAZEL_ERR_NO_SINK = 17,          /* "quazel: Writer has no sink" */
  QUAZEL_ERR_SOURCE_THREW = 18,     /* "quazel: source threw" */
  QUAZEL_ERR_SINK_THREW = 19,       /* "quazel: sink threw" */
  QUAZEL_ERR_UNEXPECTED_EOF = 20,   /* "unexpected EOF" */
  QUAZEL_ERR_SYSTEM = 21            /* "quazel: system error": a failed system call */
};

/* The codes are those of the C++ interface's quazel::ErrorCode, one for
 * each error value of the library (the index codes are further below).
 *
 * The message of a status code: "<nil>" for QUAZEL_OK, "quazel: unknown
 * error code" for a value that is none of the codes. Never NULL; the text
 * lives as long as the program. */
QUAZEL_EXPORT const char* quazel_error_message(int code);

/* The version of the library linked, such as "0.2.0"; QUAZEL_VERSION_STRING
 * is that of the header compiled against. */
QUAZEL_EXPORT const char* quazel_version(void);

/* ---- The block format: a whole buffer at once ------------------------- */

/* The largest block quazel_encode can make of src_len bytes, or -1 when
 * src_len is too large to encode. */
QUAZEL_EXPORT int64_t quazel_max_encoded_len(size_t src_len);

/* Encodes src[0, src_len) as one block into dst, which must hold at least
 * quazel_max_encoded_len(src_len) bytes (QUAZEL_ERR_BUFFER_TOO_SMALL
 * otherwise, with that bound in *encoded_len). On success *encoded_len is
 * the block's length. QUAZEL_ERR_TOO_LARGE when src_len is too large. */
QUAZEL_EXPORT int quazel_encode(uint8_t* dst, size_t dst_cap, const uint8_t* src, size_t src_len,
                                size_t* encoded_len);

/* Compression levels: the same block format, smaller blocks for more time.
 * Level 1 is quazel_encode's output byte for byte. */
#define QUAZEL_MIN_LEVEL 1
#define QUAZEL_MAX_LEVEL 9
#define QUAZEL_DEFAULT_LEVEL 1

/* quazel_encode at `level`, QUAZEL_MIN_LEVEL to QUAZEL_MAX_LEVEL; the
 * destination rules and bound are those of quazel_encode for every level.
 * QUAZEL_ERR_INVALID_ARGUMENT, with nothing written, for a level outside
 * that range. */
QUAZEL_EXPORT int quazel_encode_level(uint8_t* dst, size_t dst_cap, const uint8_t* src,
                                      size_t src_len, int level, size_t* encoded_len);

/* The decoded length the block src[0, src_len) announces in its preamble;
 * QUAZEL_ERR_CORRUPT when the preamble is invalid. */
QUAZEL_EXPORT int quazel_decoded_len(const uint8_t* src, size_t src_len, size_t* decoded_len);

/* Decodes the block src[0, src_len) into dst, which must hold its decoded
 * length (QUAZEL_ERR_BUFFER_TOO_SMALL otherwise, with the length needed in
 * *decoded_len). Nothing is written at or beyond dst[*decoded_len] and
 * nothing is read outside src, whatever the input. */
QUAZEL_EXPORT int quazel_decode(uint8_t* dst, size_t dst_cap, const uint8_t* src, size_t src_len,
                                size_t* decoded_len);

/* ---- The stream format: data of any length over callbacks ------------- */

/* Writes all of data[0, len) somewhere; returns 0 on success, anything
 * else on failure (the writer then fails with QUAZEL_ERR_WRITE). */
typedef int (*quazel_write_fn)(void* ctx, const uint8_t* data, size_t len);

/* Reads up to cap bytes into buf; returns how many (1 to cap), 0 at the end
 * of the input, or a negative value on failure (the reader then fails with
 * QUAZEL_ERR_READ). */
typedef int64_t (*quazel_read_fn)(void* ctx, uint8_t* buf, size_t cap);

typedef struct quazel_writer quazel_writer;
typedef struct quazel_reader quazel_reader;

/* A writer of one stream into `write`. It gathers written bytes into chunks
 * of 65536, so small writes are fine. concurrency 1 compresses on the
 * caller's thread; N > 1 compresses up to N chunks at once on threads of its
 * own, 0 uses all cores; the bytes written are the same whatever it is, and
 * `write` is always called on the caller's thread. NULL when out of memory
 * or `write` is NULL. */
QUAZEL_EXPORT quazel_writer* quazel_writer_new(quazel_write_fn write, void* ctx, int concurrency);
/* Takes all of data[0, len). After a failure, every later call returns the
 * same code. */
QUAZEL_EXPORT int quazel_writer_write(quazel_writer* w, const uint8_t* data, size_t len);
/* Emits the bytes gathered so far. */
QUAZEL_EXPORT int quazel_writer_flush(quazel_writer* w);
/* Emits the rest and ends the stream; later calls give QUAZEL_ERR_CLOSED. */
QUAZEL_EXPORT int quazel_writer_close(quazel_writer* w);
/* Frees the writer (NULL is fine). Bytes not yet emitted are dropped: call
 * quazel_writer_close first. */
QUAZEL_EXPORT void quazel_writer_free(quazel_writer* w);

/* A reader of the stream (or concatenated streams) that `read` delivers.
 * concurrency as for the writer; with any value but 1, `read` is called on a
 * thread of the reader's own. NULL when out of memory or `read` is NULL.
 * End marks are checked (see quazel_reader_options). */
QUAZEL_EXPORT quazel_reader* quazel_reader_new(quazel_read_fn read, void* ctx, int concurrency);
/* Reads up to cap decoded bytes into buf. Returns QUAZEL_OK with *n > 0
 * (or *n == 0 when cap is 0), QUAZEL_EOF with *n == 0 at the clean end of
 * the stream, or an error with *n == 0; data is handed out only once its
 * chunk has been verified. After the end or an error, every later call
 * returns the same code. */
QUAZEL_EXPORT int quazel_reader_read(quazel_reader* r, uint8_t* buf, size_t cap, size_t* n);
/* Frees the reader (NULL is fine). */
QUAZEL_EXPORT void quazel_reader_free(quazel_reader* r);

/* ---- Options of the writer and the reader ------------------------------ */

/* What the C++ WriterOptions and ReaderOptions choose. Take the defaults
 * from quazel_writer_options_default() and quazel_reader_options_default()
 * and change the fields wanted; a zero-filled struct is not the default. */
typedef struct quazel_writer_options {
  int concurrency; /* as for quazel_writer_new; default 1 */
  int level;       /* QUAZEL_MIN_LEVEL to QUAZEL_MAX_LEVEL; default QUAZEL_DEFAULT_LEVEL */
  int end_mark;    /* non-zero: announce an end chunk after the identifier
                      and write it on close, so that a reader can tell a
                      stream cut at a chunk boundary; default 0 (the bytes of
                      quazel_writer_new) */
} quazel_writer_options;

/* The reader's options. */
typedef struct quazel_reader_options {
  int concurrency;    /* as for quazel_reader_new; default 1 */
  int check_end_mark; /* non-zero (the default): a stream part that announced
                         an end chunk and ends without it gives
                         QUAZEL_ERR_TRUNCATED, one whose end chunk disagrees
                         QUAZEL_ERR_END_MISMATCH. Parts that announced
                         nothing read the same either way. */
} quazel_reader_options;

/* The writer's defaults: concurrency 1, QUAZEL_DEFAULT_LEVEL, no end mark. */
QUAZEL_EXPORT quazel_writer_options quazel_writer_options_default(void);
/* The reader's defaults: concurrency 1, end marks checked. */
QUAZEL_EXPORT quazel_reader_options quazel_reader_options_default(void);

/* quazel_writer_new and quazel_reader_new with options (NULL: the
 * defaults). NULL when `write` or `read` is NULL, a level is out of range,
 * or out of memory. quazel_reader_new reads as quazel_reader_new_opts with
 * the default options, end marks checked. */
QUAZEL_EXPORT quazel_writer* quazel_writer_new_opts(quazel_write_fn write, void* ctx,
                                                    const quazel_writer_options* options);
/* See quazel_writer_new_opts. */
QUAZEL_EXPORT quazel_reader* quazel_reader_new_opts(quazel_read_fn read, void* ctx,
                                                    const quazel_reader_options* options);

/* ---- The stream format in one call ------------------------------------ */

/* The longest stream quazel_compress_stream makes of src_len bytes, at any
 * level (with end_mark non-zero, one with an end mark): the 10-byte
 * identifier, 8 bytes for each started 65536 bytes, the data, and 28 bytes
 * for the end mark. UINT64_MAX when the sum does not fit. */
QUAZEL_EXPORT uint64_t quazel_max_stream_len(uint64_t src_len, int end_mark);

/* Compresses src[0, src_len) into dst as one whole stream, as one write of
 * it into a writer with `options` (NULL: the defaults) followed by close.
 * dst must hold quazel_max_stream_len(src_len, end_mark) bytes
 * (QUAZEL_ERR_BUFFER_TOO_SMALL otherwise, with that bound in *stream_len,
 * nothing written). On success *stream_len is the stream's length.
 * QUAZEL_ERR_INVALID_ARGUMENT for a level out of range. */
QUAZEL_EXPORT int quazel_compress_stream(uint8_t* dst, size_t dst_cap, const uint8_t* src,
                                         size_t src_len, const quazel_writer_options* options,
                                         size_t* stream_len);

/* Decompresses the stream (or concatenated streams) src[0, src_len) into
 * dst, verifying every chunk, with `options` (NULL: the defaults, end marks
 * checked). On success *data_len is the data's length. When dst is too
 * small for valid data, QUAZEL_ERR_BUFFER_TOO_SMALL with the length needed
 * in *data_len; dst then holds its first dst_cap bytes. On another error,
 * *data_len counts the verified bytes written before the chunk that
 * failed. An empty src is a valid, empty stream. */
QUAZEL_EXPORT int quazel_decompress_stream(uint8_t* dst, size_t dst_cap, const uint8_t* src,
                                           size_t src_len, const quazel_reader_options* options,
                                           size_t* data_len);

/* ---- Push coders: the stream format without callbacks ---------------- */

/* For event loops and non-blocking I/O: the caller hands in whatever input
 * it has and takes whatever output is ready, into buffers of its own; no
 * call waits or calls back. The bytes, chunk boundaries, data and errors
 * are those of the writer and reader above; see StreamEncoder and
 * StreamDecoder in <quazel/stream.h> for the full contract. Each call that
 * has input (or pending output) and output room makes progress. After an
 * error every later call returns the same code, until a reset. Every
 * pointer argument must be valid (QUAZEL_ERR_INVALID_ARGUMENT otherwise;
 * a NULL buffer is fine with a length of 0). */

typedef struct quazel_encoder quazel_encoder;
typedef struct quazel_decoder quazel_decoder;

/* An encoder at `level` (QUAZEL_MIN_LEVEL to QUAZEL_MAX_LEVEL); with end_mark non-zero the stream
 * announces and writes an end chunk, so a reader that checks can tell a
 * truncated stream. NULL for an unsupported level or when out of memory. */
QUAZEL_EXPORT quazel_encoder* quazel_encoder_new(int level, int end_mark);
/* Takes up to in_len bytes of input (*consumed says how many) and writes up
 * to out_cap bytes of stream (*produced). The input is cut into chunks
 * every 65536 bytes, however it is split between calls. */
QUAZEL_EXPORT int quazel_encoder_encode(quazel_encoder* e, const uint8_t* in, size_t in_len,
                                        size_t* consumed, uint8_t* out, size_t out_cap,
                                        size_t* produced);
/* Makes the input taken so far a chunk and writes out what fits; *pending
 * is what is still to come: call again until it is 0. */
QUAZEL_EXPORT int quazel_encoder_flush(quazel_encoder* e, uint8_t* out, size_t out_cap,
                                       size_t* produced, size_t* pending);
/* Flushes and ends the stream; call again until *pending is 0. Later calls
 * give QUAZEL_ERR_CLOSED until quazel_encoder_reset. */
QUAZEL_EXPORT int quazel_encoder_finish(quazel_encoder* e, uint8_t* out, size_t out_cap,
                                        size_t* produced, size_t* pending);
/* Starts a new stream, dropping whatever waits. */
QUAZEL_EXPORT void quazel_encoder_reset(quazel_encoder* e);
QUAZEL_EXPORT void quazel_encoder_free(quazel_encoder* e);

/* A decoder; with check_end_mark non-zero, a stream that announced an end
 * chunk and ends without it gives QUAZEL_ERR_TRUNCATED. NULL when out of
 * memory. */
QUAZEL_EXPORT quazel_decoder* quazel_decoder_new(int check_end_mark);
/* Takes up to in_len bytes of stream (*consumed) and writes up to out_cap
 * bytes of verified data (*produced); *pending is the verified data still
 * waiting for room. */
QUAZEL_EXPORT int quazel_decoder_decode(quazel_decoder* d, const uint8_t* in, size_t in_len,
                                        size_t* consumed, uint8_t* out, size_t out_cap,
                                        size_t* produced, size_t* pending);
/* 1 when the input taken so far ends between two chunks, else 0. */
QUAZEL_EXPORT int quazel_decoder_at_chunk_boundary(const quazel_decoder* d);
/* The input has ended: QUAZEL_OK at a clean end, QUAZEL_ERR_CORRUPT when it
 * ended inside a chunk, QUAZEL_ERR_TRUNCATED (see quazel_decoder_new), or
 * the error met before. */
QUAZEL_EXPORT int quazel_decoder_finish(quazel_decoder* d);
/* Starts a new input, dropping partial chunks, pending data and errors. */
QUAZEL_EXPORT void quazel_decoder_reset(quazel_decoder* d);
QUAZEL_EXPORT void quazel_decoder_free(quazel_decoder* d);

/* ---- Random access: positional reads and splitting through a chunk index */

/* Status codes of the index functions, besides those above. */
enum {
  QUAZEL_ERR_INDEX_CORRUPT = 32, /* "quazel: corrupt chunk index" */
  QUAZEL_ERR_INDEX_MISMATCH = 33 /* "quazel: chunk index does not match the stream" */
};

/* A stream in a file or in memory together with its chunk index: the
 * uncompressed position of every data chunk, learned from the chunk headers
 * alone, so that any range of the decoded data can be read by decoding
 * only the chunks that hold it. */
typedef struct quazel_index quazel_index;

/* A run of whole chunks of the stream and the decoded data it produces:
 * with the 10-byte stream identifier chunk put in front, the bytes
 * [compressed_offset, compressed_offset + compressed_len) of the stream are
 * a stream of their own that decodes to the data's bytes
 * [uncompressed_offset, uncompressed_offset + uncompressed_len). */
typedef struct quazel_range {
  uint64_t compressed_offset;   /* where its first chunk's header starts */
  uint64_t compressed_len;      /* its chunks' bytes, headers included */
  uint64_t uncompressed_offset; /* where its data starts in the decoded data */
  uint64_t uncompressed_len;    /* its data's length */
} quazel_range;

/* Opens the stream in the file `fd`, a regular file or a block device
 * (QUAZEL_ERR_INVALID_ARGUMENT for a pipe, socket or character device),
 * read with pread; not owned, keep it open and unchanged until
 * quazel_index_free. With saved == NULL the index
 * is built by reading each chunk's header and block preamble, bodies
 * skipped; the errors are those a reader meets in the headers (a corrupt
 * body is found when a read touches it). Otherwise saved[0, saved_len) is an
 * index written by quazel_index_save, which is checked, never trusted:
 * QUAZEL_ERR_INDEX_CORRUPT or QUAZEL_ERR_INDEX_MISMATCH when it is damaged
 * or belongs to another stream. On success *out is the new handle. */
QUAZEL_EXPORT int quazel_index_open_fd(int fd, const uint8_t* saved, size_t saved_len,
                                       quazel_index** out);
/* The same for a stream in data[0, len), which the caller keeps alive and
 * unchanged until quazel_index_free. */
QUAZEL_EXPORT int quazel_index_open_memory(const uint8_t* data, size_t len, const uint8_t* saved,
                                           size_t saved_len, quazel_index** out);

/* The length of the decoded data, and the number of data chunks. */
QUAZEL_EXPORT uint64_t quazel_index_uncompressed_size(const quazel_index* ix);
QUAZEL_EXPORT size_t quazel_index_chunk_count(const quazel_index* ix);

/* Reads the decoded data's bytes from `offset` on into buf[0, cap),
 * decoding and verifying only the chunks they lie in. QUAZEL_OK with
 * *n == cap; QUAZEL_EOF with *n < cap when the data ends first (*n == 0
 * when offset is at or past the end); on an error, *n counts the verified
 * bytes before the chunk that failed. Safe to call from many threads at once
 * on one handle; it allocates nothing. */
QUAZEL_EXPORT int quazel_index_read_at(const quazel_index* ix, uint64_t offset, uint8_t* buf,
                                       size_t cap, size_t* n);

/* Writes the saved form of the index (about 8 bytes per data chunk) into
 * buf[0, cap); QUAZEL_ERR_BUFFER_TOO_SMALL when it does not fit. Either
 * way *len is its length. */
QUAZEL_EXPORT int quazel_index_save(const quazel_index* ix, uint8_t* buf, size_t cap, size_t* len);

/* Cuts the stream into at most k (>= 1) ranges at chunk boundaries, each
 * with about the same amount of decoded data, covering the whole stream in
 * order; writes them to ranges[0, cap) and their number to *count (fewer
 * than k when the stream has fewer data chunks, 0 when it has no data).
 * QUAZEL_ERR_BUFFER_TOO_SMALL when cap is below that number. */
QUAZEL_EXPORT int quazel_index_split(const quazel_index* ix, size_t k, quazel_range* ranges,
                                     size_t cap, size_t* count);

/* Frees the handle (NULL is fine). */
QUAZEL_EXPORT void quazel_index_free(quazel_index* ix);

/* ---- Seekable streams: the seek table and decoding on many threads ---- */

/* Options of the writers made by the *_with_options functions below. */
enum {
  /* Announce and write an end chunk, as quazel_encoder_new's end_mark. */
  QUAZEL_WRITE_END_MARK = 1,
  /* Close the stream with a seek table (see WriterOptions::seekTable in
   * <quazel/stream.h>): about 4 bytes per 64 KiB chunk, with which
   * quazel_index_open_fd and quazel_index_open_memory find every chunk
   * from two reads at the end instead of reading every chunk header.
   * Every reader of the format skips it. */
  QUAZEL_WRITE_SEEK_TABLE = 2
};

/* quazel_writer_new at compression `level`, with `flags` (QUAZEL_WRITE_*
 * or'ed together). NULL when out of memory, `write` is NULL, or the level
 * or a flag is not supported. */
QUAZEL_EXPORT quazel_writer* quazel_writer_new_with_options(quazel_write_fn write, void* ctx,
                                                            int concurrency, int level,
                                                            unsigned flags);
/* quazel_encoder_new with `flags`; NULL likewise. */
QUAZEL_EXPORT quazel_encoder* quazel_encoder_new_with_options(int level, unsigned flags);

/* Decodes all the data of the index's stream into buf[0, cap), which must
 * hold quazel_index_uncompressed_size (QUAZEL_ERR_BUFFER_TOO_SMALL
 * otherwise, with nothing read), on up to `concurrency` threads (0: one per
 * core), each decoding runs of chunks straight into their place in buf,
 * every chunk checked against the index and its checksum. On a failure the
 * code is that of the first failing chunk in stream order, and
 * *failed_offset (when not NULL) the offset of its header in the stream;
 * buf may then hold some of the data. The opened stream's index decides
 * which chunks there are: the seek table's, or the walk's. */
QUAZEL_EXPORT int quazel_index_decode_all(const quazel_index* ix, uint8_t* buf, size_t cap,
                                          int concurrency, uint64_t* failed_offset);
/* The same into the file `fd` (a regular file, or /dev/null), written by
 * pwrite from `fd_offset` on; QUAZEL_ERR_WRITE when a write fails. On a
 * failure the file holds part of the data: remove it. */
QUAZEL_EXPORT int quazel_index_decode_all_fd(const quazel_index* ix, int fd, uint64_t fd_offset,
                                             int concurrency, uint64_t* failed_offset);

#ifdef __cplusplus
}
#endif

#endif /* QUAZEL_QUAZEL_C_H_ */
