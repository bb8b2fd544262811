// The stream Writer: the chunker (where chunks are cut, the sticky error,
// the stream prefix and the end chunk) and the inline executor, which
// assembles each chunk on the caller's thread and writes it at once.
#include <algorithm>
#include <cstring>
#include <utility>

#include "stream/seek_table.h"
#include "stream/stream_engine.h"

namespace quazel {

struct Writer::Impl {
  Impl(ByteSink* sink, const WriterOptions& options, std::unique_ptr<WriteExecutor> executor)
      : buffered(options.buffered),
        endMark(options.endMark),
        seekTable(options.seekTable),
        exec(std::move(executor)),
        tally(options.endMark) {
    setSink(sink);
  }

  IoResult Write(std::span<const uint8_t> p);
  Error Flush();
  Error Close();
  void Reset(ByteSink* sink) noexcept;

 private:
  // Runs `f`; an exception of the sink leaves the stream torn, so the
  // Writer fails from then on, and the exception goes on to the caller.
  template <typename F>
  auto guarded(const F& f) {
    try {
      return f();
    } catch (...) {
      err = ErrSinkThrew;
      throw;
    }
  }

  IoResult write(std::span<const uint8_t> p);
  IoResult writeDirect(std::span<const uint8_t> p);
  bool gather(std::span<const uint8_t> p);
  void flushGathered();
  Error flush();
  Error close();
  void writeEnd();
  void writeSeekTable();

  // With a seek table, the chunks go to the sink through a recorder.
  void setSink(ByteSink* sink) noexcept {
    tableSink.target = sink;
    tableSink.recorder.reset();
    w = seekTable && sink != nullptr ? &tableSink : sink;
  }

  // What goes in front of the next chunk.
  [[nodiscard]] StreamPrefix nextPrefix() const noexcept { return tally.nextPrefix(); }
  void noteChunk(size_t len) noexcept { tally.noteChunk(len); }

  ByteSink* w;
  Error err;
  const bool buffered;
  const bool endMark;
  const bool seekTable;
  SeekTableSink tableSink;
  std::unique_ptr<WriteExecutor> exec;
  uint8_t* area = nullptr;  // where the bytes of the next chunk gather
  size_t pending = 0;       // bytes gathered there
  StreamTally tally;        // the stream's prefix and its end chunk's counts
};

IoResult Writer::Impl::Write(std::span<const uint8_t> p) {
  return guarded([&] { return write(p); });
}

Error Writer::Impl::Flush() {
  return guarded([&] { return flush(); });
}

Error Writer::Impl::Close() {
  return guarded([&] { return close(); });
}

IoResult Writer::Impl::writeDirect(std::span<const uint8_t> p) {
  if (err) {
    return {0, err};
  }
  size_t nRet = 0;
  while (!p.empty()) {
    if (w == nullptr) {
      err = ErrNoSink;
      return {nRet, err};
    }
    const auto u = p.first(std::min(p.size(), static_cast<size_t>(maxBlockSize)));
    p = p.subspan(u.size());
    bool taken = false;
    Error e = exec->emitDirect(*w, u, nextPrefix(), taken);
    if (taken) {
      noteChunk(u.size());
      nRet += u.size();
    }
    if (e) {
      err = std::move(e);
      return {nRet, err};
    }
  }
  return {nRet, Error()};
}

bool Writer::Impl::gather(std::span<const uint8_t> p) {
  if (pending == 0) {
    if (Error e = exec->openGather(w, area)) {
      err = std::move(e);
      return false;
    }
  }
  std::memcpy(area + pending, p.data(), p.size());
  pending += p.size();
  return true;
}

void Writer::Impl::flushGathered() {
  if (pending == 0) {
    return;
  }
  const size_t len = std::exchange(pending, 0);
  if (w == nullptr) {
    err = ErrNoSink;
    return;
  }
  Error e = exec->emitGathered(*w, len, nextPrefix());
  noteChunk(len);
  if (e) {
    err = std::move(e);
  }
}

IoResult Writer::Impl::write(std::span<const uint8_t> p) {
  if (!buffered) {
    return writeDirect(p);
  }
  size_t nRet = 0;
  while (p.size() > maxBlockSize - pending && !err) {
    size_t n;
    if (pending == 0) {
      // Nothing to join it with: send it on without gathering it.
      n = writeDirect(p).n;
    } else {
      n = maxBlockSize - pending;
      (void)gather(p.first(n));
      flushGathered();  // a failure shows in err
    }
    nRet += n;
    p = p.subspan(n);
  }
  if (err) {
    return {nRet, err};
  }
  if (!p.empty() && !gather(p)) {
    return {nRet, err};
  }
  return {nRet + p.size(), Error()};
}

Error Writer::Impl::flush() {
  if (err) {
    return err;
  }
  flushGathered();
  if (!err && w != nullptr) {
    if (Error e = exec->drain(*w)) {
      err = std::move(e);
    }
  }
  return err;
}

void Writer::Impl::writeEnd() {
  if (w == nullptr) {
    err = ErrNoSink;
    return;
  }
  uint8_t out[outputPrefixRoom + endChunkLen];
  const size_t len = tally.putEnd(out);
  if (Error e = writeToSink(*w, {out, len})) {
    err = std::move(e);
  }
}

void Writer::Impl::writeSeekTable() {
  if (w == nullptr) {
    err = ErrNoSink;
    return;
  }
  // The table belongs to a part, which begins with its identifier.
  if (const std::span<const uint8_t> opening = tally.openPart(); !opening.empty()) {
    if (Error e = writeToSink(*w, opening)) {
      err = std::move(e);
      return;
    }
  }
  const std::vector<uint8_t> table = tableSink.recorder.finish();
  if (Error e = writeToSink(*tableSink.target, table)) {
    err = std::move(e);
  }
}

Error Writer::Impl::close() {
  (void)flush();
  if (!err && endMark) {
    writeEnd();
  }
  if (!err && seekTable) {
    writeSeekTable();
  }
  Error ret = err;
  if (!err) {
    err = ErrClosed;
  }
  return ret;
}

void Writer::Impl::Reset(ByteSink* sink) noexcept {
  // Chunks a buffered Writer would have written by now go to the old sink;
  // its errors no longer matter.
  if (!err && w != nullptr) {
    try {
      (void)exec->drain(*w);
    } catch (...) {
    }
  }
  exec->clear();
  setSink(sink);
  err = Error();
  area = nullptr;
  pending = 0;
  tally.reset();
}

// ---------------------------------------------------------------------------
// The inline executor.

namespace {

class InlineWriteExecutor final : public WriteExecutor {
 public:
  InlineWriteExecutor(bool buffered, int level)
      : ibuf_(buffered ? std::make_unique_for_overwrite<uint8_t[]>(maxBlockSize) : nullptr),
        obuf_(std::make_unique_for_overwrite<uint8_t[]>(outputBufferLen)),
        level_(level) {}

  Error openGather(ByteSink* /*sink*/, uint8_t*& area) override {
    area = ibuf_.get();
    return Error();
  }
  Error emitGathered(ByteSink& sink, size_t len, StreamPrefix prefix) override {
    return writeChunk(sink, {ibuf_.get(), len}, prefix);
  }
  Error emitDirect(ByteSink& sink, std::span<const uint8_t> u, StreamPrefix prefix,
                   bool& taken) override {
    Error e = writeChunk(sink, u, prefix);
    taken = !e;
    return e;
  }
  Error drain(ByteSink& /*sink*/) override { return Error(); }
  void clear() noexcept override {}

 private:
  // One sink write for the prefix, header, checksum and block; a second,
  // straight from `u`, for a stored chunk's data.
  Error writeChunk(ByteSink& sink, std::span<const uint8_t> u, StreamPrefix prefix) {
    const AssembledChunk c = assembleChunk(obuf_.get(), u, prefix, level_);
    if (Error e = writeToSink(sink, {obuf_.get() + c.start, c.end - c.start})) {
      return e;
    }
    return c.stored ? writeToSink(sink, u) : Error();
  }

  std::unique_ptr<uint8_t[]> ibuf_;  // maxBlockSize bytes; null when unbuffered
  std::unique_ptr<uint8_t[]> obuf_;  // outputBufferLen bytes
  int level_;
};

}  // namespace

std::unique_ptr<WriteExecutor> newInlineWriteExecutor(bool buffered, int level) {
  return std::make_unique<InlineWriteExecutor>(buffered, level);
}

// ---------------------------------------------------------------------------
// The handle.

namespace {

std::unique_ptr<Writer::Impl> makeWriter(ByteSink* sink, WriterOptions options) {
  if (!levelSupported(options.level)) {
    throw Exception(ErrInvalidLevel);
  }
  const int workers = options.concurrency == 1 ? 1 : parallelWorkers(options.concurrency);
  if (workers == 1) {
    return std::make_unique<Writer::Impl>(sink, options,
                                          newInlineWriteExecutor(options.buffered, options.level));
  }
  options.buffered = true;  // the parallel Writer gathers whole chunks
  return std::make_unique<Writer::Impl>(sink, options,
                                        newParallelWriteExecutor(workers, options.level));
}

}  // namespace

Writer::Writer(ByteSink* sink, Mode mode)
    : impl_(makeWriter(sink, {.buffered = mode == Mode::kBuffered})) {}
Writer::Writer(ByteSink* sink, const WriterOptions& options) : impl_(makeWriter(sink, options)) {}
Writer::Writer(Writer&& other) noexcept = default;
Writer& Writer::operator=(Writer&& other) noexcept = default;
Writer::~Writer() = default;

// A moved-from Writer has no implementation: it has no sink to write to,
// and Reset cannot give it one.
IoResult Writer::Write(std::span<const uint8_t> p) {
  if (!impl_) {
    return {0, p.empty() ? Error() : ErrNoSink};
  }
  return impl_->Write(p);
}

Error Writer::Flush() { return impl_ ? impl_->Flush() : ErrNoSink; }

Error Writer::Close() { return impl_ ? impl_->Close() : ErrNoSink; }

void Writer::Reset(ByteSink* sink) noexcept {
  if (impl_) {
    impl_->Reset(sink);
  }
}

Writer NewWriter(ByteSink* sink) { return Writer(sink, Writer::Mode::kUnbuffered); }

Writer NewBufferedWriter(ByteSink* sink) { return Writer(sink, Writer::Mode::kBuffered); }

Writer NewWriter(ByteSink* sink, const WriterOptions& options) { return Writer(sink, options); }

Writer NewParallelWriter(ByteSink* sink, int concurrency) {
  return Writer(sink, WriterOptions{.buffered = true, .concurrency = concurrency});
}

}  // namespace quazel
