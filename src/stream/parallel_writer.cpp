// The parallel write executor: the chunker gathers each chunk straight into
// a slot of the ring, workers assemble (compress) the queued chunks, and
// the caller writes them to the sink in order, compressing a chunk itself
// when it needs that one next and no worker has taken it up.
#include <algorithm>
#include <cstring>
#include <utility>

#include "stream/parallel_stream.h"

namespace quazel {

namespace {

class ParallelWriteExecutor final : public WriteExecutor {
 public:
  ParallelWriteExecutor(int workers, int blockLevel);
  ~ParallelWriteExecutor() override;
  ParallelWriteExecutor(const ParallelWriteExecutor&) = delete;
  ParallelWriteExecutor& operator=(const ParallelWriteExecutor&) = delete;

  Error openGather(ByteSink* sink, uint8_t*& area) override;
  Error emitGathered(ByteSink& sink, size_t len, StreamPrefix prefix) override;
  Error emitDirect(ByteSink& sink, std::span<const uint8_t> u, StreamPrefix prefix,
                   bool& taken) override;
  Error drain(ByteSink& sink) override;
  void clear() noexcept override;

 private:
  struct Slot {
    std::unique_ptr<uint8_t[]> in;  // maxBlockSize bytes: the chunk's data
    size_t inLen = 0;
    std::unique_ptr<uint8_t[]> out;  // outputBufferLen bytes: the chunk
    StreamPrefix prefix = StreamPrefix::kNone;
    AssembledChunk chunk{};
    std::atomic<SlotState> state{SlotState::kFree};
  };

  Slot& slot(uint64_t seq) noexcept { return slots[seq % slots.size()]; }
  // Writes the oldest pending chunk to the sink once it is compressed,
  // compressing it here if nobody has taken it up.
  Error retireOldest(ByteSink& sink);
  // Writes out the pending chunks that are already compressed, in order.
  Error retireFinished(ByteSink& sink);
  // After a sink error: chunks nobody has claimed yet are dropped.
  void abandonQueued();
  // With `lock` held: claims the next queued chunk and compresses it, the
  // lock released meanwhile.
  void compressNext(std::unique_lock<std::mutex>& lock);
  void stopAll();
  void work();

  const int level;
  const int workers;

  // The caller's side.
  bool filling = false;     // slot(nextSubmit) is being gathered into
  uint64_t nextRetire = 0;  // the oldest chunk not yet written to the sink

  std::mutex mu;
  Signal workReady{Signal::shortSpin};  // workers wait for queued chunks
  Signal chunkDone{Signal::chunkSpin};  // the caller waits for done chunks
  // Changed under mu only, read anywhere (see Signal). Chunks
  // [nextRetire, nextSubmit) are queued, claimed or done.
  std::atomic<uint64_t> nextSubmit{0};
  std::atomic<uint64_t> nextTake{0};  // the next chunk to claim
  std::atomic<int> busy{0};           // threads compressing a chunk
  std::atomic<bool> shutdown{false};
  std::vector<Slot> slots;
  std::vector<std::thread> threads;
};

ParallelWriteExecutor::ParallelWriteExecutor(int workerCount, int blockLevel)
    : level(blockLevel), workers(workerCount), slots(parallelSlots(workerCount)) {
  for (Slot& s : slots) {
    s.in = std::make_unique_for_overwrite<uint8_t[]>(maxBlockSize);
    s.out = std::make_unique_for_overwrite<uint8_t[]>(outputBufferLen);
  }
  startThreads(
      threads, workerCount, [this] { work(); }, [this] { stopAll(); });
}

void ParallelWriteExecutor::stopAll() {
  const auto lock = hold(mu);
  shutdown = true;
  workReady.notifyAll();
}

ParallelWriteExecutor::~ParallelWriteExecutor() {
  stopAll();
  for (std::thread& t : threads) {
    t.join();
  }
}

void ParallelWriteExecutor::compressNext(std::unique_lock<std::mutex>& lock) {
  Slot& s = slot(nextTake++);
  s.state = SlotState::kClaimed;
  busy++;
  if (nextTake < nextSubmit) {
    workReady.notify(nextSubmit - nextTake);  // more for the others
  }
  lock.unlock();
  s.chunk = assembleChunk(s.out.get(), {s.in.get(), s.inLen}, s.prefix, level);
  acquire(lock);
  s.state = SlotState::kDone;
  busy--;
  chunkDone.notify();
}

void ParallelWriteExecutor::work() {
  auto lock = hold(mu);
  for (;;) {
    workReady.wait(lock, [this] { return shutdown || nextTake < nextSubmit; });
    if (shutdown) {
      return;
    }
    compressNext(lock);
  }
}

Error ParallelWriteExecutor::openGather(ByteSink* sink, uint8_t*& area) {
  if (!filling) {
    if (nextSubmit - nextRetire == slots.size()) {
      // Every slot holds a chunk, so chunks were emitted into a sink.
      if (sink == nullptr) {
        return ErrNoSink;
      }
      if (Error e = retireOldest(*sink)) {
        return e;
      }
    }
    filling = true;
  }
  area = slot(nextSubmit).in.get();
  return Error();
}

Error ParallelWriteExecutor::emitGathered(ByteSink& sink, size_t len, StreamPrefix prefix) {
  filling = false;
  Slot& s = slot(nextSubmit);
  s.inLen = len;
  s.prefix = prefix;
  {
    const auto lock = hold(mu);
    s.state = SlotState::kQueued;
    nextSubmit++;
    workReady.notify(nextSubmit - nextTake);
  }
  return retireFinished(sink);
}

Error ParallelWriteExecutor::emitDirect(ByteSink& sink, std::span<const uint8_t> u,
                                        StreamPrefix prefix, bool& taken) {
  uint8_t* area = nullptr;
  if (Error e = openGather(&sink, area)) {
    taken = false;
    return e;
  }
  std::memcpy(area, u.data(), u.size());
  taken = true;
  return emitGathered(sink, u.size(), prefix);
}

Error ParallelWriteExecutor::retireOldest(ByteSink& sink) {
  Slot& s = slot(nextRetire);
  {
    auto lock = hold(mu);
    // Not yet compressed: rather than wait, the caller compresses the
    // oldest chunk itself if nobody has taken it up (the workers are not
    // keeping up, or not running), or a later one while every worker is
    // busy and the oldest is on its way. Otherwise an idle worker will
    // take the later chunks up sooner than the caller, who alone feeds
    // them, could.
    while (s.state != SlotState::kDone) {
      if (nextTake == nextRetire || (busy >= workers && nextTake < nextSubmit)) {
        compressNext(lock);
        continue;
      }
      chunkDone.wait(lock, [this, &s] {
        return s.state == SlotState::kDone || (busy >= workers && nextTake < nextSubmit);
      });
    }
  }
  // Done: nobody else touches the slot until it is queued again.
  Error e = writeToSink(sink, {s.out.get() + s.chunk.start, s.chunk.end - s.chunk.start});
  if (!e && s.chunk.stored) {
    e = writeToSink(sink, {s.in.get(), s.inLen});
  }
  {
    const auto lock = hold(mu);
    s.state = SlotState::kFree;
  }
  nextRetire++;
  if (e) {
    abandonQueued();
  }
  return e;
}

Error ParallelWriteExecutor::retireFinished(ByteSink& sink) {
  while (nextRetire < nextSubmit) {
    {
      const auto lock = hold(mu);
      if (slot(nextRetire).state != SlotState::kDone) {
        return Error();
      }
    }
    if (Error e = retireOldest(sink)) {
      return e;
    }
  }
  return Error();
}

Error ParallelWriteExecutor::drain(ByteSink& sink) {
  while (nextRetire < nextSubmit) {
    if (Error e = retireOldest(sink)) {
      return e;
    }
  }
  return Error();
}

void ParallelWriteExecutor::abandonQueued() {
  const auto lock = hold(mu);
  nextTake = nextSubmit.load();
}

void ParallelWriteExecutor::clear() noexcept {
  {
    auto lock = hold(mu);
    nextTake = nextSubmit.load();  // drop what no worker has taken yet
    chunkDone.wait(lock, [this] { return busy == 0; });
    for (Slot& s : slots) {
      s.state = SlotState::kFree;
    }
    nextSubmit = 0;
    nextTake = 0;
  }
  nextRetire = 0;
  filling = false;
}

}  // namespace

std::unique_ptr<WriteExecutor> newParallelWriteExecutor(int workers, int level) {
  return std::make_unique<ParallelWriteExecutor>(workers, level);
}

}  // namespace quazel
