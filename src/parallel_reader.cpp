// The parallel stream Reader: the chunks are read from the source one after
// the other by whichever thread holds it (a worker reading ahead, or the
// caller when the chunk it needs is not read yet), each decoded by the
// thread that read it, and the caller hands the data out in order, one
// chunk at a time as the plain Reader does.
#include <algorithm>
#include <cstring>
#include <utility>

#include "parallel_stream.h"

namespace quazel {

Reader::Reader(std::unique_ptr<Parallel> parallel) noexcept : par(std::move(parallel)) {}

Reader NewParallelReader(ByteSource* source, int concurrency) {
  const int workers = parallelWorkers(concurrency);
  if (workers == 1) {
    return NewReader(source);
  }
  return Reader(std::make_unique<Reader::Parallel>(source, workers));
}

Reader::Parallel::Parallel(ByteSource* source, int workers)
    : r(source),
      scratch(std::make_unique_for_overwrite<uint8_t[]>(maxChunkLen)),
      slots(parallelSlots(workers)) {
  for (Slot& s : slots) {
    s.body = std::make_unique_for_overwrite<uint8_t[]>(maxChunkLen);
    s.decoded = std::make_unique_for_overwrite<uint8_t[]>(maxBlockSize);
  }
  startThreads(threads, workers, [this] { work(); }, [this] { stopAll(); });
}

void Reader::Parallel::stopAll() {
  const auto lock = hold(mu);
  shutdown = true;
  stopping = true;
  sourceFree.notifyAll();
}

Reader::Parallel::~Parallel() {
  stopAll();
  for (std::thread& t : threads) {
    t.join();
  }
}

void Reader::Parallel::readAndDecode(std::unique_lock<std::mutex>& lock) {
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
    s.state = SlotState::kDone;  // dropped by Reset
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
    acquire(lock);
  }
  s.state = SlotState::kDone;
  busy--;
  chunkDone.notify();
}

void Reader::Parallel::work() {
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

IoResult Reader::Parallel::Read(std::span<uint8_t> p) {
  if (err) {
    return {0, err};
  }
  while (current == nullptr) {
    if (!nextChunk()) {
      return {0, err};
    }
  }
  const size_t n = std::min(p.size(), j - i);
  if (n > 0) {
    std::memcpy(p.data(), current->decoded.get() + i, n);
  }
  i += n;
  if (i == j) {
    releaseCurrent();
  }
  return {n, Error()};
}

bool Reader::Parallel::nextChunk() {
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
  if (s.err) {
    // Nothing after the first error is handed out: stop reading ahead. The
    // slot stays done, out of reach, until Reset.
    err = s.err;
    const auto lock = hold(mu);
    running = false;
    return false;
  }
  current = &s;
  i = 0;
  j = s.chunk.dataLen;
  if (i == j) {
    releaseCurrent();  // a data chunk that carries nothing
  }
  return true;
}

void Reader::Parallel::releaseCurrent() {
  {
    const auto lock = hold(mu);
    current->state = SlotState::kFree;
    current->err = Error();
    if (canRead()) {
      sourceFree.notify();
    }
  }
  current = nullptr;
  nextHand++;
}

void Reader::Parallel::Reset(ByteSource* source) noexcept {
  auto lock = hold(mu);
  stopping = true;
  running = false;
  chunkDone.wait(lock, [this] { return !reading && busy == 0; });
  // Now no other thread touches a slot or the source.
  for (Slot& s : slots) {
    s.state = SlotState::kFree;
    s.err = Error();
  }
  nextFill = 0;
  r = source;
  readHeader = false;
  stopping = false;
  lock.unlock();

  err = Error();
  current = nullptr;
  i = 0;
  j = 0;
  nextHand = 0;
  started = false;
}

// ---------------------------------------------------------------------------
// Reading and decoding one chunk.

bool Reader::Parallel::readChunk(Slot& s) {
  s.err = Error();
  s.chunk = DataChunk();
  if (r == nullptr) {
    s.err = ErrNoSource;
    return false;
  }
  // A stop during Reset leaves an error nobody sees: Reset drops the chunk.
  const auto stop = [this] { return stopping.load(std::memory_order_relaxed); };
  return readDataChunk(*r, stop, readHeader, {scratch.get(), s.body.get(), s.decoded.get()},
                       s.chunk, s.err);
}

Error Reader::Parallel::verify(Slot& s) {
  return verifyDataChunk(s.chunk, {s.body.get(), s.body.get(), s.decoded.get()});
}

}  // namespace quazel
