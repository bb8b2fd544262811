#include "threads.h"

namespace cli {

// The parallel classes give the plain ones for a concurrency of 1, and the
// same bytes for any other.
quazel::Writer newStreamWriter(quazel::ByteSink* sink, int threads) {
  return quazel::NewParallelWriter(sink, threads);
}

quazel::Reader newStreamReader(quazel::ByteSource* source, int threads) {
  return quazel::NewParallelReader(source, threads);
}

}  // namespace cli
