#include "test_mode.h"

#include "codec.h"
#include "convert.h"
#include "progress.h"
#include "report.h"

namespace cli {

bool testInput(const Options& o, Input& in) {
  CountingDiscard out;
  Progress progress(progressEnabled(o), in.name(), in.bytesRead(), out.bytesWritten(), false,
                    in.sizeLeft());
  in.setProgress(&progress);
  out.setProgress(&progress);
  bool announced = false;
  const quazel::Error err = decodeInput(o, in, out, false, announced);
  progress.finish();
  if (err) {
    printFileError(in.name(), err);
    return false;
  }
  printSummary(o, in.name(), in.bytesRead(), out.bytesWritten(), ", ok");
  if (!announced && o.verbosity >= 1) {
    // Written by another writer: valid, but a cut at a chunk boundary
    // would have gone unseen.
    printError(in.name() +
               ": note: no end chunk announced; a stream cut between chunks "
               "could not be told from a whole one");
  }
  return true;
}

}  // namespace cli
