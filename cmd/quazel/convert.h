// -z and -d: one input to one output, and the decoding that -t shares.
#ifndef QUAZEL_CMD_QUAZEL_CONVERT_H_
#define QUAZEL_CMD_QUAZEL_CONVERT_H_

#include "files.h"
#include "options.h"
#include "quazel/io.h"

namespace cli {

// Compresses or decompresses `in` (its whole data, or --range of it) into
// the output the options name for it, and removes the source after
// success with --rm. Failures are reported; returns whether it worked.
[[nodiscard]] bool convertInput(const Options& o, Input& in);

// -d and -t: decodes the block or the stream (or concatenated streams) in
// `in` into `out`, checking end marks. With `passOthers` (-dcf), data that
// is not a stream is copied unchanged. `endMarkAnnounced` tells whether
// the last stream announced its end chunk (true for the block format,
// which has no such thing, and for data passed through).
[[nodiscard]] quazel::Error decodeInput(const Options& o, Input& in, quazel::ByteSink& out,
                                        bool passOthers, bool& endMarkAnnounced);

}  // namespace cli

#endif  // QUAZEL_CMD_QUAZEL_CONVERT_H_
