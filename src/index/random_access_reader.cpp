// Positional reads of a stream's decoded data through its chunk index.
#include <algorithm>
#include <atomic>
#include <cstring>
#include <semaphore>
#include <thread>

#include "index/index_walk.h"
#include "quazel/index.h"
#include "stream/chunk_input.h"

namespace quazel {

// A chunk's header and the largest body a Reader accepts.
static constexpr size_t kScratchChunkLen = ChunkHeaderLen + MaxChunkBodyLen;

ReadScratch::ReadScratch()
    : chunk_(std::make_unique_for_overwrite<uint8_t[]>(kScratchChunkLen)),
      decoded_(std::make_unique_for_overwrite<uint8_t[]>(maxBlockSize)) {}
ReadScratch::ReadScratch(ReadScratch&&) noexcept = default;
ReadScratch& ReadScratch::operator=(ReadScratch&&) noexcept = default;
ReadScratch::~ReadScratch() = default;

// The scratch of calls that bring none of their own. The semaphore counts
// the free slots, so a call that gets past it always finds one to claim.
struct RandomAccessReader::Pool {
  explicit Pool(size_t n)
      : scratch(n),
        busy(std::make_unique<std::atomic<bool>[]>(n)),
        free(static_cast<std::ptrdiff_t>(n)) {}

  std::vector<ReadScratch> scratch;
  std::unique_ptr<std::atomic<bool>[]> busy;
  std::counting_semaphore<> free;

  size_t acquire() {
    free.acquire();
    for (size_t i = 0;; i = (i + 1) % scratch.size()) {
      bool expected = false;
      if (busy[i].compare_exchange_strong(expected, true, std::memory_order_acquire)) {
        return i;
      }
    }
  }
  void release(size_t i) {
    busy[i].store(false, std::memory_order_release);
    free.release();
  }
};

namespace {

// More scratch than threads that can run at once only costs memory
// (140 KiB each), so a pool is never made larger than this.
constexpr size_t kMaxPool = 256;

size_t poolSize(int concurrency) {
  if (concurrency > 0) {
    return std::min(static_cast<size_t>(concurrency), kMaxPool);
  }
  return std::clamp<size_t>(std::thread::hardware_concurrency(), 1, kMaxPool);
}

// Reads exactly p.size() bytes at `offset`; a source that ends first means
// the stream is shorter than its index says.
Error readExactly(const PositionalSource& src, uint64_t offset, std::span<uint8_t> p) {
  IoResult r = src.ReadAt(offset, p);
  if (r.n >= p.size()) {
    return {};
  }
  return r.err && r.err != EndOfStream ? r.err : ErrCorrupt;
}

}  // namespace

RandomAccessReader::RandomAccessReader(const PositionalSource& source, ChunkIndex index,
                                       int concurrency)
    : source_(source),
      index_(std::move(index)),
      pool_(std::make_unique<Pool>(poolSize(concurrency))) {}

RandomAccessReader::~RandomAccessReader() = default;

IoResult RandomAccessReader::ReadAt(uint64_t uncompressedOffset, std::span<uint8_t> dst) const {
  if (dst.empty() || uncompressedOffset >= size()) {
    return {0, dst.empty() ? Error() : EndOfStream};
  }
  const size_t slot = pool_->acquire();
  IoResult r = ReadAt(uncompressedOffset, dst, pool_->scratch[slot]);
  pool_->release(slot);
  return r;
}

IoResult RandomAccessReader::ReadAt(uint64_t uncompressedOffset, std::span<uint8_t> dst,
                                    ReadScratch& scratch) const {
  if (dst.empty()) {
    return {0, Error()};
  }
  if (uncompressedOffset >= size()) {
    return {0, EndOfStream};
  }
  const uint64_t want = std::min<uint64_t>(dst.size(), size() - uncompressedOffset);
  size_t done = 0;
  for (size_t c = index_.FindChunk(uncompressedOffset); done < want; ++c) {
    // An index from seek tables is read in place, not laid out.
    const ChunkEntry e = ChunkIndexAccess::entry(index_, c);
    const auto from = static_cast<size_t>(uncompressedOffset + done - e.uncompressedOffset);
    const size_t n = static_cast<size_t>(std::min<uint64_t>(e.uncompressedLen - from, want - done));
    if (Error err = readChunk(e, from, dst.subspan(done, n), scratch)) {
      return {done, err};
    }
    done += n;
  }
  return {done, done < dst.size() ? EndOfStream : Error()};
}

// Puts bytes [from, from + out.size()) of the chunk's data into `out`,
// having read and verified the whole chunk. A chunk wanted whole is decoded
// or read straight into `out`.
Error RandomAccessReader::readChunk(const ChunkEntry& e, size_t from, std::span<uint8_t> out,
                                    ReadScratch& scratch) const {
  const bool whole = from == 0 && out.size() == e.uncompressedLen;
  uint8_t* const chunk = scratch.chunk_.get();
  uint8_t* const body = chunk + ChunkHeaderLen;
  const size_t bodyLen = e.compressedLen - ChunkHeaderLen;
  ChunkBuffers bufs{.body = body,
                    .decoded = scratch.decoded_.get(),
                    .direct = whole ? out : std::span<uint8_t>()};
  DataChunk c;
  if (e.compressed) {
    if (Error err = readExactly(source_, e.compressedOffset, {chunk, e.compressedLen})) {
      return err;
    }
    if (!chunkMatchesEntry(chunk, e.compressedLen, e)) {
      return ErrIndexMismatch;
    }
    // Reads the preamble, which chunkMatchesEntry found valid and of the
    // entry's length, into `c` for the decoder.
    ChunkFramer framer;
    if (Error err = framer.onCompressedBody({body, bodyLen}, c)) {
      return err;
    }
  } else {
    // A stored chunk wanted whole is read in two parts: the header and
    // checksum into scratch, the data straight into `out`.
    const size_t head = whole ? ChunkHeaderLen + ChunkChecksumLen : e.compressedLen;
    if (Error err = readExactly(source_, e.compressedOffset, {chunk, head})) {
      return err;
    }
    if (!chunkMatchesEntry(chunk, head, e)) {
      return ErrIndexMismatch;
    }
    const uint64_t dataAt = e.compressedOffset + ChunkHeaderLen + ChunkChecksumLen;
    if (whole) {
      if (Error err = readExactly(source_, dataAt, out)) {
        return err;
      }
    } else {
      bufs.decoded = body + ChunkChecksumLen;  // the data stays where it was read
    }
    c = {.compressed = false,
         .checksum = load32(body),
         .dataLen = e.uncompressedLen,
         .direct = whole};
  }
  if (Error err = verifyDataChunk(c, bufs)) {
    return err;
  }
  if (!c.direct) {
    std::memcpy(out.data(), chunkData(c, bufs) + from, out.size());
  }
  return {};
}

}  // namespace quazel
