/* A growable in-memory byte buffer for the C interface's read and write
 * callbacks, shared by the C interface tests. Static inline definitions,
 * so a test that uses only some of them compiles without warnings. */
#ifndef QUAZEL_TEST_C_C_BUFFER_H_
#define QUAZEL_TEST_C_C_BUFFER_H_

#include <stdint.h>
#include <stdlib.h>
#include <string.h>

typedef struct {
  uint8_t* data;
  size_t len, cap, pos;
  int fail_after;  /* callbacks fail once this many calls succeeded; -1 never */
  size_t max_read; /* the most one read callback delivers */
} buffer;

static inline void buffer_init(buffer* b) {
  memset(b, 0, sizeof *b);
  b->fail_after = -1;
  b->max_read = (size_t)-1;
}

static inline int buffer_write(void* ctx, const uint8_t* data, size_t len) {
  buffer* b = (buffer*)ctx;
  if (b->fail_after == 0) return 1;
  if (b->fail_after > 0) --b->fail_after;
  if (b->len + len > b->cap) {
    size_t cap = (b->len + len) * 2;
    uint8_t* p = (uint8_t*)realloc(b->data, cap);
    if (p == NULL) return 1;
    b->data = p;
    b->cap = cap;
  }
  if (len == 0) return 0; /* b->data may still be NULL */
  memcpy(b->data + b->len, data, len);
  b->len += len;
  return 0;
}

static inline int64_t buffer_read(void* ctx, uint8_t* buf, size_t cap) {
  buffer* b = (buffer*)ctx;
  size_t n = b->len - b->pos;
  if (b->fail_after == 0) return -1;
  if (b->fail_after > 0) --b->fail_after;
  if (n > cap) n = cap;
  if (n > b->max_read) n = b->max_read;
  memcpy(buf, b->data + b->pos, n);
  b->pos += n;
  return (int64_t)n;
}

#endif /* QUAZEL_TEST_C_C_BUFFER_H_ */
