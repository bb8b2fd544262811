/* A C program using the installed quazel library: a block and a stream. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <quazel/quazel_c.h>

static int fail(const char* what, int rc) {
  fprintf(stderr, "%s: %s\n", what, quazel_error_message(rc));
  return 1;
}

/* The stream goes into, and comes back from, this buffer. */
static unsigned char stream[4096];
static size_t stream_len, stream_pos;

static int to_buffer(void* ctx, const uint8_t* data, size_t len) {
  (void)ctx;
  if (len > sizeof stream - stream_len) return 1;
  memcpy(stream + stream_len, data, len);
  stream_len += len;
  return 0;
}

static int64_t from_buffer(void* ctx, uint8_t* buf, size_t cap) {
  size_t n = stream_len - stream_pos;
  (void)ctx;
  if (n > cap) n = cap;
  memcpy(buf, stream + stream_pos, n);
  stream_pos += n;
  return (int64_t)n;
}

int main(void) {
  const char* text = "hello, hello, hello, quazel from C";
  const uint8_t* data = (const uint8_t*)text;
  size_t len = strlen(text);

  /* Block format: encode into a buffer of quazel_max_encoded_len bytes. */
  size_t cap = (size_t)quazel_max_encoded_len(len), n, back;
  uint8_t* block = malloc(cap);
  uint8_t out[64];
  int rc = quazel_encode(block, cap, data, len, &n);
  if (rc != QUAZEL_OK) return fail("encode", rc);
  rc = quazel_decode(out, sizeof out, block, n, &back);
  if (rc != QUAZEL_OK) return fail("decode", rc);
  free(block);

  /* Stream format over callbacks; 1 = on this thread, 0 = all cores. */
  quazel_writer* w = quazel_writer_new(to_buffer, NULL, 1);
  rc = quazel_writer_write(w, data, len);
  if (rc == QUAZEL_OK) rc = quazel_writer_close(w);
  quazel_writer_free(w);
  if (rc != QUAZEL_OK) return fail("write", rc);

  quazel_reader* r = quazel_reader_new(from_buffer, NULL, 1);
  size_t got = 0;
  while ((rc = quazel_reader_read(r, out + got, sizeof out - got, &n)) == QUAZEL_OK) got += n;
  quazel_reader_free(r);
  if (rc != QUAZEL_EOF) return fail("read", rc);

  if (back != len || got != len || memcmp(out, data, len) != 0) return fail("compare", 0);
  printf("consumer_c: ok (quazel %s)\n", quazel_version());
  return 0;
}
