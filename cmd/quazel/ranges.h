// -d of a file into a file or /dev/null: the whole stream decoded by ranges
// on all -T threads, each writing its part of the output in place.
#ifndef QUAZEL_CMD_QUAZEL_RANGES_H_
#define QUAZEL_CMD_QUAZEL_RANGES_H_

#include <cstdint>
#include <optional>

#include "files.h"
#include "quazel/errors.h"
#include "quazel/index.h"

namespace cli {

// Decodes `in` into `out` by ranges when that can be done: `in` is a
// regular file named on the command line, `out` a regular file not opened
// for appending, or /dev/null, and the stream's index can be built (from
// its seek table, or by walking its chunk headers). Returns nothing when it
// cannot (the caller decodes as a stream, which also describes a stream
// that cannot be indexed); otherwise the outcome: on success the output
// holds the data (a regular file's offset after it); a damaged chunk is
// described as the streaming decoder describes it.
[[nodiscard]] std::optional<quazel::Error> decompressByRanges(Input& in, Output& out, int threads);

// The index of a regular file named on the command line, or nothing.
[[nodiscard]] std::optional<quazel::ChunkIndex> indexOfFile(const Input& in);

}  // namespace cli

#endif  // QUAZEL_CMD_QUAZEL_RANGES_H_
