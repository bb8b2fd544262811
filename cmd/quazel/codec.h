// What the tool does with one input: the stream and block formats in both
// directions, and reading a whole input.
#ifndef QUAZEL_CMD_QUAZEL_CODEC_H_
#define QUAZEL_CMD_QUAZEL_CODEC_H_

#include <cstddef>
#include <cstdint>
#include <vector>

#include "progress.h"
#include "quazel/io.h"
#include "quazel/stream.h"

namespace cli {

inline constexpr size_t kChunkDataLen = quazel::MaxChunkDataLen;

// Compresses `in` to `out` as one stream, exactly as one Write of the whole
// input into a Writer followed by Close would: the input is handed on in
// whole chunks, only the last one shorter, however it arrives.
[[nodiscard]] quazel::Error compressStream(quazel::ByteSource& in, quazel::ByteSink& out,
                                           int threads);
// Decodes the stream (or concatenated streams) in `in` into `out`.
[[nodiscard]] quazel::Error decompressStream(quazel::ByteSource& in, quazel::ByteSink& out,
                                             int threads);

// The block format: the whole input in memory, one block out.
[[nodiscard]] quazel::Error compressRaw(quazel::ByteSource& in, quazel::ByteSink& out,
                                        size_t sizeHint);
[[nodiscard]] quazel::Error decompressRaw(quazel::ByteSource& in, quazel::ByteSink& out,
                                          size_t sizeHint);

// Reads all of `in` into `out`; fails with ErrTooLarge once more than
// `limit` bytes arrive. `sizeHint` is the expected size, 0 if unknown.
[[nodiscard]] quazel::Error readWhole(quazel::ByteSource& in, std::vector<uint8_t>& out,
                                      uint64_t limit, size_t sizeHint);

// The largest input the block format can hold.
[[nodiscard]] uint64_t maxRawInputLen();

// A sink that keeps nothing and counts the bytes (-t).
class CountingDiscard final : public quazel::ByteSink {
 public:
  [[nodiscard]] quazel::IoResult Write(std::span<const uint8_t> p) override;
  [[nodiscard]] const Counter& bytesWritten() const { return bytesWritten_; }
  void setProgress(Progress* progress) { progress_ = progress; }

 private:
  Counter bytesWritten_{0};
  Progress* progress_ = nullptr;
};

}  // namespace cli

#endif  // QUAZEL_CMD_QUAZEL_CODEC_H_
