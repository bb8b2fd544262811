#include "threads.h"

namespace cli {

quazel::Writer newStreamWriter(quazel::ByteSink* sink, int threads) {
  (void)threads;
  return quazel::NewWriter(sink);
}

quazel::Reader newStreamReader(quazel::ByteSource* source, int threads) {
  (void)threads;
  return quazel::NewReader(source);
}

}  // namespace cli
