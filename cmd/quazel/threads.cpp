#include "threads.h"

namespace cli {

namespace {

const quazel::Error errStreamLevel = quazel::Error::New(
    "this compression level is not offered for streams by this build; --raw offers it");

}  // namespace

quazel::Writer newStreamWriter(quazel::ByteSink* sink, const quazel::WriterOptions& options) {
  try {
    return quazel::NewWriter(sink, options);
  } catch (const quazel::Exception& e) {
    // The Writer's own message for a level it does not take speaks of the
    // input, not of the option.
    throw quazel::Exception(e.error() == quazel::ErrUnsupported ? errStreamLevel : e.error());
  }
}

// The parallel Reader is the plain one for a concurrency of 1, and gives
// the same data and errors for any other.
quazel::Reader newStreamReader(quazel::ByteSource* source, int threads) {
  return quazel::NewParallelReader(source, threads);
}

}  // namespace cli
