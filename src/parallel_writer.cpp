// The parallel stream Writer: the caller cuts the data into chunks exactly
// where a buffered Writer would, workers compress them, and the caller
// writes them to the sink in order.
#include <algorithm>
#include <cstring>
#include <utility>

#include "parallel_stream.h"

namespace quazel {

int parallelWorkers(int concurrency) noexcept {
  constexpr int maxWorkers = 64;
  if (concurrency <= 0) {
    concurrency = static_cast<int>(std::min(std::thread::hardware_concurrency(), 1024U));
  }
  return std::clamp(concurrency, 1, maxWorkers);
}

Writer::Writer(std::unique_ptr<Parallel> parallel) noexcept : par(std::move(parallel)) {}

Writer NewParallelWriter(ByteSink* sink, int concurrency) {
  const int workers = parallelWorkers(concurrency);
  if (workers == 1) {
    return NewBufferedWriter(sink);
  }
  return Writer(std::make_unique<Writer::Parallel>(sink, workers));
}

Writer::Parallel::Parallel(ByteSink* sink, int workers)
    : w(sink), slots(parallelSlots(workers)) {
  for (Slot& s : slots) {
    s.in = std::make_unique_for_overwrite<uint8_t[]>(maxBlockSize);
    s.out = std::make_unique_for_overwrite<uint8_t[]>(outputBufferLen);
  }
  startThreads(threads, workers, [this] { work(); }, [this] {
    const auto lock = hold(mu);
    shutdown = true;
    workReady.notifyAll();
  });
}

Writer::Parallel::~Parallel() {
  {
    const auto lock = hold(mu);
    shutdown = true;
    workReady.notifyAll();
  }
  for (std::thread& t : threads) {
    t.join();
  }
}

void Writer::Parallel::compressNext(std::unique_lock<std::mutex>& lock) {
  Slot& s = slot(nextTake++);
  s.state = SlotState::kClaimed;
  busy++;
  if (nextTake < nextSubmit) {
    workReady.notify(nextSubmit - nextTake);  // more for the others
  }
  lock.unlock();
  s.chunk = assembleChunk(s.out.get(), {s.in.get(), s.inLen}, s.withIdentifier);
  acquire(lock);
  s.state = SlotState::kDone;
  busy--;
  chunkDone.notify();
}

void Writer::Parallel::work() {
  auto lock = hold(mu);
  for (;;) {
    workReady.wait(lock, [this] { return shutdown || nextTake < nextSubmit; });
    if (shutdown) {
      return;
    }
    compressNext(lock);
  }
}

bool Writer::Parallel::beginFill() {
  if (filling) {
    return true;
  }
  if (nextSubmit - nextRetire == slots.size()) {
    retireOldest();
    if (err) {
      return false;
    }
  }
  filling = true;
  slot(nextSubmit).inLen = 0;
  return true;
}

void Writer::Parallel::append(std::span<const uint8_t> p) noexcept {
  Slot& s = slot(nextSubmit);
  std::memcpy(s.in.get() + s.inLen, p.data(), p.size());
  s.inLen += p.size();
}

void Writer::Parallel::submit() {
  filling = false;
  if (w == nullptr) {
    err = ErrNoSink;
    return;
  }
  Slot& s = slot(nextSubmit);
  s.withIdentifier = !wroteStreamHeader;
  wroteStreamHeader = true;
  {
    const auto lock = hold(mu);
    s.state = SlotState::kQueued;
    nextSubmit++;
    workReady.notify(nextSubmit - nextTake);
  }
  retireFinished();
}

void Writer::Parallel::retireOldest() {
  Slot& s = slot(nextRetire);
  {
    auto lock = hold(mu);
    if (nextTake == nextRetire) {
      // Not even claimed: the workers are not keeping up (or not running),
      // so compress it here rather than wait. Chunks further on are left to
      // them, so that the caller, who alone feeds them, is not missed.
      compressNext(lock);
    }
    chunkDone.wait(lock, [&s] { return s.state == SlotState::kDone; });
  }
  // Done: nobody else touches the slot until it is queued again.
  IoResult res = w->Write({s.out.get() + s.chunk.start, s.chunk.end - s.chunk.start});
  if (!res.err && s.chunk.stored) {
    res = w->Write({s.in.get(), s.inLen});
  }
  {
    const auto lock = hold(mu);
    s.state = SlotState::kFree;
  }
  nextRetire++;
  if (res.err) {
    err = std::move(res.err);
    abandonQueued();
  }
}

void Writer::Parallel::retireFinished() {
  while (!err && nextRetire < nextSubmit) {
    {
      const auto lock = hold(mu);
      if (slot(nextRetire).state != SlotState::kDone) {
        return;
      }
    }
    retireOldest();
  }
}

void Writer::Parallel::drain() {
  while (!err && nextRetire < nextSubmit) {
    retireOldest();
  }
}

void Writer::Parallel::abandonQueued() {
  const auto lock = hold(mu);
  nextTake = nextSubmit.load();
}

IoResult Writer::Parallel::Write(std::span<const uint8_t> p) {
  if (err) {
    return {0, err};
  }
  size_t nRet = 0;
  while (p.size() > maxBlockSize - pendingLen() && !err) {
    if (pendingLen() == 0) {
      // Nothing to join it with: all of p goes out as chunks, the last one
      // possibly short, as the buffered Writer sends it on directly.
      while (!p.empty()) {
        if (w == nullptr) {
          err = ErrNoSink;
          break;
        }
        if (!beginFill()) {
          break;
        }
        const auto u = p.first(std::min(p.size(), static_cast<size_t>(maxBlockSize)));
        append(u);
        nRet += u.size();
        p = p.subspan(u.size());
        submit();
        if (err) {
          break;
        }
      }
    } else {
      const size_t n = maxBlockSize - pendingLen();
      append(p.first(n));
      nRet += n;
      p = p.subspan(n);
      submit();
    }
  }
  if (err) {
    return {nRet, err};
  }
  if (!p.empty()) {
    if (!beginFill()) {
      return {nRet, err};
    }
    append(p);
  }
  return {nRet + p.size(), Error()};
}

Error Writer::Parallel::Flush() {
  if (err) {
    return err;
  }
  if (pendingLen() > 0) {
    submit();
  }
  drain();
  return err;
}

Error Writer::Parallel::Close() {
  (void)Flush();
  Error ret = err;
  if (!err) {
    err = ErrClosed;
  }
  return ret;
}

void Writer::Parallel::Reset(ByteSink* sink) noexcept {
  // A buffered Writer would have written every chunk queued here already:
  // write them to the old sink (its error no longer matters), and drop
  // only the bytes still gathering, as it does.
  drain();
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
  err = Error();
  wroteStreamHeader = false;
  w = sink;
}

}  // namespace quazel
