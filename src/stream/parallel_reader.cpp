// The parallel read executor: the chunks are read from the source in runs
// by whichever thread holds it (a worker reading ahead a run, or the caller
// the one chunk it needs when that is not read yet), decoded and verified
// by whoever takes them up first (mostly the worker that read the run), and
// handed to the Reader in order.
#include <algorithm>
#include <cstring>
#include <utility>

#include "stream/chunk_input.h"
#include "stream/parallel_stream.h"

namespace quazel {

namespace {

// A file descriptor as the parallel Reader reads it: a large block at a
// time, so that a run of chunks costs the thread that holds the source a
// system call or two instead of a few per chunk (a header, a checksum, a
// body). Only sources that hand out what they have and never lose bytes
// to a failure are read ahead like this; others (one that throws, say)
// would lose the bytes of a block read short by a throw, where reading
// them chunk by chunk would have handed those out first. The bytes and
// errors come in the order the source gives them: an error the source
// returns beside bytes is handed out on its own once the bytes are, so
// that whoever reads through this meets it where it would have met it
// reading the source itself.
class ReadAhead final : public ByteSource {
 public:
  static constexpr size_t blockLen = size_t{1} << 20;

  ReadAhead() : buf_(std::make_unique_for_overwrite<uint8_t[]>(blockLen)) {}

  void reset(ByteSource* source) noexcept {
    src_ = source;
    data_ = nullptr;
    pos_ = 0;
    end_ = 0;
    pending_ = Error();
  }

  IoResult Read(std::span<uint8_t> p) override {
    if (pos_ == end_) {
      if (pending_) {
        return {0, std::exchange(pending_, Error())};
      }
      if (p.size() >= blockLen) {
        return src_->Read(p);  // a block's worth: no need to go through buf_
      }
      refill();
      if (pos_ == end_) {
        return {0, std::exchange(pending_, Error())};
      }
    }
    const size_t n = std::min(p.size(), end_ - pos_);
    std::memcpy(p.data(), data_ + pos_, n);
    pos_ += n;
    return {n, Error()};
  }

 private:
  void refill() {
    pos_ = 0;
    end_ = 0;
    const IoResult res = src_->Read({buf_.get(), blockLen});
    data_ = buf_.get();
    end_ = std::min(res.n, blockLen);
    pending_ = res.err;
  }

  ByteSource* src_ = nullptr;
  std::unique_ptr<uint8_t[]> buf_;  // blockLen bytes
  const uint8_t* data_ = nullptr;   // the block being handed out: [pos_, end_) is left
  size_t pos_ = 0;
  size_t end_ = 0;
  Error pending_;  // the source's error, handed out after the block
};

class ParallelReadExecutor final : public ReadExecutor {
 public:
  ParallelReadExecutor(ByteSource* source, bool checkEndMark, int workers);
  ~ParallelReadExecutor() override;
  ParallelReadExecutor(const ParallelReadExecutor&) = delete;
  ParallelReadExecutor& operator=(const ParallelReadExecutor&) = delete;

  void next(std::span<uint8_t> direct, NextChunk& c) override;
  void release() noexcept override;
  void reset(ByteSource* source) noexcept override;

 private:
  // A slot is kFree, then kClaimed while its chunk is read, kQueued once it
  // is read and waits to be decoded, kClaimed again while somebody decodes
  // and verifies it, and kDone. A chunk that ends the stream (or could not
  // be read) goes from being read straight to kDone.
  struct Slot {
    std::unique_ptr<uint8_t[]> body;     // MaxChunkBodyLen bytes: a compressed body
    std::unique_ptr<uint8_t[]> decoded;  // maxBlockSize bytes: the chunk's data
    DataChunk chunk;
    uint64_t offset = 0;
    uint64_t passedEmpty = 0;  // data chunks that carried nothing, verified on the way
    uint64_t number = 0;       // the chunk's number in the input
    bool announced = false;
    Error err;  // why the stream ends at this chunk
    StreamFailure failure = StreamFailure::none;
    std::exception_ptr thrown;  // the source's exception, if that is why
    std::atomic<SlotState> state{SlotState::kFree};
  };

  Slot& slot(uint64_t seq) noexcept { return slots[seq % slots.size()]; }
  // The source is free, and so are the slots for a whole run: a worker
  // that waits for this is woken once per run, not once per chunk.
  [[nodiscard]] bool canReadRun() noexcept {
    return running && !reading && nextFill + runLen <= released + slots.size();
  }
  // A chunk is read and waits for someone to decode it.
  [[nodiscard]] bool canDecode() noexcept { return queued > 0 && !stopping; }
  // The caller decodes a chunk further on only while every worker is busy:
  // an idle one would take it up as well, and the caller's chunk is on its
  // way.
  [[nodiscard]] bool canHelp() noexcept { return busy == workers && canDecode(); }
  // With `lock` held and the source free: takes the source and reads up to
  // `most` chunks into consecutive free slots, each queued as soon as it
  // is read, then lets the source go. Returns the number of the first
  // chunk read and sets `count` to how many were queued.
  uint64_t readRun(std::unique_lock<std::mutex>& lock, size_t most, size_t& count);
  // With `lock` held: decodes and verifies the chunk in `seq`'s slot, which
  // is queued, the lock released meanwhile.
  void decode(std::unique_lock<std::mutex>& lock, uint64_t seq);
  // With `lock` held and canDecode(): decodes the first queued chunk at or
  // after `from`; false if there is none.
  bool decodeFirstQueued(std::unique_lock<std::mutex>& lock, uint64_t from);
  // With `lock` held, after chunk `seq` changed state: wakes the caller if
  // it waits for that one, or reset if everyone has let go.
  void chunkChanged(uint64_t seq);
  // Makes every thread return and a source read in progress stop early.
  void stopAll();
  void work();

  // What `in` reads for `src`: `ahead`, reading `src`, for a file
  // descriptor; else `src` itself.
  ByteSource* through(ByteSource* src) noexcept {
    if (dynamic_cast<FdSource*>(src) == nullptr) {
      return src;
    }
    ahead.reset(src);
    return &ahead;
  }
  // Reads the next data chunk into `s`, passing over identifier and
  // skippable chunks; false (with s.err set) when the stream ends here.
  bool readChunk(Slot& s);

  const size_t runLen;  // chunks a worker reads in one go, and decodes
  const int workers;

  // The caller's side.
  bool started = false;  // reading ahead has begun for this stream

  // The source's side: used by whoever holds the source (reading), and by
  // reset while nobody does.
  ReadAhead ahead;  // reads a file descriptor source, for `in`
  ChunkInput in;
  std::unique_ptr<uint8_t[]> scratch;  // MaxChunkBodyLen bytes: headers, skipped bodies
  std::atomic<bool> stopping{false};  // reset or the destructor waits: abandon the chunk being read

  std::mutex mu;
  Signal workReady{Signal::shortSpin};  // workers wait for a run to read or a chunk to decode
  Signal chunkDone{Signal::chunkSpin};  // the caller waits for its chunk, reset for idleness
  // Changed under mu only, read anywhere (see Signal).
  std::atomic<uint64_t> nextHand{0};  // the chunk the caller takes next
  std::atomic<uint64_t> released{0};  // the chunks the caller is done with
  std::atomic<uint64_t> nextFill{0};  // the chunk read next
  std::atomic<size_t> queued{0};      // slots in kQueued
  std::atomic<int> busy{0};           // workers reading or decoding chunks
  std::atomic<bool> reading{false};   // a thread holds the source
  std::atomic<bool> running{false};   // reading may go on; false once the stream ended
  std::atomic<bool> shutdown{false};
  std::vector<Slot> slots;
  std::vector<std::thread> threads;
};

ParallelReadExecutor::ParallelReadExecutor(ByteSource* src, bool checkEndMark, int workerCount)
    : runLen(parallelReadRun),
      workers(workerCount),
      in(through(src), checkEndMark),
      scratch(std::make_unique_for_overwrite<uint8_t[]>(MaxChunkBodyLen)),
      slots(parallelReadSlots(workerCount)) {
  for (Slot& s : slots) {
    s.body = std::make_unique_for_overwrite<uint8_t[]>(MaxChunkBodyLen);
    s.decoded = std::make_unique_for_overwrite<uint8_t[]>(maxBlockSize);
  }
  startThreads(
      threads, workerCount, [this] { work(); }, [this] { stopAll(); });
}

void ParallelReadExecutor::stopAll() {
  const auto lock = hold(mu);
  shutdown = true;
  stopping = true;
  workReady.notifyAll();
}

ParallelReadExecutor::~ParallelReadExecutor() {
  stopAll();
  for (std::thread& t : threads) {
    t.join();
  }
}

void ParallelReadExecutor::chunkChanged(uint64_t seq) {
  if (seq == nextHand || (stopping && busy == 0 && !reading)) {
    chunkDone.notify();
  }
}

uint64_t ParallelReadExecutor::readRun(std::unique_lock<std::mutex>& lock, size_t most,
                                       size_t& count) {
  const uint64_t first = nextFill;
  count = 0;
  reading = true;
  for (;;) {
    const uint64_t seq = nextFill;
    Slot& s = slot(seq);
    s.state = SlotState::kClaimed;
    lock.unlock();
    const bool more = readChunk(s);
    acquire(lock);
    nextFill++;
    if (stopping || !more) {
      // The stream ends here, cleanly or not; or reset drops the chunk.
      running = false;
      s.state = SlotState::kDone;
      chunkChanged(seq);
      break;
    }
    s.state = SlotState::kQueued;
    queued++;
    count++;
    // The caller may be waiting for this very chunk: it can take it up
    // while the rest of the run is read.
    chunkChanged(seq);
    if (count == most || !running || slot(nextFill).state != SlotState::kFree) {
      break;
    }
  }
  reading = false;
  if (canReadRun()) {
    workReady.notify();  // the next run, for another worker
  }
  chunkChanged(nextFill);  // the caller may read the chunk it needs itself
  return first;
}

void ParallelReadExecutor::decode(std::unique_lock<std::mutex>& lock, uint64_t seq) {
  Slot& s = slot(seq);
  s.state = SlotState::kClaimed;
  queued--;
  lock.unlock();
  s.err = verifyDataChunk(s.chunk, ChunkBuffers{s.body.get(), s.decoded.get()});
  s.failure = s.chunk.failure;
  acquire(lock);
  s.state = SlotState::kDone;
  chunkChanged(seq);
}

bool ParallelReadExecutor::decodeFirstQueued(std::unique_lock<std::mutex>& lock, uint64_t from) {
  for (uint64_t seq = from; seq < nextFill; seq++) {
    if (slot(seq).state == SlotState::kQueued) {
      decode(lock, seq);
      return true;
    }
  }
  return false;
}

void ParallelReadExecutor::work() {
  auto lock = hold(mu);
  for (;;) {
    workReady.wait(lock, [this] { return shutdown || canReadRun() || canDecode(); });
    if (shutdown) {
      return;
    }
    busy++;
    if (canReadRun()) {
      // Decodes the run it read, but for the chunks others took up
      // meanwhile.
      size_t count = 0;
      const uint64_t first = readRun(lock, runLen, count);
      for (uint64_t seq = first; seq < first + count && !stopping; seq++) {
        if (slot(seq).state == SlotState::kQueued) {
          decode(lock, seq);
        }
      }
    } else {
      // Nothing to read: helps with a run another thread read, from the
      // chunk the caller needs soonest.
      decodeFirstQueued(lock, released);
    }
    busy--;
    chunkChanged(nextFill);
  }
}

// ---------------------------------------------------------------------------
// The caller's side.

void ParallelReadExecutor::next(std::span<uint8_t> direct, NextChunk& c) {
  const uint64_t seq = nextHand;
  Slot& s = slot(seq);
  bool take = false;
  {
    auto lock = hold(mu);
    if (!started) {
      started = true;
      running = true;
      workReady.notify();
    }
    // The slot is free while its chunk is not read yet: then read it here
    // if the source is free, as the plain Reader would. Never a chunk
    // further on: the source might keep the caller waiting with data in
    // hand. A chunk read but not yet taken up is decoded here, straight
    // into the caller's buffer when it fits, rather than waited for; and
    // while somebody else reads or decodes it, the caller decodes a chunk
    // further on rather than wait.
    const auto readable = [this, &s] { return s.state == SlotState::kFree && running && !reading; };
    for (;;) {
      const SlotState state = s.state;
      if (state == SlotState::kDone) {
        break;
      }
      if (state == SlotState::kQueued) {
        s.state = SlotState::kClaimed;
        queued--;
        take = true;
        break;
      }
      if (readable()) {
        size_t count = 0;
        readRun(lock, 1, count);
        continue;
      }
      if (canHelp() && decodeFirstQueued(lock, seq + 1)) {
        continue;
      }
      chunkDone.wait(lock, [this, &s, &readable] {
        return s.state == SlotState::kDone || s.state == SlotState::kQueued || readable() ||
               canHelp();
      });
    }
  }
  if (take) {
    // Ours alone until it is freed in release().
    s.err = verifyDataChunk(s.chunk, ChunkBuffers{s.body.get(), s.decoded.get(), direct});
    s.failure = s.chunk.failure;
  }
  c.offset = s.offset;
  c.number = s.number;
  c.failure = s.failure;
  c.announced = s.announced;
  c.passedEmpty = s.passedEmpty;
  c.direct = false;
  c.err = s.err;
  if (s.err) {
    // Nothing after the first error is handed out: stop reading ahead. The
    // slot stays out of reach until reset.
    c.data = nullptr;
    c.len = 0;
    c.thrown = s.thrown;
    const auto lock = hold(mu);
    running = false;
    return;
  }
  c.direct = take && s.chunk.direct;
  c.data = c.direct ? direct.data() : s.decoded.get();
  c.len = s.chunk.dataLen;
}

void ParallelReadExecutor::release() noexcept {
  const auto lock = hold(mu);
  slot(nextHand).state = SlotState::kFree;
  nextHand++;
  released = nextHand.load();
  if (canReadRun()) {
    workReady.notify();
  }
}

void ParallelReadExecutor::reset(ByteSource* src) noexcept {
  auto lock = hold(mu);
  stopping = true;
  running = false;
  chunkDone.wait(lock, [this] { return !reading && busy == 0; });
  // Now no other thread touches a slot or the source.
  for (Slot& s : slots) {
    s.state = SlotState::kFree;
    s.err = Error();
    s.thrown = nullptr;
  }
  nextFill = 0;
  nextHand = 0;
  released = 0;
  queued = 0;
  in.reset(through(src));
  stopping = false;
  started = false;
}

// ---------------------------------------------------------------------------
// Reading and decoding one chunk.

bool ParallelReadExecutor::readChunk(Slot& s) {
  s.err = Error();
  s.failure = StreamFailure::none;
  s.thrown = nullptr;
  s.chunk = DataChunk();
  if (in.src == nullptr) {
    s.err = ErrNoSource;
    return false;
  }
  // A stop during reset leaves an error nobody sees: reset drops the chunk.
  const auto stop = [this] { return stopping.load(std::memory_order_relaxed); };
  s.passedEmpty = 0;
  bool more;
  try {
    for (;;) {
      more = readDataChunk(in, stop, PullBuffers{scratch.get(), s.body.get(), s.decoded.get()},
                           s.chunk, s.offset, s.err);
      s.number = in.chunkNumber;
      if (!more) {
        s.failure = in.failure;
        break;
      }
      if (s.chunk.dataLen > 0) {
        break;
      }
      // A chunk that carries nothing costs next to nothing to verify, far
      // less than a slot's hand-over to the caller: verify it here and go
      // on to the next chunk in the same slot. A failure ends the stream
      // at this chunk, in order, as it would in a slot of its own.
      if (Error e = verifyDataChunk(s.chunk, ChunkBuffers{s.body.get(), s.decoded.get()})) {
        s.err = std::move(e);
        s.failure = s.chunk.failure;
        more = false;
        break;
      }
      s.passedEmpty++;
    }
  } catch (...) {
    // Carried to the caller in stream order; the source's position is lost,
    // so the stream ends here.
    s.thrown = std::current_exception();
    s.err = ErrSourceThrew;
    s.failure = StreamFailure::sourceFailed;
    more = false;
  }
  s.announced = in.framer.announced();
  return more;
}

}  // namespace

std::unique_ptr<ReadExecutor> newParallelReadExecutor(ByteSource* source, bool checkEndMark,
                                                      int workers) {
  return std::make_unique<ParallelReadExecutor>(source, checkEndMark, workers);
}

}  // namespace quazel
