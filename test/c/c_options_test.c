#define _POSIX_C_SOURCE 200809L
/* Tests of the C writer's and reader's options (level, end mark, end-mark
 * check), of the stream format in one call, of the version macros and of
 * the index over files that have no size. C99, linked with the shared
 * library. */
#include <fcntl.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "c_buffer.h"
#include "c_check.h"
#include "quazel/quazel_c.h"

#if !defined(QUAZEL_VERSION_MAJOR) || !defined(QUAZEL_VERSION_STRING) || QUAZEL_VERSION_NUMBER < 200
#error "quazel_c.h must give the version"
#endif

enum { kLen = 200000 };

static void fill(uint8_t* p, size_t n) {
  size_t i;
  unsigned seed = 7;
  for (i = 0; i < n; ++i) {
    seed = seed * 1103515245u + 12345u;
    p[i] = (uint8_t)((seed >> 16) % 4 == 0 ? seed >> 24 : 'a' + i % 7);
  }
}

/* The stream a writer with `o` makes of data[0, len). */
static buffer write_with(const quazel_writer_options* o, const uint8_t* data, size_t len) {
  buffer sink;
  quazel_writer* w;
  buffer_init(&sink);
  w = quazel_writer_new_opts(buffer_write, &sink, o);
  CHECK(w != NULL);
  if (w != NULL) {
    CHECK_CODE(quazel_writer_write(w, data, len), QUAZEL_OK);
    CHECK_CODE(quazel_writer_close(w), QUAZEL_OK);
  }
  quazel_writer_free(w);
  return sink;
}

/* Reads the stream in `b` to its end with `r`; the last status. */
static int drain(quazel_reader* r, size_t* total) {
  uint8_t buf[65536];
  size_t n = 0;
  int rc;
  *total = 0;
  while ((rc = quazel_reader_read(r, buf, sizeof buf, &n)) == QUAZEL_OK) *total += n;
  return rc;
}

/* The offset of the header of chunk `k` of a stream. */
static size_t chunk_start(const uint8_t* s, size_t len, int k) {
  size_t pos = 0;
  while (k-- > 0 && pos + 4 <= len)
    pos += 4 + (size_t)(s[pos + 1] | s[pos + 2] << 8 | s[pos + 3] << 16);
  return pos;
}

static void test_defaults(void) {
  quazel_writer_options w = quazel_writer_options_default();
  quazel_reader_options r = quazel_reader_options_default();
  CHECK(w.concurrency == 1 && w.level == QUAZEL_DEFAULT_LEVEL && w.end_mark == 0);
  CHECK(r.concurrency == 1 && r.check_end_mark != 0);
  CHECK(strcmp(quazel_version(), QUAZEL_VERSION_STRING) == 0);
}

static void test_writer_options(void) {
  static uint8_t data[kLen];
  quazel_writer_options o = quazel_writer_options_default();
  buffer plain, old, best, marked;
  quazel_writer* w;
  fill(data, kLen);
  plain = write_with(NULL, data, kLen);
  /* quazel_writer_new's bytes are those of the default options. */
  buffer_init(&old);
  w = quazel_writer_new(buffer_write, &old, 1);
  CHECK_CODE(quazel_writer_write(w, data, kLen), QUAZEL_OK);
  CHECK_CODE(quazel_writer_close(w), QUAZEL_OK);
  quazel_writer_free(w);
  CHECK(old.len == plain.len && memcmp(old.data, plain.data, old.len) == 0);
  o.level = 9;
  best = write_with(&o, data, kLen);
  CHECK(best.len < plain.len);
  o.level = 1;
  o.end_mark = 1;
  o.concurrency = 3;
  marked = write_with(&o, data, kLen);
  /* The announcement after the identifier, the 24-byte end chunk last. */
  CHECK(marked.len == plain.len + 28);
  CHECK(marked.len > 14 && marked.data[10] == 0xfd && marked.data[marked.len - 24] == 0xfe);
  o.level = 10;
  CHECK(quazel_writer_new_opts(buffer_write, &marked, &o) == NULL);
  o.level = 0;
  CHECK(quazel_writer_new_opts(buffer_write, &marked, &o) == NULL);
  CHECK(quazel_writer_new_opts(NULL, &marked, NULL) == NULL);
  free(plain.data);
  free(old.data);
  free(best.data);
  free(marked.data);
}

/* A marked stream cut at a chunk boundary: truncated for the readers that
 * check, which quazel_reader_new's is; complete for one that does not. */
static void test_reader_checks_end_marks(void) {
  static uint8_t data[kLen];
  quazel_writer_options wo = quazel_writer_options_default();
  quazel_reader_options ro = quazel_reader_options_default();
  buffer marked, plain;
  size_t total = 0;
  int concurrency;
  fill(data, kLen);
  wo.end_mark = 1;
  marked = write_with(&wo, data, kLen);
  plain = write_with(NULL, data, kLen);
  marked.len = chunk_start(marked.data, marked.len, 4); /* two data chunks of four */
  for (concurrency = 1; concurrency <= 3; concurrency += 2) {
    quazel_reader* r;
    marked.pos = 0;
    r = quazel_reader_new(buffer_read, &marked, concurrency);
    CHECK_CODE(drain(r, &total), QUAZEL_ERR_TRUNCATED);
    quazel_reader_free(r);
    marked.pos = 0;
    ro.concurrency = concurrency;
    ro.check_end_mark = 1;
    r = quazel_reader_new_opts(buffer_read, &marked, &ro);
    CHECK_CODE(drain(r, &total), QUAZEL_ERR_TRUNCATED);
    quazel_reader_free(r);
    marked.pos = 0;
    ro.check_end_mark = 0;
    r = quazel_reader_new_opts(buffer_read, &marked, &ro);
    CHECK_CODE(drain(r, &total), QUAZEL_EOF);
    CHECK(total == 2 * 65536);
    quazel_reader_free(r);
    /* A stream that announced nothing reads as before. */
    plain.pos = 0;
    r = quazel_reader_new_opts(buffer_read, &plain, NULL);
    CHECK_CODE(drain(r, &total), QUAZEL_EOF);
    CHECK(total == kLen);
    quazel_reader_free(r);
  }
  CHECK(quazel_reader_new_opts(NULL, NULL, NULL) == NULL);
  free(marked.data);
  free(plain.data);
}

static void test_one_call(void) {
  static uint8_t data[kLen], back[kLen];
  static const size_t lens[] = {0, 1, 65536, 65537, kLen};
  quazel_writer_options o = quazel_writer_options_default();
  size_t i, n = 0, len = 0;
  uint8_t* s;
  buffer ref;
  fill(data, kLen);
  CHECK(quazel_max_stream_len(0, 0) == 10);
  CHECK(quazel_max_stream_len(0, 1) == 38);
  CHECK(quazel_max_stream_len(65537, 0) == 10 + 65537 + 16);
  CHECK(quazel_max_stream_len(UINT64_MAX, 1) == UINT64_MAX);
  s = (uint8_t*)malloc((size_t)quazel_max_stream_len(kLen, 1));
  for (o.end_mark = 0; o.end_mark <= 1; ++o.end_mark) {
    for (i = 0; i < sizeof lens / sizeof lens[0]; ++i) {
      const size_t cap = (size_t)quazel_max_stream_len(lens[i], o.end_mark);
      CHECK_CODE(quazel_compress_stream(s, cap, data, lens[i], &o, &len), QUAZEL_OK);
      CHECK(len <= cap);
      /* The bytes of one write and close. */
      ref = write_with(&o, data, lens[i]);
      CHECK(ref.len == len && (len == 0 || memcmp(ref.data, s, len) == 0));
      free(ref.data);
      CHECK_CODE(quazel_decompress_stream(back, kLen, s, len, NULL, &n), QUAZEL_OK);
      CHECK(n == lens[i] && memcmp(back, data, n) == 0);
    }
  }
  /* Too small a destination: the bound, or the length needed. */
  CHECK_CODE(quazel_compress_stream(s, 100, data, kLen, NULL, &len), QUAZEL_ERR_BUFFER_TOO_SMALL);
  CHECK(len == (size_t)quazel_max_stream_len(kLen, 0));
  o.level = 42;
  CHECK_CODE(quazel_compress_stream(s, len, data, kLen, &o, &len), QUAZEL_ERR_INVALID_ARGUMENT);
  o.level = 9;
  o.end_mark = 1;
  CHECK_CODE(
      quazel_compress_stream(s, (size_t)quazel_max_stream_len(kLen, 1), data, kLen, &o, &len),
      QUAZEL_OK);
  CHECK_CODE(quazel_decompress_stream(back, 1000, s, len, NULL, &n), QUAZEL_ERR_BUFFER_TOO_SMALL);
  CHECK(n == kLen && memcmp(back, data, 1000) == 0);
  /* Cut at a chunk boundary: truncated, after the verified data. */
  CHECK_CODE(quazel_decompress_stream(back, kLen, s, chunk_start(s, len, 3), NULL, &n),
             QUAZEL_ERR_TRUNCATED);
  CHECK(n == 65536);
  s[len - 1] ^= 1;
  CHECK_CODE(quazel_decompress_stream(back, kLen, s, len, NULL, &n), QUAZEL_ERR_END_MISMATCH);
  CHECK_CODE(quazel_decompress_stream(back, kLen, (const uint8_t*)"junk", 4, NULL, &n),
             QUAZEL_ERR_CORRUPT);
  CHECK(n == 0);
  CHECK_CODE(quazel_decompress_stream(back, kLen, NULL, 0, NULL, &n), QUAZEL_OK);
  CHECK(n == 0);
  CHECK_CODE(quazel_decompress_stream(back, kLen, s, len, NULL, NULL), QUAZEL_ERR_INVALID_ARGUMENT);
  free(s);
}

/* A pipe or /dev/zero has no size: refused, not taken for an empty stream. */
static void test_index_needs_a_size(void) {
  int fds[2];
  int zero = open("/dev/zero", O_RDONLY);
  quazel_index* ix = (quazel_index*)1;
  CHECK(zero >= 0);
  CHECK_CODE(quazel_index_open_fd(zero, NULL, 0, &ix), QUAZEL_ERR_INVALID_ARGUMENT);
  CHECK(ix == NULL);
  close(zero);
  CHECK(pipe(fds) == 0);
  CHECK_CODE(quazel_index_open_fd(fds[0], NULL, 0, &ix), QUAZEL_ERR_INVALID_ARGUMENT);
  close(fds[0]);
  close(fds[1]);
}

int main(void) {
  test_defaults();
  test_writer_options();
  test_reader_checks_end_marks();
  test_one_call();
  test_index_needs_a_size();
  return c_check_result("c_options_test");
}
