// Decompressing a range of the data only (-d --range).
#ifndef QUAZEL_CMD_QUAZEL_RANGE_H_
#define QUAZEL_CMD_QUAZEL_RANGE_H_

#include "files.h"
#include "options.h"
#include "quazel/io.h"

namespace cli {

// Writes bytes [range.start, range.start + range.length) of the data of the
// stream in `in` to `out`, fewer where the data ends first; a start beyond
// the end is an error. A regular file is indexed from its chunk headers
// and only the chunks that hold the range are read, decoded and checked;
// any other input is decoded from its start up to the end of the range.
[[nodiscard]] quazel::Error decompressRange(Input& in, quazel::ByteSink& out,
                                            const DataRange& range, int threads);

}  // namespace cli

#endif  // QUAZEL_CMD_QUAZEL_RANGE_H_
