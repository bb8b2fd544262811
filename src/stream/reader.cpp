// The stream Reader: hands out the verified data of one chunk at a time
// over as many calls as the caller needs, and the inline executor, which
// reads, frames and verifies each chunk on the caller's thread.
#include <algorithm>
#include <cstring>
#include <utility>

#include "stream/chunk_input.h"
#include "stream/stream_engine.h"

namespace quazel {

struct Reader::Impl {
  explicit Impl(std::unique_ptr<ReadExecutor> executor) noexcept : exec(std::move(executor)) {}

  IoResult Read(std::span<uint8_t> p);
  void Reset(ByteSource* source) noexcept;
  [[nodiscard]] ReaderPosition Position() const noexcept { return pos; }

 private:
  // Takes chunks from the executor until one carries data or the stream
  // ends. Data that fits whole in `p` is put there and its length returned;
  // otherwise it waits in [data + i, data + j) and 0 is returned.
  size_t fetchChunk(std::span<uint8_t> p);
  void next(std::span<uint8_t> p);

  std::unique_ptr<ReadExecutor> exec;
  Error err;
  const uint8_t* data = nullptr;  // the current chunk's data
  size_t i = 0;                   // read position in it
  size_t j = 0;                   // its end
  ReaderPosition pos;
  NextChunk c;  // the chunk the executor handed over last
};

void Reader::Impl::next(std::span<uint8_t> p) {
  try {
    exec->next(p, c);
  } catch (...) {
    err = ErrSourceThrew;  // the Reader no longer knows where it is
    pos.failure = StreamFailure::sourceFailed;
    throw;
  }
  pos.chunkOffset = c.offset;
  pos.chunkNumber = c.number;
  pos.failure = c.failure;
  pos.endMarkAnnounced = c.announced;
  pos.chunksVerified += c.passedEmpty;
  if (c.thrown) {
    // The source threw on a worker thread: the exception reaches the caller
    // where the stream got to that point.
    err = ErrSourceThrew;
    std::rethrow_exception(c.thrown);
  }
}

size_t Reader::Impl::fetchChunk(std::span<uint8_t> p) {
  for (;;) {
    next(p);
    if (c.err) {
      err = c.err;
      return 0;
    }
    pos.chunksVerified++;
    if (c.len == 0) {
      exec->release();  // a data chunk that carries nothing
      continue;
    }
    if (c.direct) {
      exec->release();
      return c.len;
    }
    data = c.data;
    i = 0;
    j = c.len;
    return 0;
  }
}

IoResult Reader::Impl::Read(std::span<uint8_t> p) {
  if (err) {
    return {0, err};
  }
  if (i == j) {
    if (const size_t n = fetchChunk(p); n > 0) {
      return {n, Error()};
    }
    if (err) {
      return {0, err};
    }
  }
  const size_t n = std::min(p.size(), j - i);
  if (n > 0) {
    std::memcpy(p.data(), data + i, n);
  }
  i += n;
  if (i == j) {
    exec->release();
  }
  return {n, Error()};
}

void Reader::Impl::Reset(ByteSource* source) noexcept {
  exec->reset(source);
  c = NextChunk();
  err = Error();
  data = nullptr;
  i = 0;
  j = 0;
  pos = ReaderPosition();
}

// ---------------------------------------------------------------------------
// The inline executor.

namespace {

class InlineReadExecutor final : public ReadExecutor {
 public:
  InlineReadExecutor(ByteSource* source, bool checkEndMark)
      : in_(source, checkEndMark),
        decoded_(std::make_unique_for_overwrite<uint8_t[]>(maxBlockSize)),
        buf_(std::make_unique_for_overwrite<uint8_t[]>(MaxChunkBodyLen)) {}

  void next(std::span<uint8_t> direct, NextChunk& c) override {
    c.data = nullptr;
    c.len = 0;
    c.direct = false;
    c.passedEmpty = 0;
    c.err = Error();
    c.failure = StreamFailure::none;
    if (in_.src == nullptr) {
      c.err = ErrNoSource;
      return;
    }
    // A compressed body is decoded where the source holds it, if it can
    // hand it out in place, else read into buf and decoded from there;
    // headers and skipped chunks share buf. Data that fits whole in
    // `direct` goes straight there. The chunk is verified before the
    // source is used again, as in-place bytes require.
    DataChunk chunk;
    const bool more = readDataChunk(
        in_, [] { return false; },
        PullBuffers{buf_.get(), buf_.get(), decoded_.get(), direct, /*bodyInPlace=*/true}, chunk,
        c.offset, c.err);
    c.announced = in_.framer.announced();
    c.number = in_.chunkNumber;
    if (!more) {
      c.failure = in_.failure;
      return;
    }
    const ChunkBuffers bufs{buf_.get(), decoded_.get(), direct};
    if (Error e = verifyDataChunk(chunk, bufs)) {
      c.err = std::move(e);
      c.failure = chunk.failure;
      return;
    }
    c.data = chunkData(chunk, bufs);
    c.len = chunk.dataLen;
    c.direct = chunk.direct;
  }
  void release() noexcept override {}
  void reset(ByteSource* source) noexcept override { in_.reset(source); }

 private:
  ChunkInput in_;
  std::unique_ptr<uint8_t[]> decoded_;  // maxBlockSize bytes
  std::unique_ptr<uint8_t[]> buf_;      // MaxChunkBodyLen bytes
};

}  // namespace

std::unique_ptr<ReadExecutor> newInlineReadExecutor(ByteSource* source, bool checkEndMark) {
  return std::make_unique<InlineReadExecutor>(source, checkEndMark);
}

// ---------------------------------------------------------------------------
// The handle.

namespace {

std::unique_ptr<Reader::Impl> makeReader(ByteSource* source, const ReaderOptions& options) {
  const int workers = options.concurrency == 1 ? 1 : parallelWorkers(options.concurrency);
  return std::make_unique<Reader::Impl>(
      workers == 1 ? newInlineReadExecutor(source, options.checkEndMark)
                   : newParallelReadExecutor(source, options.checkEndMark, workers));
}

}  // namespace

Reader::Reader(ByteSource* source, const ReaderOptions& options)
    : impl_(makeReader(source, options)) {}
Reader::Reader(Reader&& other) noexcept = default;
Reader& Reader::operator=(Reader&& other) noexcept = default;
Reader::~Reader() = default;

// A moved-from Reader has no implementation: it has no source to read, and
// Reset cannot give it one.
IoResult Reader::Read(std::span<uint8_t> p) {
  return impl_ ? impl_->Read(p) : IoResult{0, ErrNoSource};
}

void Reader::Reset(ByteSource* source) noexcept {
  if (impl_) {
    impl_->Reset(source);
  }
}

ReaderPosition Reader::Position() const noexcept {
  return impl_ ? impl_->Position() : ReaderPosition();
}

Reader NewReader(ByteSource* source) { return Reader(source); }

Reader NewReader(ByteSource* source, const ReaderOptions& options) {
  return Reader(source, options);
}

Reader NewParallelReader(ByteSource* source, int concurrency) {
  return Reader(source, ReaderOptions{.concurrency = concurrency});
}

}  // namespace quazel
