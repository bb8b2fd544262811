/* The checks of the C interface tests: each failed check is reported with
 * its place and counted, and c_check_result turns the count into the exit
 * status. A header of static definitions, included by one file per test. */
#ifndef QUAZEL_TEST_C_C_CHECK_H_
#define QUAZEL_TEST_C_C_CHECK_H_

#include <stdio.h>

#include "quazel/quazel_c.h"

static int failures = 0;

#define CHECK(cond)                                                            \
  do {                                                                         \
    if (!(cond)) {                                                             \
      fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #cond); \
      ++failures;                                                              \
    }                                                                          \
  } while (0)

#define CHECK_CODE(got, want)                                                              \
  do {                                                                                     \
    int got_ = (got);                                                                      \
    if (got_ != (want)) {                                                                  \
      fprintf(stderr, "%s:%d: %s: got %d (%s), want %s\n", __FILE__, __LINE__, #got, got_, \
              quazel_error_message(got_), #want);                                          \
      ++failures;                                                                          \
    }                                                                                      \
  } while (0)

/* The exit status of test `name`: 0 when every check passed. */
static int c_check_result(const char* name) {
  if (failures != 0) {
    fprintf(stderr, "%s: %d failures\n", name, failures);
    return 1;
  }
  printf("%s: ok\n", name);
  return 0;
}

#endif /* QUAZEL_TEST_C_C_CHECK_H_ */
