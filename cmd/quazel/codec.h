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
#include "source.h"

namespace cli {

inline constexpr size_t kChunkDataLen = quazel::MaxChunkDataLen;

// Compresses `in` to `out` as one stream with an end mark, exactly as one
// Write of the whole input into a Writer with WriterOptions::endMark
// followed by Close would: the input is handed on in whole chunks, only
// the last one shorter, however it arrives. `level` is the Writer's
// compression level; `seekTable` closes the stream with a seek table.
[[nodiscard]] quazel::Error compressStream(quazel::ByteSource& in, quazel::ByteSink& out,
                                           int threads, int level, bool seekTable = true);
// Decodes the stream (or concatenated streams) in `in` into `out`,
// checking the end marks of streams that announce one. A failure is
// described as describeStreamError does; an input that ends at once is
// errNotAStream. On success, `endMarkAnnounced` tells whether the (last)
// stream announced its end chunk.
[[nodiscard]] quazel::Error decompressStream(StreamSource& in, quazel::ByteSink& out, int threads,
                                             bool& endMarkAnnounced);

// Copies `in` to `out` unchanged.
[[nodiscard]] quazel::Error copyAll(quazel::ByteSource& in, quazel::ByteSink& out);

// The block format: the whole input in memory, one block out. Compression
// refuses an input whose `sizeHint` (its size, when known) or length is
// beyond the block format's limit, naming both; decompression reads no more
// than the longest block the encoder makes of the preamble's length (with
// `anyLength`, than a valid block of that length could hold: 6 bytes per
// byte), and allocates for the decoded length only when the block could be
// valid.
[[nodiscard]] quazel::Error compressRaw(quazel::ByteSource& in, quazel::ByteSink& out,
                                        size_t sizeHint, int level);
[[nodiscard]] quazel::Error decompressRaw(quazel::ByteSource& in, quazel::ByteSink& out,
                                          size_t sizeHint, bool anyLength);

// Reads all of `in` into `out`, the buffer growing as data arrives; fails
// with ErrTooLarge once more than `limit` bytes arrive. `sizeHint` is the
// expected size, 0 if unknown.
[[nodiscard]] quazel::Error readWhole(quazel::ByteSource& in, std::vector<uint8_t>& out,
                                      uint64_t limit, size_t sizeHint);
// Reads a block: fails once more bytes arrive than the encoder makes of
// the length the preamble claims (naming --no-block-limit), or with
// `anyLength` with ErrCorrupt once more arrive than any valid block of that
// length could hold.
[[nodiscard]] quazel::Error readBlock(quazel::ByteSource& in, std::vector<uint8_t>& block,
                                      size_t sizeHint, bool anyLength);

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
