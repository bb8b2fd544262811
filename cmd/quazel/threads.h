// The stream Writer and Reader for a thread count given with -T.
#ifndef QUAZEL_CMD_QUAZEL_THREADS_H_
#define QUAZEL_CMD_QUAZEL_THREADS_H_

#include "quazel/stream.h"

namespace cli {

// `threads` is 0 for all cores, 1 for the plain single-threaded classes.
// Whatever it is, the Writer emits the same bytes for the same writes.
// newStreamWriter throws quazel::Exception, naming the option, for a
// compression level the Writer does not offer.
[[nodiscard]] quazel::Writer newStreamWriter(quazel::ByteSink* sink,
                                             const quazel::WriterOptions& options);
[[nodiscard]] quazel::Reader newStreamReader(quazel::ByteSource* source, int threads);

}  // namespace cli

#endif  // QUAZEL_CMD_QUAZEL_THREADS_H_
