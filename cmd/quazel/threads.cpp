#include "threads.h"

namespace cli {

namespace {

const quazel::Error errStreamLevel = quazel::Error::New(
    "this compression level is not offered for streams by this build; --raw offers it");

}  // namespace

// The parallel Writer is the plain buffered one for a concurrency of 1,
// and gives the same bytes for any other.
quazel::Writer newStreamWriter(quazel::ByteSink* sink, int threads, int level) {
  try {
    return quazel::NewWriter(sink, {.buffered = true, .concurrency = threads, .level = level});
  } catch (const quazel::Exception& e) {
    // The Writer's own message for a level it does not take names the
    // input, not the option.
    throw quazel::Exception(e.error() == quazel::ErrUnsupported ? errStreamLevel : e.error());
  }
}

// The parallel Reader, likewise.
quazel::Reader newStreamReader(quazel::ByteSource* source, int threads) {
  return quazel::NewParallelReader(source, threads);
}

}  // namespace cli
