/* Tests of the random-access part of the C interface, compiled as C99 and
 * linked with the shared library. */
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "c_buffer.h"
#include "c_check.h"
#include "quazel/quazel_c.h"

/* Text that compresses, different at every position. */
static void fill(uint8_t* p, size_t n) {
  size_t i;
  /* The letters of a six-byte word shift by one each 1000 bytes and start over after 7000. At i =
     1000 the index is 4, so 'x' + 1 gives 'y'. Neighbouring chunks thus start at different points
     of the pattern, and data from the wrong chunk fails the comparisons. */
  for (i = 0; i < n; ++i) p[i] = (uint8_t)((size_t) "index "[i % 6] + (i / 1000) % 7);
}

/* Writes one stream, indexes it, and takes the index through reads, a save and reopen, a split,
   and damage to the stream. The damage comes last because it stays in the stream. */
static void test_read_save_split(void) {
  enum { kLen = 300000 };
  /* Static keeps the large arrays off the stack. got is larger than a 65536-byte chunk, so one
     read has to cross chunk boundaries. */
  static uint8_t data[kLen], got[70000];
  static uint8_t saved[4096];
  static quazel_range ranges[8];
  buffer stream;
  buffer_init(&stream);
  quazel_writer* w = quazel_writer_new(buffer_write, &stream, 1);
  quazel_index *ix = NULL, *again = NULL;
  size_t n = 0, saved_len = 0, count = 0, i;
  fill(data, kLen);
  CHECK_CODE(quazel_writer_write(w, data, kLen), QUAZEL_OK);
  CHECK_CODE(quazel_writer_close(w), QUAZEL_OK);
  quazel_writer_free(w);

  CHECK_CODE(quazel_index_open_memory(stream.data, stream.len, NULL, 0, &ix), QUAZEL_OK);
  CHECK(quazel_index_uncompressed_size(ix) == kLen);
  /* 300000 bytes fill four chunks of 65536 and leave 37856 for a fifth. */
  CHECK(quazel_index_chunk_count(ix) == 5);
  /* Covers 65000 up to 135000, so it joins the tail of chunk 0, all of chunk 1 and the head of
     chunk 2. */
  CHECK_CODE(quazel_index_read_at(ix, 65000, got, sizeof got, &n), QUAZEL_OK);
  CHECK(n == sizeof got && memcmp(got, data + 65000, n) == 0);
  /* A read that runs past the end still delivers what is there: 10 of the 100 bytes, together with
     the end status. */
  CHECK_CODE(quazel_index_read_at(ix, kLen - 10, got, 100, &n), QUAZEL_EOF);
  CHECK(n == 10 && memcmp(got, data + kLen - 10, 10) == 0);
  CHECK_CODE(quazel_index_read_at(ix, kLen, got, 1, &n), QUAZEL_EOF);
  CHECK(n == 0);

  /* The failed save still sets saved_len, which tells the caller how much room is needed. */
  CHECK_CODE(quazel_index_save(ix, saved, 10, &saved_len), QUAZEL_ERR_BUFFER_TOO_SMALL);
  CHECK(saved_len > 10 && saved_len < sizeof saved);
  CHECK_CODE(quazel_index_save(ix, saved, sizeof saved, &saved_len), QUAZEL_OK);
  CHECK_CODE(quazel_index_open_memory(stream.data, stream.len, saved, saved_len, &again),
             QUAZEL_OK);
  CHECK_CODE(quazel_index_read_at(again, 1, got, 5, &n), QUAZEL_OK);
  CHECK(memcmp(got, data + 1, 5) == 0);
  quazel_index_free(again);
  /* One flipped bit must be noticed. again still holds the freed pointer here, so the NULL check
     shows that a failed open overwrites it. */
  saved[saved_len - 1] ^= 1;
  CHECK_CODE(quazel_index_open_memory(stream.data, stream.len, saved, saved_len, &again),
             QUAZEL_ERR_INDEX_CORRUPT);
  CHECK(again == NULL);
  /* Restores the saved index, so that the next failure can only come from the shortened stream. */
  saved[saved_len - 1] ^= 1;
  CHECK_CODE(quazel_index_open_memory(stream.data, stream.len - 1, saved, saved_len, &again),
             QUAZEL_ERR_INDEX_MISMATCH);

  /* With room for two of three ranges, count still reports the three needed. */
  CHECK_CODE(quazel_index_split(ix, 3, ranges, 2, &count), QUAZEL_ERR_BUFFER_TOO_SMALL);
  CHECK(count == 3);
  /* A range holds at least one whole chunk, so asking for eight parts of five chunks gives five. */
  CHECK_CODE(quazel_index_split(ix, 8, ranges, 8, &count), QUAZEL_OK);
  CHECK(count == 5);
  for (i = 0; i < count; ++i) {
    CHECK(ranges[i].uncompressed_offset == i * 65536);
    /* Each range must end where the next begins, so that workers taking one each leave no
       compressed byte out. */
    CHECK(i + 1 == count || ranges[i].compressed_offset + ranges[i].compressed_len ==
                                ranges[i + 1].compressed_offset);
  }
  CHECK(ranges[count - 1].compressed_offset + ranges[count - 1].compressed_len == stream.len);

  /* A body damaged after indexing fails only the reads that touch it. */
  stream.data[stream.len - 1] ^= 0x20;
  CHECK_CODE(quazel_index_read_at(ix, 0, got, 100, &n), QUAZEL_OK);
  /* Starts 50 bytes before the last chunk, the damaged one. The good bytes ahead of it are
     delivered and counted along with the error. */
  CHECK_CODE(quazel_index_read_at(ix, 4 * 65536 - 50, got, 100, &n), QUAZEL_ERR_CORRUPT);
  CHECK(n == 50);
  /* The index reads from stream.data on demand, as the damage above showed, so it is freed before
     that memory. */
  quazel_index_free(ix);
  free(stream.data);
}

static void test_errors(void) {
  static const uint8_t no_identifier[] = {0x01, 0x08, 0x00, 0x00, 0x68, 0x10,
                                          0xe6, 0xb6, 0x61, 0x62, 0x63, 0x64};
  /* Any non-null value will do: the check for NULL then proves that the failed open stored it. */
  quazel_index* ix = (quazel_index*)&failures;
  uint8_t b[4];
  size_t n = 7;
  CHECK_CODE(quazel_index_open_memory(no_identifier, sizeof no_identifier, NULL, 0, &ix),
             QUAZEL_ERR_CORRUPT);
  CHECK(ix == NULL);
  CHECK_CODE(quazel_index_open_fd(-1, NULL, 0, &ix), QUAZEL_ERR_SYSTEM);
  /* A null pointer with length 0 is a valid empty stream, while a null saved index with length 5
     is refused below. */
  CHECK_CODE(quazel_index_open_memory(NULL, 0, NULL, 0, &ix), QUAZEL_OK);
  CHECK(quazel_index_uncompressed_size(ix) == 0);
  CHECK_CODE(quazel_index_read_at(ix, 0, b, 4, &n), QUAZEL_EOF);
  CHECK_CODE(quazel_index_split(ix, 0, NULL, 0, &n), QUAZEL_ERR_INVALID_ARGUMENT);
  /* No chunks means no ranges, so even a null array with no room is enough. */
  CHECK_CODE(quazel_index_split(ix, 2, NULL, 0, &n), QUAZEL_OK);
  CHECK(n == 0);
  quazel_index_free(ix);
  quazel_index_free(NULL);
  CHECK_CODE(quazel_index_open_memory(NULL, 0, NULL, 5, &ix), QUAZEL_ERR_INVALID_ARGUMENT);
  CHECK_CODE(quazel_index_read_at(NULL, 0, b, 4, &n), QUAZEL_ERR_INVALID_ARGUMENT);
  CHECK(strcmp(quazel_error_message(QUAZEL_ERR_INDEX_CORRUPT), "quazel: corrupt chunk index") == 0);
  CHECK(strcmp(quazel_error_message(QUAZEL_ERR_INDEX_MISMATCH),
               "quazel: chunk index does not match the stream") == 0);
}

/* A stream with a seek table, from the writer and the push encoder alike,
 * opened and decoded whole on several threads; a damaged chunk named. */
static void test_seek_table_and_decode_all(void) {
  enum { kLen = 700000 };
  static uint8_t data[kLen], got[kLen + 1], out[1 << 20];
  buffer stream, plain;
  quazel_index* ix = NULL;
  quazel_encoder* e =
      quazel_encoder_new_with_options(1, QUAZEL_WRITE_END_MARK | QUAZEL_WRITE_SEEK_TABLE);
  quazel_writer* w = quazel_writer_new_with_options(
      buffer_write, &stream, 4, 1, QUAZEL_WRITE_END_MARK | QUAZEL_WRITE_SEEK_TABLE);
  quazel_writer* p;
  size_t consumed = 0, produced = 0, pending = 0, total = 0;
  uint64_t failed = 0;
  int threads;
  buffer_init(&stream);
  buffer_init(&plain);
  p = quazel_writer_new_with_options(buffer_write, &plain, 1, 1, QUAZEL_WRITE_END_MARK);
  fill(data, kLen);
  CHECK(w != NULL && e != NULL && p != NULL);
  CHECK_CODE(quazel_writer_write(w, data, kLen), QUAZEL_OK);
  CHECK_CODE(quazel_writer_close(w), QUAZEL_OK);
  CHECK_CODE(quazel_writer_write(p, data, kLen), QUAZEL_OK);
  CHECK_CODE(quazel_writer_close(p), QUAZEL_OK);
  quazel_writer_free(w);
  quazel_writer_free(p);
  /* The two streams differ only by the table appended at the end, so the plain one must be an
     exact prefix, even though four workers wrote the other. */
  CHECK(stream.len > plain.len && stream.len - plain.len < 100);
  CHECK(memcmp(stream.data, plain.data, plain.len) == 0);
  CHECK(memcmp(stream.data + stream.len - 4, "qzST", 4) == 0);
  /* The push encoder makes the same bytes. */
  while (consumed < kLen) {
    /* A call may take only part of the input, so both positions advance by what it reports. */
    size_t c = 0;
    CHECK_CODE(quazel_encoder_encode(e, data + consumed, kLen - consumed, &c, out + total,
                                     sizeof out - total, &produced),
               QUAZEL_OK);
    consumed += c;
    total += produced;
  }
  /* Only a call to finish tells how much is still pending, so the loop runs at least once. */
  do {
    CHECK_CODE(quazel_encoder_finish(e, out + total, sizeof out - total, &produced, &pending),
               QUAZEL_OK);
    total += produced;
  } while (pending > 0);
  quazel_encoder_free(e);
  CHECK(total == stream.len && memcmp(out, stream.data, total) == 0);
  CHECK(quazel_writer_new_with_options(buffer_write, &plain, 1, 10, 0) == NULL);
  CHECK(quazel_encoder_new_with_options(1, 4) == NULL);

  CHECK_CODE(quazel_index_open_memory(stream.data, stream.len, NULL, 0, &ix), QUAZEL_OK);
  CHECK(quazel_index_uncompressed_size(ix) == kLen);
  /* Counted from the table's entries: 700000 bytes make 11 chunks. */
  CHECK(quazel_index_chunk_count(ix) == 11);
  for (threads = 0; threads <= 8; threads += 4) {
    /* Cleared each round, so that output left by the previous thread count cannot pass the
       comparison. */
    memset(got, 0, sizeof got);
    CHECK_CODE(quazel_index_decode_all(ix, got, sizeof got, threads, &failed), QUAZEL_OK);
    CHECK(memcmp(got, data, kLen) == 0);
  }
  CHECK_CODE(quazel_index_decode_all(ix, got, kLen - 1, 2, &failed), QUAZEL_ERR_BUFFER_TOO_SMALL);
  /* The fourth data chunk's checksum damaged (after the identifier and the
   * announcement, 14 bytes): */
  {
    size_t pos = 14, i;
    uint64_t want;
    /* Steps over three chunks: a 4-byte header whose last three bytes hold the body length, low
       byte first. Length bytes 10 27 00 in hex mean 10000, moving pos from 14 to 10018. */
    for (i = 0; i < 3; ++i) {
      pos += 4 + ((size_t)stream.data[pos + 1] | (size_t)stream.data[pos + 2] << 8 |
                  (size_t)stream.data[pos + 3] << 16);
    }
    want = pos;
    /* The checksum follows the 4-byte header. The reported position is that of the header, hence
       want is taken before the offset is added. */
    stream.data[pos + 4] ^= 1;
    CHECK_CODE(quazel_index_decode_all(ix, got, sizeof got, 4, &failed), QUAZEL_ERR_CORRUPT);
    CHECK(failed == want);
  }
  quazel_index_free(ix);
  free(stream.data);
  free(plain.data);
}

int main(void) {
  test_read_save_split();
  test_errors();
  test_seek_table_and_decode_all();
  /* Failed checks only add to a shared count and do not stop a test, so the result is taken after
     all three. */
  return c_check_result("c_index_test");
}
