#include "threads.h"

namespace cli {

// The parallel classes give the plain ones for a concurrency of 1, and the
// same bytes for any other.
// The stream Writer of this build encodes every chunk at level 1; the
// block format's other levels are there with --raw.
const quazel::Error errStreamLevel =
    quazel::Error::New("compression levels above 1 need --raw: the stream Writer offers level 1");

quazel::Writer newStreamWriter(quazel::ByteSink* sink, int threads, int level) {
  if (level != 1) {
    throw quazel::Exception(errStreamLevel);
  }
  return quazel::NewParallelWriter(sink, threads);
}

quazel::Reader newStreamReader(quazel::ByteSource* source, int threads) {
  return quazel::NewParallelReader(source, threads);
}

}  // namespace cli
