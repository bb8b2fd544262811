/* Tests of the C interface, compiled as C99 and linked with the shared
 * library, so that they also show the C functions are exported. */
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "c_buffer.h"
#include "c_check.h"
#include "quazel/quazel_c.h"

/* Fills exactly n bytes with repeatable text that compresses well. The seed steps through a linear
   generator whose unsigned overflow simply wraps; two bits of it choose between word 0 and a pick
   from all six, so "quazel " comes up most often. From seed 0 the first step gives 12345, whose
   bits 16 and 17 are zero, so the text starts with "quazel ". The last word is cut to fit and no
   terminator is written. */
static void fill_text(uint8_t* p, size_t n, unsigned seed) {
  static const char* const words[] = {"quazel ", "stream ", "chunk ", "block ", "the ", "\n"};
  size_t i = 0;
  while (i < n) {
    const char* w = words[(seed = seed * 1103515245u + 12345u) >> 16 & 3 ? (seed >> 20) % 6 : 0];
    size_t k = strlen(w);
    if (k > n - i) k = n - i;
    memcpy(p + i, w, k);
    i += k;
  }
}

/* The 22-byte stream of "abcd": the identifier chunk, then one stored chunk. */
static const uint8_t abcd_stream[] = {0xff, 0x06, 0x00, 0x00, 0x71, 0x55, 0x61, 0x5a,
                                      0x65, 0x4c, 0x01, 0x08, 0x00, 0x00, 0x68, 0x10,
                                      0xe6, 0xb6, 0x61, 0x62, 0x63, 0x64};

/* Pins the exact text of each listed code, since C callers see these strings. The last two rows,
   -1 and one past QUAZEL_ERR_SYSTEM, must give the common fallback text and not a null pointer,
   which strcmp could not take. */
static void test_error_messages(void) {
  static const struct {
    int code;
    const char* message;
  } table[] = {
      {QUAZEL_OK, "<nil>"},
      {QUAZEL_EOF, "EOF"},
      {QUAZEL_ERR_CORRUPT, "quazel: corrupt input"},
      {QUAZEL_ERR_TOO_LARGE, "quazel: decoded block is too large"},
      {QUAZEL_ERR_UNSUPPORTED, "quazel: unsupported input"},
      {QUAZEL_ERR_UNSUPPORTED_COPY4, "quazel: unsupported COPY_4 tag"},
      {QUAZEL_ERR_CLOSED, "quazel: Writer is closed"},
      {QUAZEL_ERR_BUFFER_TOO_SMALL, "quazel: destination buffer is too small"},
      {QUAZEL_ERR_READ, "quazel: read callback failed"},
      {QUAZEL_ERR_WRITE, "quazel: write callback failed"},
      {QUAZEL_ERR_NO_MEMORY, "quazel: out of memory"},
      {QUAZEL_ERR_INVALID_ARGUMENT, "quazel: invalid argument"},
      {QUAZEL_ERR_UNKNOWN, "quazel: unknown error"},
      {QUAZEL_ERR_TRUNCATED, "quazel: truncated stream"},
      {QUAZEL_ERR_END_MISMATCH, "quazel: end chunk does not match the stream"},
      {QUAZEL_ERR_INVALID_LEVEL, "quazel: invalid compression level"},
      {QUAZEL_ERR_NO_SOURCE, "quazel: Reader has no source"},
      {QUAZEL_ERR_NO_SINK, "quazel: Writer has no sink"},
      {QUAZEL_ERR_SOURCE_THREW, "quazel: source threw"},
      {QUAZEL_ERR_SINK_THREW, "quazel: sink threw"},
      {QUAZEL_ERR_UNEXPECTED_EOF, "unexpected EOF"},
      {QUAZEL_ERR_SYSTEM, "quazel: system error"},
      {-1, "quazel: unknown error code"},
      {QUAZEL_ERR_SYSTEM + 1, "quazel: unknown error code"},
  };
  size_t i;
  for (i = 0; i < sizeof table / sizeof table[0]; ++i) {
    const char* got = quazel_error_message(table[i].code);
    if (strcmp(got, table[i].message) != 0) {
      fprintf(stderr, "quazel_error_message(%d) = \"%s\", want \"%s\"\n", table[i].code, got,
              table[i].message);
      /* Counted by hand, because the message above prints both texts; the loop goes on, so one run
         shows each row that is wrong. */
      ++failures;
    }
  }
  CHECK(strlen(quazel_version()) >= 5);
}

static void test_block_round_trip(void) {
  static const size_t sizes[] = {0, 1, 4, 100, 65536, 65537, 300000};
  size_t i;
  /* The bound is 32 + n + n/6 with integer division: for 65536 that is 32 + 65536 + 10922 = 76490. */
  CHECK(quazel_max_encoded_len(0) == 32);
  CHECK(quazel_max_encoded_len(65536) == 76490);
  /* The largest length accepted. Its bound is 4294967294, which still fits in 32 bits; one byte
     more would make it 4294967296, so the next line expects -1. The literals without a suffix take
     a 64-bit type, which keeps this sum from wrapping. */
  CHECK(quazel_max_encoded_len(3681400511u) == 32 + 3681400511 + 3681400511 / 6);
  CHECK(quazel_max_encoded_len(3681400512u) == -1);
  for (i = 0; i < sizeof sizes / sizeof sizes[0]; ++i) {
    size_t n = sizes[i], cap = (size_t)quazel_max_encoded_len(n), enc = 0, dec = 0, want = 0;
    /* The extra byte keeps the request above zero when n is 0, and in out it is the guard byte
       checked after decoding. */
    uint8_t *src = (uint8_t*)malloc(n + 1), *block = (uint8_t*)malloc(cap);
    uint8_t* out = (uint8_t*)malloc(n + 1);
    fill_text(src, n, (unsigned)i);
    CHECK_CODE(quazel_encode(block, cap, src, n, &enc), QUAZEL_OK);
    CHECK(enc > 0 && enc <= cap);
    CHECK_CODE(quazel_decoded_len(block, enc, &want), QUAZEL_OK);
    CHECK(want == n);
    /* One byte past the decoded length stays untouched. */
    out[n] = 0xa5;
    /* The capacity passed is n and not the n + 1 allocated, so a write to the guard byte would be
       an overrun by the decoder. */
    CHECK_CODE(quazel_decode(out, n, block, enc, &dec), QUAZEL_OK);
    CHECK(dec == n && memcmp(out, src, n) == 0 && out[n] == 0xa5);
    /* With n at 0, n - 1 would wrap to the largest size_t and claim a huge buffer. For other sizes
       one byte too few is refused, and dec then reports the length needed. */
    if (n > 0) {
      CHECK_CODE(quazel_decode(out, n - 1, block, enc, &dec), QUAZEL_ERR_BUFFER_TOO_SMALL);
      CHECK(dec == n);
    }
    /* The capacity is judged against the worst case and not against the block's real length: this
       text would fit in far less, yet cap - 1 is refused and enc returns the size to allocate. */
    CHECK_CODE(quazel_encode(block, cap - 1, src, n, &enc), QUAZEL_ERR_BUFFER_TOO_SMALL);
    CHECK(enc == cap);
    free(src);
    free(block);
    free(out);
  }
}

/* Every level's block decodes to the input; level 1 is quazel_encode's. */
static void test_block_levels(void) {
  const size_t n = 200000;
  size_t cap = (size_t)quazel_max_encoded_len(n), plain = 0, enc = 0, dec = 0;
  uint8_t *src = (uint8_t*)malloc(n), *block = (uint8_t*)malloc(cap);
  uint8_t *first = (uint8_t*)malloc(cap), *out = (uint8_t*)malloc(n);
  int level;
  fill_text(src, n, 7);
  /* The reference for the loop: level 1 has to match these bytes, and each other level has to beat
     this length. */
  CHECK_CODE(quazel_encode(first, cap, src, n, &plain), QUAZEL_OK);
  for (level = QUAZEL_MIN_LEVEL; level <= QUAZEL_MAX_LEVEL; ++level) {
    CHECK_CODE(quazel_encode_level(block, cap, src, n, level, &enc), QUAZEL_OK);
    CHECK(enc <= cap);
    CHECK_CODE(quazel_decode(out, n, block, enc, &dec), QUAZEL_OK);
    CHECK(dec == n && memcmp(out, src, n) == 0);
    if (level == 1) {
      CHECK(enc == plain && memcmp(block, first, enc) == 0);
    } else {
      /* An encoder that treated every level as 1 would give enc == plain and fail here. The
         comparison is strict, so it relies on this text leaving the other levels something to
         gain. */
      CHECK(enc < plain); /* the level is not ignored */
    }
    CHECK_CODE(quazel_encode_level(block, cap - 1, src, n, level, &enc),
               QUAZEL_ERR_BUFFER_TOO_SMALL);
    CHECK(enc == cap);
  }
  /* An invalid level writes nothing. */
  memset(block, 0x5a, cap);
  CHECK_CODE(quazel_encode_level(block, cap, src, n, 0, &enc), QUAZEL_ERR_INVALID_ARGUMENT);
  CHECK_CODE(quazel_encode_level(block, cap, src, n, QUAZEL_MAX_LEVEL + 1, &enc),
             QUAZEL_ERR_INVALID_ARGUMENT);
  /* Only the two ends of the buffer are sampled, after both the level below the range and the one
     above it have been tried. */
  CHECK(block[0] == 0x5a && block[cap - 1] == 0x5a);
  free(src);
  free(block);
  free(first);
  free(out);
}

static void test_block_errors(void) {
  static const uint8_t bad_preamble[] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
  /* Decoded length 4, then a literal of 2 bytes: the block ends short. */
  static const uint8_t short_block[] = {0x04, 0x04, 'a', 'b'};
  /* Decoded length 1, then a COPY_4 element. */
  static const uint8_t copy4_block[] = {0x01, 0x03, 0x01, 0x00, 0x00, 0x00};
  uint8_t out[16], one = 'x';
  size_t n = 99;
  /* The length preamble must end within a fixed number of bytes; here each byte announces another
     one, so the length query and the decoder both have to reject it. */
  CHECK_CODE(quazel_decoded_len(bad_preamble, sizeof bad_preamble, &n), QUAZEL_ERR_CORRUPT);
  CHECK_CODE(quazel_decode(out, sizeof out, bad_preamble, sizeof bad_preamble, &n),
             QUAZEL_ERR_CORRUPT);
  CHECK_CODE(quazel_decode(out, sizeof out, short_block, sizeof short_block, &n),
             QUAZEL_ERR_CORRUPT);
  CHECK_CODE(quazel_decode(out, sizeof out, copy4_block, sizeof copy4_block, &n),
             QUAZEL_ERR_UNSUPPORTED_COPY4);
  /* An empty source is valid as an argument, even with a null pointer, but it holds no length
     preamble, so the result is corrupt and not invalid argument. */
  CHECK_CODE(quazel_decoded_len(NULL, 0, &n), QUAZEL_ERR_CORRUPT);
  {
    /* Claims 4294967295 bytes that five bytes cannot produce: the verdict
       comes at once, not "buffer too small" with a length to allocate. */
    static const uint8_t claims_4g[] = {0xff, 0xff, 0xff, 0xff, 0x0f};
    static const uint8_t claims_4g_copy4[] = {0xff, 0xff, 0xff, 0xff, 0x0f, 0x03};
    /* Set to a value the decoder would not report, so that finding 0 afterwards proves the failing
       call wrote it. */
    n = 99;
    CHECK_CODE(quazel_decode(out, sizeof out, claims_4g, sizeof claims_4g, &n), QUAZEL_ERR_CORRUPT);
    CHECK(n == 0);
    /* The same impossible length followed by a COPY_4 tag: the more specific error has to win over
       plain corruption. */
    CHECK_CODE(quazel_decode(out, sizeof out, claims_4g_copy4, sizeof claims_4g_copy4, &n),
               QUAZEL_ERR_UNSUPPORTED_COPY4);
    /* A null destination with capacity 0 is allowed, for example to ask for the size, so the
       verdict still comes from the block. */
    CHECK_CODE(quazel_decode(NULL, 0, claims_4g, sizeof claims_4g, &n), QUAZEL_ERR_CORRUPT);
  }
  /* Too large is found from the length alone; the source is never read. */
  CHECK_CODE(quazel_encode(out, sizeof out, &one, (size_t)3681400512u, &n), QUAZEL_ERR_TOO_LARGE);
  /* A null pointer is refused once its length is not zero. The same holds for the destination two
     checks below, and the place for the result length is required too. */
  CHECK_CODE(quazel_encode(out, sizeof out, NULL, 5, &n), QUAZEL_ERR_INVALID_ARGUMENT);
  CHECK_CODE(quazel_encode(out, sizeof out, &one, 1, NULL), QUAZEL_ERR_INVALID_ARGUMENT);
  CHECK_CODE(quazel_decode(NULL, 8, short_block, sizeof short_block, &n),
             QUAZEL_ERR_INVALID_ARGUMENT);
}

/* Writes `len` bytes of `data` in pieces of `piece`, then closes. */
static int write_stream(buffer* sink, const uint8_t* data, size_t len, size_t piece,
                        int concurrency) {
  quazel_writer* w = quazel_writer_new(buffer_write, sink, concurrency);
  size_t pos = 0;
  int rc = QUAZEL_OK;
  CHECK(w != NULL);
  while (rc == QUAZEL_OK && pos < len) {
    /* The last piece is whatever remains: 1000003 bytes in pieces of 65536 make 15 full writes and
       one of 16963. A piece of 0 would never advance the loop. */
    size_t k = len - pos < piece ? len - pos : piece;
    rc = quazel_writer_write(w, data + pos, k);
    pos += k;
  }
  /* Close is skipped after a failed write, so the caller gets the first error; the writer is freed
     either way. */
  if (rc == QUAZEL_OK) rc = quazel_writer_close(w);
  quazel_writer_free(w);
  return rc;
}

/* Reads the whole stream in `source` into `out` (room for `cap` bytes). */
static int read_stream(buffer* source, uint8_t* out, size_t cap, size_t* len, int concurrency) {
  quazel_reader* r = quazel_reader_new(buffer_read, source, concurrency);
  int rc;
  size_t n = 0;
  *len = 0;
  CHECK(r != NULL);
  for (;;) {
    /* Asks for at most 1000 bytes at a time, so a chunk's data is spread over several calls. Once
       out is full the request has room 0, which still lets the reader report the end or an error. */
    rc = quazel_reader_read(r, out + *len, cap - *len < 1000 ? cap - *len : 1000, &n);
    *len += n;
    if (rc != QUAZEL_OK) break;
    /* A full buffer and a read that neither ends nor fails mean the stream holds more than cap
       bytes. Without this exit the loop would repeat empty reads forever. */
    if (n == 0 && cap == *len) {
      rc = -1; /* more data than expected */
      break;
    }
  }
  /* The end and errors stay. */
  CHECK(quazel_reader_read(r, out, 0, &n) == rc && n == 0);
  quazel_reader_free(r);
  return rc;
}

static void test_stream_golden(void) {
  buffer sink, source;
  uint8_t out[8];
  size_t n;
  buffer_init(&sink);
  CHECK_CODE(write_stream(&sink, (const uint8_t*)"abcd", 4, 4, 1), QUAZEL_OK);
  CHECK(sink.len == sizeof abcd_stream && memcmp(sink.data, abcd_stream, sink.len) == 0);
  buffer_init(&source);
  /* The cast drops const only to fit the field; the array is static, so unlike sink.data it must
     not be freed. */
  source.data = (uint8_t*)abcd_stream;
  source.len = sizeof abcd_stream;
  /* At three bytes a call the 22 bytes need at least eight callbacks, and chunk headers arrive in
     parts. The reader must not take a short read for the end. */
  source.max_read = 3; /* short reads */
  CHECK_CODE(read_stream(&source, out, sizeof out, &n, 1), QUAZEL_EOF);
  CHECK(n == 4 && memcmp(out, "abcd", 4) == 0);
  free(sink.data);
}

/* The bytes depend on the writes, never on the concurrency. */
static void test_stream_round_trip_and_threads(void) {
  static const size_t pieces[] = {777, 65536, 100000};
  static const int concurrencies[] = {4, 0};
  /* Not a multiple of any piece size, so each run ends with a partial write. */
  const size_t len = 1000003;
  uint8_t *data = (uint8_t*)malloc(len), *out = (uint8_t*)malloc(len);
  size_t i, j, n;
  fill_text(data, len, 7);
  for (i = 0; i < sizeof pieces / sizeof pieces[0]; ++i) {
    buffer plain;
    buffer_init(&plain);
    CHECK_CODE(write_stream(&plain, data, len, pieces[i], 1), QUAZEL_OK);
    /* Shows that the chunks were really compressed; a writer that stored everything would still
       pass the round trip. */
    CHECK(plain.len < len / 2);
    CHECK_CODE(read_stream(&plain, out, len, &n, 1), QUAZEL_EOF);
    CHECK(n == len && memcmp(out, data, len) == 0);
    for (j = 0; j < sizeof concurrencies / sizeof concurrencies[0]; ++j) {
      buffer parallel;
      buffer_init(&parallel);
      CHECK_CODE(write_stream(&parallel, data, len, pieces[i], concurrencies[j]), QUAZEL_OK);
      /* Compared only with the sequential stream made from the same piece size, because other
         pieces may split the data into other chunks. */
      CHECK(plain.len == parallel.len && memcmp(plain.data, parallel.data, plain.len) == 0);
      CHECK_CODE(read_stream(&parallel, out, len, &n, concurrencies[j]), QUAZEL_EOF);
      CHECK(n == len && memcmp(out, data, len) == 0);
      free(parallel.data);
    }
    free(plain.data);
  }
  free(data);
  free(out);
}

static void test_stream_errors(void) {
  uint8_t copy[sizeof abcd_stream], out[8];
  buffer sink, source;
  quazel_writer* w;
  size_t n;
  /* A checksum that does not match. */
  memcpy(copy, abcd_stream, sizeof copy);
  /* Index 15 lies in the four checksum bytes at 14 to 17, just before "abcd" at 18 to 21. Turning
     0x10 into 0x11 leaves lengths and data intact, so only the checksum comparison can fail. */
  copy[15] ^= 1;
  buffer_init(&source);
  source.data = copy;
  source.len = sizeof copy;
  CHECK_CODE(read_stream(&source, out, sizeof out, &n, 1), QUAZEL_ERR_CORRUPT);
  /* The data of a chunk that fails its checksum must not reach the caller. */
  CHECK(n == 0);
  /* Cut inside the chunk. */
  buffer_init(&source);
  source.data = (uint8_t*)abcd_stream;
  source.len = sizeof abcd_stream - 1;
  CHECK_CODE(read_stream(&source, out, sizeof out, &n, 1), QUAZEL_ERR_CORRUPT);
  /* A failing read callback. */
  buffer_init(&source);
  source.data = (uint8_t*)abcd_stream;
  source.len = sizeof abcd_stream;
  source.fail_after = 1;
  CHECK_CODE(read_stream(&source, out, sizeof out, &n, 1), QUAZEL_ERR_READ);
  /* A failing write callback fails the writer for good. */
  buffer_init(&sink);
  sink.fail_after = 0;
  w = quazel_writer_new(buffer_write, &sink, 1);
  CHECK_CODE(quazel_writer_write(w, (const uint8_t*)"abcd", 4), QUAZEL_OK); /* gathered */
  CHECK_CODE(quazel_writer_flush(w), QUAZEL_ERR_WRITE);
  /* The same call succeeded before the flush; now the stored error comes back, and close returns
     it too and not success or QUAZEL_ERR_CLOSED. */
  CHECK_CODE(quazel_writer_write(w, (const uint8_t*)"abcd", 4), QUAZEL_ERR_WRITE);
  CHECK_CODE(quazel_writer_close(w), QUAZEL_ERR_WRITE);
  quazel_writer_free(w);
  /* A closed writer. */
  buffer_init(&sink);
  w = quazel_writer_new(buffer_write, &sink, 1);
  CHECK_CODE(quazel_writer_close(w), QUAZEL_OK);
  CHECK(sink.len == 0); /* an empty stream is no bytes at all */
  CHECK_CODE(quazel_writer_write(w, (const uint8_t*)"x", 1), QUAZEL_ERR_CLOSED);
  CHECK_CODE(quazel_writer_close(w), QUAZEL_ERR_CLOSED);
  quazel_writer_free(w);
  /* Freeing a null handle does nothing, as with free, so cleanup code needs no test of its own. */
  quazel_writer_free(NULL);
  quazel_reader_free(NULL);
  /* Without a callback there is nothing to read or write through, so creation itself fails and no
     handle has to be freed. */
  CHECK(quazel_writer_new(NULL, NULL, 1) == NULL);
  CHECK(quazel_reader_new(NULL, NULL, 1) == NULL);
  CHECK_CODE(quazel_writer_write(NULL, out, 1), QUAZEL_ERR_INVALID_ARGUMENT);
  CHECK_CODE(quazel_reader_read(NULL, out, 1, &n), QUAZEL_ERR_INVALID_ARGUMENT);
}

/* The push coders: a stream encoded through small output buffers is the
 * writer's stream; decoded through small ones it is the data again; a cut
 * stream with an end mark is reported as truncated. */
static void test_push_coders(void) {
  const size_t len = 300001;
  uint8_t *data = (uint8_t*)malloc(len), *out = (uint8_t*)malloc(len);
  uint8_t piece[1000];
  buffer stream, reference;
  size_t pos = 0, n = 0, consumed, produced, pending;
  quazel_encoder* e;
  quazel_decoder* d;
  int pass;
  fill_text(data, len, 9);
  buffer_init(&reference);
  /* One write of all the data. The encoder below gets it in 777-byte pieces and must still gather
     it into the same chunks for the two streams to match. */
  CHECK_CODE(write_stream(&reference, data, len, len, 1), QUAZEL_OK);
  for (pass = 0; pass < 2; ++pass) {
    const int end_mark = pass;
    e = quazel_encoder_new(1, end_mark);
    CHECK(e != NULL);
    buffer_init(&stream);
    pos = 0;
    while (pos < len) {
      size_t take = len - pos < 777 ? len - pos : 777;
      CHECK_CODE(
          quazel_encoder_encode(e, data + pos, take, &consumed, piece, sizeof piece, &produced),
          QUAZEL_OK);
      CHECK(produced == 0 || buffer_write(&stream, piece, produced) == 0);
      /* Advances by what was consumed and not by take, so input left over when the output piece is
         full is offered again. */
      pos += consumed;
    }
    /* Finish has to run at least once to end the stream, and pending has no value before that
       call. It repeats while output is left that did not fit in the 1000-byte piece. */
    do {
      CHECK_CODE(quazel_encoder_finish(e, piece, sizeof piece, &produced, &pending), QUAZEL_OK);
      CHECK(produced == 0 || buffer_write(&stream, piece, produced) == 0);
    } while (pending > 0);
    CHECK_CODE(quazel_encoder_encode(e, data, 1, &consumed, piece, sizeof piece, &produced),
               QUAZEL_ERR_CLOSED);
    quazel_encoder_free(e);
    /* Only the pass without an end mark can equal the writer's stream, since the mark adds a chunk
       of its own. */
    if (!end_mark) {
      CHECK(stream.len == reference.len && memcmp(stream.data, reference.data, stream.len) == 0);
    }

    pending = 0;
    d = quazel_decoder_new(1);
    CHECK(d != NULL);
    pos = 0;
    n = 0;
    /* Input may run out while the decoder still holds output, so the loop goes on with give at 0
       until pending is 0 as well. */
    while (pos < stream.len || pending > 0) {
      size_t give = stream.len - pos < 333 ? stream.len - pos : 333;
      size_t room = len - n < 500 ? len - n : 500;
      CHECK_CODE(quazel_decoder_decode(d, stream.data + pos, give, &consumed, out + n, room,
                                       &produced, &pending),
                 QUAZEL_OK);
      pos += consumed;
      n += produced;
    }
    CHECK(quazel_decoder_at_chunk_boundary(d) == 1);
    CHECK_CODE(quazel_decoder_finish(d), QUAZEL_OK);
    CHECK(n == len && memcmp(out, data, len) == 0);

    /* The same stream without its last chunk. */
    quazel_decoder_reset(d);
    /* The end chunk is the last 24 bytes, so with an end mark the cut leaves whole chunks and only
       the missing mark shows the loss: truncated. Without a mark the same cut lands inside the
       last data chunk, which is corrupt. */
    CHECK_CODE(quazel_decoder_decode(d, stream.data, stream.len - 24, &consumed, out, len,
                                     &produced, &pending),
               QUAZEL_OK);
    CHECK_CODE(quazel_decoder_finish(d), end_mark ? QUAZEL_ERR_TRUNCATED : QUAZEL_ERR_CORRUPT);
    quazel_decoder_free(d);
    free(stream.data);
  }
  CHECK(quazel_encoder_new(QUAZEL_MIN_LEVEL - 1, 0) == NULL);
  CHECK(quazel_encoder_new(QUAZEL_MAX_LEVEL + 1, 0) == NULL);
  {
    /* The highest level itself must be accepted, which shows that the refusal above starts exactly
       one past it. */
    quazel_encoder* top = quazel_encoder_new(QUAZEL_MAX_LEVEL, 1);
    CHECK(top != NULL);
    quazel_encoder_free(top);
  }
  CHECK_CODE(quazel_decoder_finish(NULL), QUAZEL_ERR_INVALID_ARGUMENT);
  free(reference.data);
  free(data);
  free(out);
}

/* Each test builds and frees its own buffers and handles, so their order does not matter; the exit
   status comes from c_check_result after all have run. */
int main(void) {
  test_error_messages();
  test_block_round_trip();
  test_block_levels();
  test_block_errors();
  test_stream_golden();
  test_stream_round_trip_and_threads();
  test_stream_errors();
  test_push_coders();
  return c_check_result("c_api_test");
}
