// -b: compression and decompression speed of data held in memory.
#ifndef QUAZEL_CMD_QUAZEL_BENCH_H_
#define QUAZEL_CMD_QUAZEL_BENCH_H_

#include <cstdint>
#include <span>
#include <string>

#include "files.h"
#include "options.h"
#include "quazel/errors.h"

namespace cli {

struct BenchResult {
  uint64_t uncompressedLen = 0;
  uint64_t compressedLen = 0;
  double compressMBps = 0;  // uncompressed megabytes (10^6) per second
  double decompressMBps = 0;
};

// Compresses and decompresses `data` repeatedly, in the stream format with
// `threads` threads, or as one block with `raw`, at compression `level`,
// and checks that the data comes back unchanged.
[[nodiscard]] quazel::Error benchmark(std::span<const uint8_t> data, bool raw, int threads,
                                      int level, BenchResult& result);

// "NAME: 100000 -> 45000 bytes, ratio 2.222, compress 350.1 MB/s, decompress 1500.3 MB/s"
[[nodiscard]] std::string formatBenchResult(const std::string& name, const BenchResult& r);

// -b: reads `in` whole (at most 256 MiB, as it is held three times over)
// and prints a line per level asked for; reports a failure.
[[nodiscard]] bool benchInput(const Options& o, Input& in);

}  // namespace cli

#endif  // QUAZEL_CMD_QUAZEL_BENCH_H_
