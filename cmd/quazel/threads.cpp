#include "threads.h"

namespace cli {

quazel::Writer newStreamWriter(quazel::ByteSink* sink, const quazel::WriterOptions& options) {
  return quazel::Writer(sink, options);
}

// The parallel Reader is the plain one for a concurrency of 1, and gives
// the same data and errors for any other.
quazel::Reader newStreamReader(quazel::ByteSource* source, int threads) {
  return quazel::Reader(source, quazel::ReaderOptions{.concurrency = threads});
}

}  // namespace cli
