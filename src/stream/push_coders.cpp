// The push coders: the chunk codec driven by bytes handed in, with output
// handed back in the caller's buffers.
#include <algorithm>
#include <cstring>

#include "quazel/push.h"
#include "stream/seek_table.h"
#include "stream/stream_engine.h"

namespace quazel {

namespace {

// Bytes waiting to be handed out, in up to two pieces (a chunk's header
// and block, then a stored chunk's data).
struct OutputQueue {
  const uint8_t* first = nullptr;
  size_t firstLen = 0;
  const uint8_t* second = nullptr;
  size_t secondLen = 0;

  [[nodiscard]] size_t size() const noexcept { return firstLen + secondLen; }
  void clear() noexcept { *this = OutputQueue(); }

  // Copies what fits into out[produced, ...), advancing `produced`.
  void drainInto(std::span<uint8_t> out, size_t& produced) noexcept {
    take(first, firstLen, out, produced);
    if (firstLen == 0) {
      take(second, secondLen, out, produced);
    }
  }

 private:
  static void take(const uint8_t*& p, size_t& len, std::span<uint8_t> out,
                   size_t& produced) noexcept {
    const size_t n = std::min(len, out.size() - produced);
    if (n > 0) {
      std::memcpy(out.data() + produced, p, n);
      p += n;
      len -= n;
      produced += n;
    }
  }
};

}  // namespace

// ---------------------------------------------------------------------------
// Encoder.

struct StreamEncoder::Impl {
  explicit Impl(const WriterOptions& o)
      : level(o.level),
        endMark(o.endMark),
        seekTable(o.seekTable),
        ibuf(std::make_unique_for_overwrite<uint8_t[]>(maxBlockSize)),
        obuf(std::make_unique_for_overwrite<uint8_t[]>(outputBufferLen)),
        tally(o.endMark) {
    if (!levelSupported(level)) {
      throw Exception(ErrInvalidLevel);
    }
  }

  // Hands out what waits; true when nothing is left waiting.
  bool drain(std::span<uint8_t> out, size_t& produced) noexcept {
    queue.drainInto(out, produced);
    return queue.size() == 0;
  }

  // Makes the gathered bytes a chunk and queues it.
  void cut() {
    const std::span<const uint8_t> u(ibuf.get(), std::exchange(gathered, 0));
    const AssembledChunk c = assembleChunk(obuf.get(), u, tally.nextPrefix(), level);
    tally.noteChunk(u.size());
    queue.first = obuf.get() + c.start;
    queue.firstLen = c.end - c.start;
    if (c.stored) {
      queue.second = u.data();
      queue.secondLen = u.size();
    }
    record();
  }

  // Shows the table's recorder the output just queued.
  void record() noexcept {
    if (seekTable) {
      recorder.observe({queue.first, queue.firstLen});
      recorder.observe({queue.second, queue.secondLen});
    }
  }

  void queueSeekTable() {
    // The table belongs to a part, which begins with its identifier.
    if (const std::span<const uint8_t> opening = tally.openPart(); !opening.empty()) {
      std::memcpy(obuf.get(), opening.data(), opening.size());
      queue.first = obuf.get();
      queue.firstLen = opening.size();
      record();
    }
    table = recorder.finish();
    queue.second = table.data();
    queue.secondLen = table.size();
  }

  void queueEnd() noexcept {
    queue.first = obuf.get();
    queue.firstLen = tally.putEnd(obuf.get());
    record();
  }

  StreamStep encode(std::span<const uint8_t> in, std::span<uint8_t> out) {
    StreamStep step;
    if (closed) {
      step.err = ErrClosed;
      return step;
    }
    // Input goes in only while no output waits, so the gathering buffer
    // (which a stored chunk's data still occupies) is free.
    while (drain(out, step.produced) && step.consumed < in.size()) {
      const size_t n = std::min<size_t>(in.size() - step.consumed, maxBlockSize - gathered);
      std::memcpy(ibuf.get() + gathered, in.data() + step.consumed, n);
      gathered += n;
      step.consumed += n;
      if (gathered == maxBlockSize) {
        cut();
      }
    }
    return step;
  }

  StreamStep flush(std::span<uint8_t> out, bool finish) {
    StreamStep step;
    if (closed) {
      step.err = ErrClosed;
      return step;
    }
    if (!drain(out, step.produced)) {
      return step;
    }
    if (gathered > 0) {
      cut();
      if (!drain(out, step.produced)) {
        return step;
      }
    }
    if (finish) {
      if (endMark && !wroteEnd) {
        wroteEnd = true;
        queueEnd();
        if (!drain(out, step.produced)) {
          return step;
        }
      }
      if (seekTable && !wroteTable) {
        wroteTable = true;
        queueSeekTable();
        if (!drain(out, step.produced)) {
          return step;
        }
      }
      closed = true;
    }
    return step;
  }

  [[nodiscard]] size_t pending() const noexcept {
    // A Flush or Finish that could not cut the gathered bytes yet left
    // output queued, so the queue alone tells whether it must be called
    // again.
    return queue.size();
  }

  void reset() noexcept {
    queue.clear();
    gathered = 0;
    tally.reset();
    wroteEnd = false;
    wroteTable = false;
    closed = false;
    recorder.reset();
    table.clear();
  }

  const int level;
  const bool endMark;
  const bool seekTable;
  SeekTableRecorder recorder;
  std::vector<uint8_t> table;       // the seek table, once Finish has made it
  std::unique_ptr<uint8_t[]> ibuf;  // maxBlockSize bytes: the chunk gathering
  std::unique_ptr<uint8_t[]> obuf;  // outputBufferLen bytes: the chunk assembled
  size_t gathered = 0;
  OutputQueue queue;
  StreamTally tally;  // the stream's prefix and its end chunk's counts
  bool wroteEnd = false;
  bool wroteTable = false;
  bool closed = false;
};

StreamEncoder::StreamEncoder(const WriterOptions& options)
    : impl_(std::make_unique<Impl>(options)) {}
StreamEncoder::~StreamEncoder() = default;
StreamEncoder::StreamEncoder(StreamEncoder&&) noexcept = default;
StreamEncoder& StreamEncoder::operator=(StreamEncoder&&) noexcept = default;

StreamStep StreamEncoder::Encode(std::span<const uint8_t> in, std::span<uint8_t> out) {
  return impl_ ? impl_->encode(in, out) : StreamStep{0, 0, ErrClosed};
}
StreamStep StreamEncoder::Flush(std::span<uint8_t> out) {
  return impl_ ? impl_->flush(out, false) : StreamStep{0, 0, ErrClosed};
}
StreamStep StreamEncoder::Finish(std::span<uint8_t> out) {
  return impl_ ? impl_->flush(out, true) : StreamStep{0, 0, ErrClosed};
}
size_t StreamEncoder::Pending() const noexcept { return impl_ ? impl_->pending() : 0; }
void StreamEncoder::Reset() noexcept {
  if (impl_) {
    impl_->reset();
  }
}

// ---------------------------------------------------------------------------
// Decoder.

struct StreamDecoder::Impl {
  explicit Impl(const ReaderOptions& o)
      : framer(o.checkEndMark),
        body(std::make_unique_for_overwrite<uint8_t[]>(MaxChunkBodyLen)),
        decoded(std::make_unique_for_overwrite<uint8_t[]>(maxBlockSize)) {}

  // Copies `n` bytes at most of `in` (from `pos`) to `dst` until it holds
  // `want`; true when it does.
  static bool fill(uint8_t* dst, size_t& have, size_t want, std::span<const uint8_t> in,
                   size_t& pos) noexcept {
    const size_t n = std::min(want - have, in.size() - pos);
    if (n > 0) {
      std::memcpy(dst + have, in.data() + pos, n);
      have += n;
      pos += n;
    }
    return have == want;
  }

  // The whole chunk is in, its body at `b` (the body buffer, or the
  // caller's input where the body arrived whole in one call): frame and
  // verify it. A data chunk whose data fits in `room` is decoded (or, when
  // stored, copied) straight into it and counted in `produced`; otherwise
  // its data is queued from this decoder's own buffers, never from the
  // caller's input, which is gone after the call.
  Error finishChunk(const uint8_t* b, std::span<uint8_t> room, size_t& produced) {
    inBody = false;
    headerHave = 0;
    if (chunk.kind != BodyKind::kCompressed && chunk.kind != BodyKind::kStored) {
      Error e = framer.onControlBody(chunk, {b, chunk.bodyLen});
      if (e) {
        pos.failure = framer.failure();
      }
      return e;
    }
    DataChunk d;
    ChunkBuffers bufs{b, decoded.get(), room};
    bool intoRoom = false;
    if (chunk.kind == BodyKind::kCompressed) {
      if (Error e = framer.onCompressedBody({b, chunk.bodyLen}, d)) {
        pos.failure = framer.failure();
        return e;
      }
    } else {
      // A stored chunk's data goes where it is handed out from (the room,
      // or this decoder's buffer when it came in the caller's input) and is
      // checked there; in the body buffer it stays where it lies.
      framer.onStored(load32(b), chunk.bodyLen - ChunkChecksumLen, d);
      intoRoom = d.dataLen > 0 && d.dataLen <= room.size();
      uint8_t* data = intoRoom ? room.data() : body.get() + ChunkChecksumLen;
      if (!intoRoom && b != body.get()) {
        data = decoded.get();
      }
      if (b != body.get() || intoRoom) {
        std::memcpy(data, b + ChunkChecksumLen, d.dataLen);
      }
      d.direct = true;
      bufs.direct = {data, d.dataLen};
    }
    if (Error e = verifyDataChunk(d, bufs)) {
      pos.failure = d.failure;
      return e;
    }
    pos.chunksVerified++;
    // A compressed chunk went into the room where verifyDataChunk could.
    if (intoRoom || (chunk.kind == BodyKind::kCompressed && d.direct)) {
      produced += d.dataLen;
    } else {
      queue.first = chunkData(d, bufs);
      queue.firstLen = d.dataLen;
    }
    return Error();
  }

  StreamStep decode(std::span<const uint8_t> in, std::span<uint8_t> out) {
    StreamStep step;
    if (err) {
      step.err = err;
      return step;
    }
    // Input goes in only while no data waits, since a stored chunk's data
    // is handed out from the body buffer.
    for (;;) {
      queue.drainInto(out, step.produced);
      if (queue.size() > 0) {
        break;
      }
      if (!inBody) {
        if (step.consumed == in.size()) {
          break;
        }
        if (headerHave == 0) {
          chunkStart = taken + step.consumed;
          pos.chunkNumber = chunksBegun++;
        }
        if (!fill(header, headerHave, ChunkHeaderLen, in, step.consumed)) {
          break;
        }
        pos.chunkOffset = chunkStart;
        if (Error e = framer.onHeader(header, chunk)) {
          pos.failure = framer.failure();
          return fail(step, in, std::move(e));
        }
        inBody = true;
        bodyHave = 0;
        pos.endMarkAnnounced = framer.announced();
      }
      // A body that arrives whole in this call is read where it lies.
      const uint8_t* b = body.get();
      if (bodyHave == 0 && in.size() - step.consumed >= chunk.bodyLen) {
        b = in.data() + step.consumed;
        step.consumed += chunk.bodyLen;
      } else if (!fill(body.get(), bodyHave, chunk.bodyLen, in, step.consumed)) {
        break;
      }
      if (Error e = finishChunk(b, out.subspan(step.produced), step.produced)) {
        return fail(step, in, std::move(e));
      }
      pos.endMarkAnnounced = framer.announced();
    }
    taken += step.consumed;
    return step;
  }

  StreamStep fail(StreamStep& step, std::span<const uint8_t> /*in*/, Error e) {
    err = std::move(e);
    taken += step.consumed;
    step.err = err;
    return step;
  }

  Error finish() {
    if (err) {
      return err;
    }
    const Error& end = (inBody || headerHave > 0) ? framer.endInsideChunk() : framer.atEnd();
    if (end != EndOfStream) {
      err = end;
      pos.failure = StreamFailure::truncated;
      return err;
    }
    return Error();
  }

  void reset() noexcept {
    framer.reset();
    err = Error();
    headerHave = 0;
    inBody = false;
    bodyHave = 0;
    queue.clear();
    taken = 0;
    chunkStart = 0;
    chunksBegun = 0;
    pos = ReaderPosition();
  }

  ChunkFramer framer;
  std::unique_ptr<uint8_t[]> body;     // MaxChunkBodyLen bytes
  std::unique_ptr<uint8_t[]> decoded;  // maxBlockSize bytes
  Error err;
  uint8_t header[ChunkHeaderLen] = {};
  size_t headerHave = 0;
  FramedChunk chunk;  // the chunk whose body is arriving
  bool inBody = false;
  size_t bodyHave = 0;
  OutputQueue queue;
  uint64_t taken = 0;       // input bytes taken since the start
  uint64_t chunkStart = 0;  // input offset of the current chunk's header
  uint64_t chunksBegun = 0;
  ReaderPosition pos;
};

StreamDecoder::StreamDecoder(const ReaderOptions& options)
    : impl_(std::make_unique<Impl>(options)) {}
StreamDecoder::~StreamDecoder() = default;
StreamDecoder::StreamDecoder(StreamDecoder&&) noexcept = default;
StreamDecoder& StreamDecoder::operator=(StreamDecoder&&) noexcept = default;

StreamStep StreamDecoder::Decode(std::span<const uint8_t> in, std::span<uint8_t> out) {
  return impl_ ? impl_->decode(in, out) : StreamStep{0, 0, ErrNoSource};
}
size_t StreamDecoder::Pending() const noexcept { return impl_ ? impl_->queue.size() : 0; }
bool StreamDecoder::AtChunkBoundary() const noexcept {
  return impl_ && !impl_->err && !impl_->inBody && impl_->headerHave == 0;
}
Error StreamDecoder::Finish() { return impl_ ? impl_->finish() : ErrNoSource; }
ReaderPosition StreamDecoder::Position() const noexcept {
  return impl_ ? impl_->pos : ReaderPosition();
}
void StreamDecoder::Reset() noexcept {
  if (impl_) {
    impl_->reset();
  }
}

}  // namespace quazel
