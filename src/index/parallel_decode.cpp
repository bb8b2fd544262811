// Decoding a whole indexed stream on many threads: the chunks are cut into
// runs of consecutive chunks, taken by the threads in stream order from one
// atomic counter; each thread reads its run at once and decodes every
// chunk straight to its place in the output (the caller's buffer, or the
// thread's run buffer, written to a file at its offset). Threads never wait
// for each other until the end: the only shared state is the counter and
// the first failure.
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "index/index_walk.h"
#include "quazel/index.h"

namespace quazel {

namespace {

// Chunks in a run: enough that one read and one write serve many chunks,
// few enough that every thread gets several runs (so that a thread slowed
// by others on the machine holds up little at the end).
constexpr size_t kMaxRunChunks = 16;
constexpr size_t kRunsPerThread = 4;
// Threads beyond this many would only add memory (2.2 MiB each).
constexpr size_t kMaxThreads = 256;
constexpr size_t kRunInputLen = kMaxRunChunks * (ChunkHeaderLen + MaxChunkBodyLen);
constexpr size_t kRunOutputLen = kMaxRunChunks * MaxChunkDataLen;

// Where a run's chunks come from and where their data goes.
class RunIo {
 public:
  virtual ~RunIo() = default;
  // Makes the bytes [from, to) of the stream available; false with `err`.
  virtual bool input(uint64_t from, uint64_t to, const uint8_t*& bytes, Error& err) = 0;
  // The room for the data of chunks starting at `dataFrom`, `len` bytes.
  virtual std::span<uint8_t> output(uint64_t dataFrom, size_t len) = 0;
  // The run's data is complete.
  virtual Error flush() { return Error(); }
};

// Decodes and verifies one chunk (its header and body at `chunk`) into
// `out`, exactly its data's length.
Error decodeChunk(const uint8_t* chunk, const ChunkEntry& e, std::span<uint8_t> out) {
  if (!chunkMatchesEntry(chunk, e.compressedLen, e)) {
    return ErrIndexMismatch;
  }
  const uint8_t* const body = chunk + ChunkHeaderLen;
  const size_t bodyLen = e.compressedLen - ChunkHeaderLen;
  DataChunk d;
  ChunkBuffers bufs{.body = body, .decoded = nullptr, .direct = out};
  if (e.compressed) {
    // The preamble was found valid and of the entry's length above.
    ChunkFramer framer;
    if (Error err = framer.onCompressedBody({body, bodyLen}, d)) {
      return err;
    }
    d.inPlaceBody = body;
  } else {
    std::memcpy(out.data(), body + ChunkChecksumLen, e.uncompressedLen);
    d = {.compressed = false,
         .checksum = load32(body),
         .dataLen = e.uncompressedLen,
         .direct = true};
  }
  return verifyDataChunk(d, bufs);
}

class Job {
 public:
  Job(const ChunkIndex& index, int concurrency) : index_(index) {
    const size_t n = index.chunks().size();
    threads_ = concurrency > 0 ? static_cast<size_t>(concurrency)
                               : std::max(1U, std::thread::hardware_concurrency());
    threads_ = std::min(threads_, kMaxThreads);
    runChunks_ = std::clamp<size_t>(n / (threads_ * kRunsPerThread), 1, kMaxRunChunks);
    runs_ = (n + runChunks_ - 1) / runChunks_;
    threads_ = std::max<size_t>(1, std::min(threads_, runs_));
  }

  // Runs `work(io)` on every thread with an io from `makeIo`.
  template <typename MakeIo>
  RangeDecodeResult run(const MakeIo& makeIo) {
    std::vector<std::thread> pool;
    std::vector<std::unique_ptr<RunIo>> ios;
    for (size_t t = 0; t < threads_; ++t) {
      ios.push_back(makeIo());
    }
    try {
      for (size_t t = 1; t < threads_; ++t) {
        pool.emplace_back([this, io = ios[t].get()] { work(*io); });
      }
    } catch (...) {
      // No more threads: those started and this one do all the work.
    }
    work(*ios[0]);
    for (std::thread& t : pool) {
      t.join();
    }
    return failure_;
  }

 private:
  void work(RunIo& io) {
    const std::span<const ChunkEntry> chunks = index_.chunks();
    for (;;) {
      const size_t r = next_.fetch_add(1, std::memory_order_relaxed);
      const size_t first = r * runChunks_;
      // Runs after a failed chunk are not needed: the first failure in
      // stream order is the one reported.
      if (r >= runs_ || first > firstBad_.load(std::memory_order_relaxed)) {
        return;
      }
      const size_t last = std::min(chunks.size(), first + runChunks_);
      size_t at = first;
      bool writing = false;
      Error err = decodeRun(io, chunks, first, last, at, writing);
      if (err) {
        fail(at, std::move(err), writing);
        return;
      }
    }
  }

  Error decodeRun(RunIo& io, std::span<const ChunkEntry> chunks, size_t first, size_t last,
                  size_t& at, bool& writing) {
    const ChunkEntry& a = chunks[first];
    const ChunkEntry& z = chunks[last - 1];
    const uint64_t from = a.compressedOffset;
    const uint64_t to = z.compressedOffset + z.compressedLen;
    const uint64_t dataFrom = a.uncompressedOffset;
    const auto dataLen = static_cast<size_t>(z.uncompressedOffset + z.uncompressedLen - dataFrom);
    const std::span<uint8_t> out = io.output(dataFrom, dataLen);
    const uint8_t* bytes = nullptr;
    Error err;
    const bool whole = to - from <= kRunInputLen && io.input(from, to, bytes, err);
    if (err) {
      return err;
    }
    for (at = first; at < last; ++at) {
      const ChunkEntry& e = chunks[at];
      const uint8_t* chunk = nullptr;
      if (whole) {
        chunk = bytes + (e.compressedOffset - from);
      } else if (!io.input(e.compressedOffset, e.compressedOffset + e.compressedLen, chunk, err)) {
        return err;  // a run with long gaps between its chunks: one read each
      }
      const auto o = static_cast<size_t>(e.uncompressedOffset - dataFrom);
      if (Error e2 = decodeChunk(chunk, e, out.subspan(o, e.uncompressedLen))) {
        return e2;
      }
    }
    at = first;  // a failing write is put on the run's first chunk
    writing = true;
    return io.flush();
  }

  void fail(size_t chunk, Error err, bool writing) {
    const std::lock_guard<std::mutex> lock(mu_);
    if (chunk < firstBad_.load(std::memory_order_relaxed)) {
      firstBad_.store(chunk, std::memory_order_relaxed);
      failure_ = {std::move(err), chunk, index_.chunks()[chunk].compressedOffset, writing};
    }
  }

  const ChunkIndex& index_;
  size_t threads_ = 1;
  size_t runChunks_ = 1;
  size_t runs_ = 0;
  std::atomic<size_t> next_{0};
  std::atomic<size_t> firstBad_{SIZE_MAX};
  std::mutex mu_;
  RangeDecodeResult failure_;
};

// Input read from a positional source into the thread's buffer.
class SourceInput : public RunIo {
 public:
  explicit SourceInput(const PositionalSource& src)
      : src_(src), buf_(std::make_unique_for_overwrite<uint8_t[]>(kRunInputLen)) {}

  bool input(uint64_t from, uint64_t to, const uint8_t*& bytes, Error& err) override {
    const auto len = static_cast<size_t>(to - from);
    const IoResult r = src_.ReadAt(from, {buf_.get(), len});
    if (r.n < len) {
      // A source that ends early holds a shorter stream than its index.
      err = r.err && r.err != EndOfStream ? r.err : ErrCorrupt;
      return false;
    }
    bytes = buf_.get();
    return true;
  }

 private:
  const PositionalSource& src_;
  std::unique_ptr<uint8_t[]> buf_;
};

// Input in memory, in place; output into the caller's buffer.
class MemoryRuns final : public RunIo {
 public:
  MemoryRuns(std::span<const uint8_t> stream, std::span<uint8_t> dst)
      : stream_(stream), dst_(dst) {}
  bool input(uint64_t from, uint64_t to, const uint8_t*& bytes, Error& err) override {
    if (to > stream_.size()) {
      err = ErrCorrupt;
      return false;
    }
    bytes = stream_.data() + from;
    return true;
  }
  std::span<uint8_t> output(uint64_t dataFrom, size_t len) override {
    return dst_.subspan(static_cast<size_t>(dataFrom), len);
  }

 private:
  std::span<const uint8_t> stream_;
  std::span<uint8_t> dst_;
};

class SourceToMemory final : public SourceInput {
 public:
  SourceToMemory(const PositionalSource& src, std::span<uint8_t> dst)
      : SourceInput(src), dst_(dst) {}
  std::span<uint8_t> output(uint64_t dataFrom, size_t len) override {
    return dst_.subspan(static_cast<size_t>(dataFrom), len);
  }

 private:
  std::span<uint8_t> dst_;
};

class SourceToFd final : public SourceInput {
 public:
  SourceToFd(const PositionalSource& src, int fd, uint64_t fdOffset)
      : SourceInput(src),
        fd_(fd),
        fdOffset_(fdOffset),
        out_(std::make_unique_for_overwrite<uint8_t[]>(kRunOutputLen)) {}
  std::span<uint8_t> output(uint64_t dataFrom, size_t len) override {
    dataFrom_ = dataFrom;
    len_ = len;
    return {out_.get(), len};
  }
  Error flush() override {
    size_t done = 0;
    while (done < len_) {
      const uint64_t at = fdOffset_ + dataFrom_ + done;
      if (at > static_cast<uint64_t>(INT64_MAX)) {
        return Error::System("pwrite", EFBIG);
      }
      const ssize_t n = ::pwrite(fd_, out_.get() + done, len_ - done, static_cast<off_t>(at));
      if (n > 0) {
        done += static_cast<size_t>(n);
      } else if (n == 0) {
        return Error::System("pwrite", EIO);
      } else if (errno != EINTR) {
        return Error::System("pwrite", errno);
      }
    }
    return Error();
  }

 private:
  int fd_;
  uint64_t fdOffset_;
  std::unique_ptr<uint8_t[]> out_;
  uint64_t dataFrom_ = 0;
  size_t len_ = 0;
};

}  // namespace

RangeDecodeResult DecodeByRanges(const PositionalSource& source, const ChunkIndex& index,
                                 std::span<uint8_t> dst, int concurrency) {
  if (dst.size() < index.uncompressedSize()) {
    return {ErrBufferTooSmall};
  }
  Job job(index, concurrency);
  return job.run([&] { return std::make_unique<SourceToMemory>(source, dst); });
}

RangeDecodeResult DecodeByRanges(std::span<const uint8_t> stream, const ChunkIndex& index,
                                 std::span<uint8_t> dst, int concurrency) {
  if (dst.size() < index.uncompressedSize()) {
    return {ErrBufferTooSmall};
  }
  Job job(index, concurrency);
  return job.run([&] { return std::make_unique<MemoryRuns>(stream, dst); });
}

RangeDecodeResult DecodeByRangesToFd(const PositionalSource& source, const ChunkIndex& index,
                                     int fd, uint64_t fdOffset, int concurrency) {
  Job job(index, concurrency);
  return job.run([&] { return std::make_unique<SourceToFd>(source, fd, fdOffset); });
}

}  // namespace quazel
