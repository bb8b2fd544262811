// The stream Writer and Reader for a thread count given with -T.
#ifndef QUAZEL_CMD_QUAZEL_THREADS_H_
#define QUAZEL_CMD_QUAZEL_THREADS_H_

#include "quazel/stream.h"

namespace cli {

// `threads` is 0 for all cores, 1 for the plain single-threaded classes.
// Whatever it is, the Writer emits the same bytes for the same writes. The
// level in `options` has been checked when the options were parsed.
[[nodiscard]] quazel::Writer newStreamWriter(quazel::ByteSink* sink,
                                             const quazel::WriterOptions& options);
[[nodiscard]] quazel::Reader newStreamReader(quazel::ByteSource* source, int threads);

}  // namespace cli

#endif  // QUAZEL_CMD_QUAZEL_THREADS_H_
