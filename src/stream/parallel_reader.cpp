// The parallel read executor: the chunks are read from the source one after
// the other by whichever thread holds it (a worker reading ahead, or the
// caller when the chunk it needs is not read yet), each decoded and verified
// by the thread that read it, and handed to the Reader in order.
#include <algorithm>
#include <cstring>
#include <utility>

#include "stream/chunk_input.h"
#include "stream/parallel_stream.h"

namespace quazel {

namespace {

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
  // The source is free and a slot is free for the next chunk.
  [[nodiscard]] bool canRead() noexcept {
    return running && !reading && slot(nextFill).state == SlotState::kFree;
  }
  // With `lock` held and canRead(): takes the source, reads the next chunk,
  // lets the source go, then decodes and verifies the chunk, the lock
  // released meanwhile.
  void readAndDecode(std::unique_lock<std::mutex>& lock);
  // Makes every thread return and a source read in progress stop early.
  void stopAll();
  void work();

  // Reads the next data chunk into `s`, passing over identifier and
  // skippable chunks; false (with s.err set) when the stream ends here.
  bool readChunk(Slot& s);
  static Error verify(Slot& s);

  // The caller's side.
  uint64_t nextHand = 0;  // the chunk the caller takes next
  bool started = false;   // reading ahead has begun for this stream

  // The source's side: used by whoever holds the source (reading), and by
  // reset while nobody does.
  ChunkInput in;
  std::unique_ptr<uint8_t[]> scratch;  // MaxChunkBodyLen bytes: headers, skipped bodies
  std::atomic<bool> stopping{false};  // reset or the destructor waits: abandon the chunk being read

  std::mutex mu;
  Signal sourceFree;  // workers wait for a chance to read the next chunk
  Signal chunkDone;   // the caller waits for done chunks, reset for idleness
  // Changed under mu only, read anywhere (see Signal).
  std::atomic<uint64_t> nextFill{0};  // the chunk read next
  std::atomic<int> busy{0};           // threads reading or decoding a chunk
  std::atomic<bool> reading{false};   // a thread holds the source
  std::atomic<bool> running{false};   // reading may go on; false once the stream ended
  std::atomic<bool> shutdown{false};
  std::vector<Slot> slots;
  std::vector<std::thread> threads;
};

ParallelReadExecutor::ParallelReadExecutor(ByteSource* source, bool checkEndMark, int workers)
    : in(source, checkEndMark),
      scratch(std::make_unique_for_overwrite<uint8_t[]>(MaxChunkBodyLen)),
      slots(parallelSlots(workers)) {
  for (Slot& s : slots) {
    s.body = std::make_unique_for_overwrite<uint8_t[]>(MaxChunkBodyLen);
    s.decoded = std::make_unique_for_overwrite<uint8_t[]>(maxBlockSize);
  }
  startThreads(
      threads, workers, [this] { work(); }, [this] { stopAll(); });
}

void ParallelReadExecutor::stopAll() {
  const auto lock = hold(mu);
  shutdown = true;
  stopping = true;
  sourceFree.notifyAll();
}

ParallelReadExecutor::~ParallelReadExecutor() {
  stopAll();
  for (std::thread& t : threads) {
    t.join();
  }
}

void ParallelReadExecutor::readAndDecode(std::unique_lock<std::mutex>& lock) {
  Slot& s = slot(nextFill);
  s.state = SlotState::kClaimed;
  reading = true;
  busy++;
  lock.unlock();
  const bool more = readChunk(s);
  acquire(lock);
  reading = false;
  nextFill++;
  if (!more) {
    running = false;  // the stream ends here, cleanly or not
  }
  if (stopping) {
    s.state = SlotState::kDone;  // dropped by reset
    busy--;
    chunkDone.notify();
    return;
  }
  if (canRead()) {
    sourceFree.notify();
  }
  if (!s.err) {
    lock.unlock();
    s.err = verify(s);
    s.failure = s.chunk.failure;
    acquire(lock);
  }
  s.state = SlotState::kDone;
  busy--;
  chunkDone.notify();
}

void ParallelReadExecutor::work() {
  auto lock = hold(mu);
  for (;;) {
    sourceFree.wait(lock, [this] { return shutdown || canRead(); });
    if (shutdown) {
      return;
    }
    readAndDecode(lock);
  }
}

// ---------------------------------------------------------------------------
// The caller's side.

void ParallelReadExecutor::next(std::span<uint8_t> /*direct*/, NextChunk& c) {
  Slot& s = slot(nextHand);
  {
    auto lock = hold(mu);
    if (!started) {
      started = true;
      running = true;
      sourceFree.notify();
    }
    // The slot is free while its chunk is not read yet: then read it here
    // if the source is free, as the plain Reader would. Never a chunk
    // further on: the source might keep the caller waiting with data in
    // hand.
    const auto readable = [this, &s] { return s.state == SlotState::kFree && canRead(); };
    while (s.state != SlotState::kDone) {
      if (readable()) {
        readAndDecode(lock);
      } else {
        chunkDone.wait(lock, [&s, &readable] { return s.state == SlotState::kDone || readable(); });
      }
    }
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
    // slot stays done, out of reach, until reset.
    c.data = nullptr;
    c.len = 0;
    c.thrown = s.thrown;
    const auto lock = hold(mu);
    running = false;
    return;
  }
  c.data = s.decoded.get();
  c.len = s.chunk.dataLen;
}

void ParallelReadExecutor::release() noexcept {
  {
    const auto lock = hold(mu);
    Slot& s = slot(nextHand);
    s.state = SlotState::kFree;
    if (canRead()) {
      sourceFree.notify();
    }
  }
  nextHand++;
}

void ParallelReadExecutor::reset(ByteSource* source) noexcept {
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
  in.reset(source);
  stopping = false;
  lock.unlock();

  nextHand = 0;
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
      if (Error e = verify(s)) {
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

Error ParallelReadExecutor::verify(Slot& s) {
  return verifyDataChunk(s.chunk, ChunkBuffers{s.body.get(), s.decoded.get()});
}

}  // namespace

std::unique_ptr<ReadExecutor> newParallelReadExecutor(ByteSource* source, bool checkEndMark,
                                                      int workers) {
  return std::make_unique<ParallelReadExecutor>(source, checkEndMark, workers);
}

}  // namespace quazel
