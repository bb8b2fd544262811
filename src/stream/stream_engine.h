// The stream engine behind Reader and Writer: one implementation of each,
// with the per-chunk work done by an executor that is either inline (on the
// caller's thread) or the parallel worker ring.
//
// Writer::Impl is the chunker: it cuts the written bytes into chunks exactly
// where the buffered and unbuffered Writers cut, keeps the sticky error, the
// stream prefix and the end-mark counts, and hands each chunk to the
// executor, which assembles it (chunk codec) and writes it to the sink in
// order. Reader::Impl hands verified data out; its executor reads, frames
// and verifies the chunks in order.
#ifndef QUAZEL_SRC_STREAM_STREAM_ENGINE_H_
#define QUAZEL_SRC_STREAM_STREAM_ENGINE_H_

#include <cstddef>
#include <cstdint>
#include <exception>
#include <memory>
#include <span>

#include "quazel/stream.h"
#include "stream/stream_internal.h"

namespace quazel {

// Writes `p` to `sink` in one write, the count ignored (a sink that takes
// less must report an error).
inline Error writeToSink(ByteSink& sink, std::span<const uint8_t> p) { return sink.Write(p).err; }

// Assembles chunks and writes them to the sink in order.
class WriteExecutor {
 public:
  virtual ~WriteExecutor() = default;

  // The area (maxBlockSize bytes) that the bytes of the next chunk are
  // gathered in, until emitGathered. May write older chunks to `sink` first
  // to make room; fails with that write's error.
  [[nodiscard]] virtual Error openGather(ByteSink* sink, uint8_t*& area) = 0;
  // Emits the `len` bytes (1 to maxBlockSize) gathered in the open area as
  // a chunk behind `prefix`.
  [[nodiscard]] virtual Error emitGathered(ByteSink& sink, size_t len, StreamPrefix prefix) = 0;
  // Emits `u` (1 to maxBlockSize bytes of the caller's) as a chunk behind
  // `prefix`; `taken` tells whether the chunk was accepted, also when an
  // error comes back (which may then belong to an older chunk).
  [[nodiscard]] virtual Error emitDirect(ByteSink& sink, std::span<const uint8_t> u,
                                         StreamPrefix prefix, bool& taken) = 0;
  // Writes every chunk emitted so far to `sink`, stopping at an error.
  [[nodiscard]] virtual Error drain(ByteSink& sink) = 0;
  // Forgets every chunk not yet written and the open area.
  virtual void clear() noexcept = 0;
};

// The inline executor: assembles each chunk on the caller's thread and
// writes it at once. `buffered` gives it the gathering area.
std::unique_ptr<WriteExecutor> newInlineWriteExecutor(bool buffered, int level);
// The worker ring (parallel_writer.cpp).
std::unique_ptr<WriteExecutor> newParallelWriteExecutor(int workers, int level);

// One data chunk handed out by a ReadExecutor, or where the stream ends.
struct NextChunk {
  const uint8_t* data = nullptr;
  size_t len = 0;
  bool direct = false;       // the data is in the buffer offered to next()
  uint64_t offset = 0;       // the source offset of the chunk's header
  bool announced = false;    // its stream part announced an end chunk
  uint64_t passedEmpty = 0;  // data chunks that carried nothing, verified before it
  uint64_t number = 0;       // the chunk's number in the input, from 0
  Error err;                 // the stream ends here (EndOfStream if cleanly)
  StreamFailure failure = StreamFailure::none;  // ... for this reason
  std::exception_ptr thrown;                    // ... because the source threw this
};

// Reads, frames and verifies chunks in stream order.
class ReadExecutor {
 public:
  virtual ~ReadExecutor() = default;
  // Describes in `c` the next data chunk in stream order, verified
  // (possibly empty), its data placed in `direct` when it fits whole and
  // the executor can; or where the stream ends. Valid until release(). `c`
  // is the caller's, kept from call to call, so that nothing is built or
  // destroyed per chunk; every field is set.
  virtual void next(std::span<uint8_t> direct, NextChunk& c) = 0;
  // The chunk last returned by next() is done with.
  virtual void release() noexcept = 0;
  // A new input; nothing of the old one is read or handed out any more.
  virtual void reset(ByteSource* source) noexcept = 0;
};

std::unique_ptr<ReadExecutor> newInlineReadExecutor(ByteSource* source, bool checkEndMark);
std::unique_ptr<ReadExecutor> newParallelReadExecutor(ByteSource* source, bool checkEndMark,
                                                      int workers);

// The number of worker threads for a requested concurrency: 0 or less means
// one per hardware thread, at most 64 (parallel_executor.cpp).
int parallelWorkers(int concurrency) noexcept;

}  // namespace quazel

#endif  // QUAZEL_SRC_STREAM_STREAM_ENGINE_H_
