// The progress line on standard error: bytes done, speed and ratio, redrawn
// in place while a long file is being handled and cleared at its end.
#ifndef QUAZEL_CMD_QUAZEL_PROGRESS_H_
#define QUAZEL_CMD_QUAZEL_PROGRESS_H_

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>

namespace cli {

// Bytes moved so far. Atomic: the stream classes may call sources and sinks
// from threads of their own.
using Counter = std::atomic<uint64_t>;

// "12.35 MB" (decimal units, as in MB/s).
[[nodiscard]] std::string formatMegabytes(uint64_t bytes);
// uncompressed / compressed with three decimals, or "-" without compressed bytes.
[[nodiscard]] std::string formatRatio(uint64_t uncompressed, uint64_t compressed);

class Progress {
 public:
  // `in` and `out` count the bytes read and written; `compressing` tells
  // which of them is the uncompressed side; `inputSize` is the number of
  // bytes to read, when known (else 0), and gives the line a percentage. A
  // disabled Progress draws nothing.
  Progress(bool enabled, std::string name, const Counter& in, const Counter& out, bool compressing,
           uint64_t inputSize = 0);
  ~Progress();
  Progress(const Progress&) = delete;
  Progress& operator=(const Progress&) = delete;

  // Redraws the line when the work has lasted long enough and the last
  // drawing is old enough. Cheap, and safe to call from any thread.
  void poll();
  // Clears the line if one was drawn.
  void finish();

 private:
  using Clock = std::chrono::steady_clock;
  void draw(Clock::time_point now);
  // " 45% " when the input size is known, else "".
  [[nodiscard]] std::string percentDone(uint64_t in) const;

  const bool enabled_;
  const std::string name_;
  const Counter& in_;
  const Counter& out_;
  const bool compressing_;
  const uint64_t inputSize_;
  const Clock::time_point start_;
  std::mutex mutex_;
  Clock::time_point lastDraw_{};
  size_t drawnWidth_ = 0;
};

}  // namespace cli

#endif  // QUAZEL_CMD_QUAZEL_PROGRESS_H_
