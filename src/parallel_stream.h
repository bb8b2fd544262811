// The machinery behind NewParallelReader and NewParallelWriter: a ring of
// chunk slots shared by the caller's thread and a few worker threads, the
// caller taking up the chunk it waits for when no worker has yet.
//
// Both machines number chunks in stream order and keep chunk number s in
// slot s % slots.size(). A slot passes through its states in one direction
// only, and every change of state happens under the one mutex, so whoever
// sees a slot in a state owns its buffers for that state without further
// locking:
//
//   Writer: the caller fills a free slot with input and queues it; a worker
//   (or the caller, when it needs the chunk and nobody took it up) claims
//   it, compresses it and marks it done; the caller writes it to the sink
//   in order and frees it.
//
//   Reader: whoever holds the source (a worker, or the caller when the
//   chunk it needs next is not read yet) claims the next free slot, reads
//   the next chunk into it, lets the source go, then decodes and verifies
//   the chunk and marks it done; the caller hands its data out in order
//   and frees it.
//
// An error (the sink's, the source's or a chunk's) is a property of the
// chunk it belongs to, so it surfaces in stream order, exactly where the
// plain Reader and Writer would meet it.
#ifndef QUAZEL_SRC_PARALLEL_STREAM_H_
#define QUAZEL_SRC_PARALLEL_STREAM_H_

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <thread>
#include <vector>

#include "quazel/stream.h"
#include "chunk_reader.h"
#include "stream_internal.h"

namespace quazel {

// The number of worker threads for a requested concurrency: 0 or less
// means one per hardware thread. More than 64 would only add memory: a
// single stream is handed out (or written) on one thread, which becomes the
// limit long before.
int parallelWorkers(int concurrency) noexcept;

// Each worker has one chunk in hand and one waiting for it, and the caller
// one it fills (or hands out) and one on its way to or from the sink (or
// source), so that nobody waits for a slot in the steady state.
inline size_t parallelSlots(int workers) noexcept { return 2 * static_cast<size_t>(workers) + 2; }

// Starts `count` threads running `body`. Should starting one fail, calls
// `stop` (which makes the running ones return), joins them and rethrows.
template <typename Body, typename Stop>
void startThreads(std::vector<std::thread>& threads, int count, const Body& body, const Stop& stop) {
  threads.reserve(static_cast<size_t>(count));
  try {
    for (int k = 0; k < count; k++) {
      threads.emplace_back(body);
    }
  } catch (...) {
    stop();
    for (std::thread& t : threads) {
      t.join();
    }
    throw;
  }
}

inline void cpuRelax() noexcept {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#else
  std::this_thread::yield();
#endif
}

// Takes the mutex of `lock`, trying for a short while before blocking: the
// sections it guards are a few instructions long, and a thread that sleeps
// on the mutex costs its owner a system call to wake it.
inline void acquire(std::unique_lock<std::mutex>& lock) {
  for (int k = 0; k < 2000; k++) {
    if (lock.try_lock()) {
      return;
    }
    cpuRelax();
  }
  lock.lock();
}

// The mutex `mu`, taken as acquire() does.
[[nodiscard]] inline std::unique_lock<std::mutex> hold(std::mutex& mu) {
  std::unique_lock lock(mu, std::defer_lock);
  acquire(lock);
  return lock;
}

// A condition that threads sharing one mutex wait for, as with a
// condition variable, but cheaper to hand over. Waking a thread that sleeps
// takes tens of microseconds, as long as compressing or decoding a whole
// chunk, and makes the waker pay as well; so a waiter first polls for a
// short while (chunks usually follow each other closely), and a notifier
// wakes a sleeper only when nobody polls. The state a condition depends on
// is kept in atomics, changed only under the mutex: a poller reads them
// without the lock and takes it (never sleeping on it) only once the
// condition looks true, then decides under the lock; it looks once more
// under the lock before it goes to sleep, so no change can be missed.
class Signal {
 public:
  // Waits, with `lock` held on entry and return, until `ready()` holds.
  // `ready` reads only atomics, since it is also polled without the lock.
  template <typename Ready>
  void wait(std::unique_lock<std::mutex>& lock, const Ready& ready) {
    if (ready()) {
      return;
    }
    polling_++;
    const bool done = poll(lock, ready);
    polling_--;
    if (done) {
      return;
    }
    sleeping_++;
    cv_.wait(lock, ready);
    sleeping_--;
  }

  // With the lock held, after a change that gives `units` waiters a
  // reason to go on: wakes one sleeper if there are more of them than
  // pollers to see them. A waiter that leaves with work left calls it
  // again, so a burst of work wakes the sleepers one after the other, each
  // paying for the next, instead of all at the notifier's expense.
  void notify(uint64_t units = 1) {
    if (units > polling_ && sleeping_ > 0) {
      cv_.notify_one();
    }
  }

  void notifyAll() { cv_.notify_all(); }

 private:
  // A few wake-ups long: enough to catch the next chunk of a busy stream,
  // short enough not to matter when the stream stalls.
  static constexpr std::chrono::microseconds pollTime{200};

  // Polls with the lock released; returns with it held, and whether
  // `ready()` holds.
  template <typename Ready>
  static bool poll(std::unique_lock<std::mutex>& lock, const Ready& ready) {
    const auto deadline = std::chrono::steady_clock::now() + pollTime;
    lock.unlock();
    for (unsigned k = 1;; k++) {
      cpuRelax();
      if (ready() && lock.try_lock()) {
        if (ready()) {
          return true;
        }
        lock.unlock();
      }
      if (k % 64 == 0 && std::chrono::steady_clock::now() > deadline) {
        break;
      }
    }
    acquire(lock);
    return ready();
  }

  std::condition_variable cv_;
  size_t polling_ = 0;   // guarded by the mutex
  size_t sleeping_ = 0;  // guarded by the mutex
};

enum class SlotState : uint8_t { kFree, kQueued, kClaimed, kDone };

struct Writer::Parallel {
  Parallel(ByteSink* sink, int workers);
  ~Parallel();
  Parallel(const Parallel&) = delete;
  Parallel& operator=(const Parallel&) = delete;

  IoResult Write(std::span<const uint8_t> p);
  Error Flush();
  Error Close();
  void Reset(ByteSink* sink) noexcept;

 private:
  struct Slot {
    std::unique_ptr<uint8_t[]> in;   // maxBlockSize bytes: the chunk's data
    size_t inLen = 0;
    std::unique_ptr<uint8_t[]> out;  // outputBufferLen bytes: the chunk
    bool withIdentifier = false;
    AssembledChunk chunk{};
    std::atomic<SlotState> state{SlotState::kFree};
  };

  Slot& slot(uint64_t seq) noexcept { return slots[seq % slots.size()]; }
  // Bytes gathered in the slot being filled, the parallel input buffer.
  size_t pendingLen() noexcept { return filling ? slot(nextSubmit).inLen : 0; }
  // Makes the slot of the next chunk the one being filled, writing out the
  // oldest chunk first when every slot is taken. False if that failed.
  bool beginFill();
  void append(std::span<const uint8_t> p) noexcept;
  // Queues the slot being filled for compression.
  void submit();
  // Writes the oldest pending chunk to the sink once it is compressed,
  // compressing queued chunks meanwhile rather than wait.
  void retireOldest();
  // Writes out the pending chunks that are already compressed, in order.
  void retireFinished();
  // Writes out every pending chunk, stopping at a sink error.
  void drain();
  // After a sink error: chunks nobody has claimed yet are dropped.
  void abandonQueued();
  // With `lock` held: claims the next queued chunk and compresses it, the
  // lock released meanwhile.
  void compressNext(std::unique_lock<std::mutex>& lock);
  void work();

  // The caller's side.
  ByteSink* w;
  Error err;
  bool wroteStreamHeader = false;
  bool filling = false;     // slot(nextSubmit) is being filled
  uint64_t nextRetire = 0;  // the oldest chunk not yet written to the sink

  std::mutex mu;
  Signal workReady;  // workers wait for queued chunks
  Signal chunkDone;  // the caller waits for done chunks
  // Changed under mu only, read anywhere (see Signal). Chunks
  // [nextRetire, nextSubmit) are queued, claimed or done.
  std::atomic<uint64_t> nextSubmit{0};
  std::atomic<uint64_t> nextTake{0};  // the next chunk to claim
  std::atomic<int> busy{0};           // threads compressing a chunk
  std::atomic<bool> shutdown{false};
  std::vector<Slot> slots;
  std::vector<std::thread> threads;
};

struct Reader::Parallel {
  Parallel(ByteSource* source, int workers);
  ~Parallel();
  Parallel(const Parallel&) = delete;
  Parallel& operator=(const Parallel&) = delete;

  IoResult Read(std::span<uint8_t> p);
  void Reset(ByteSource* source) noexcept;

 private:
  struct Slot {
    std::unique_ptr<uint8_t[]> body;     // maxChunkLen bytes: a compressed body
    std::unique_ptr<uint8_t[]> decoded;  // maxBlockSize bytes: the chunk's data
    DataChunk chunk;
    Error err;  // why the stream ends at this chunk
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
  // Waits for the next chunk in order, reading it if nobody else does, and
  // makes it current; false (with err set) when the stream ends there.
  bool nextChunk();
  void releaseCurrent();
  // Makes every thread return and a source read in progress stop early.
  void stopAll();
  void work();

  // Reads the next data chunk into `s`, passing over identifier and
  // skippable chunks; false (with s.err set) when the stream ends here.
  bool readChunk(Slot& s);
  static Error verify(Slot& s);

  // The caller's side.
  Error err;
  Slot* current = nullptr;  // the chunk whose data is being handed out
  size_t i = 0;             // read position in current's data
  size_t j = 0;             // end of current's data
  uint64_t nextHand = 0;    // the chunk the caller takes next
  bool started = false;     // reading ahead has begun for this stream

  // The source's side: used by whoever holds the source (reading), and by
  // Reset while nobody does.
  ByteSource* r;
  bool readHeader = false;
  std::unique_ptr<uint8_t[]> scratch;  // maxChunkLen bytes: headers, skipped bodies
  std::atomic<bool> stopping{false};   // Reset or the destructor waits: abandon the chunk being read

  std::mutex mu;
  Signal sourceFree;  // workers wait for a chance to read the next chunk
  Signal chunkDone;   // the caller waits for done chunks, Reset for idleness
  // Changed under mu only, read anywhere (see Signal).
  std::atomic<uint64_t> nextFill{0};  // the chunk read next
  std::atomic<int> busy{0};           // threads reading or decoding a chunk
  std::atomic<bool> reading{false};   // a thread holds the source
  std::atomic<bool> running{false};   // reading may go on; false once the stream ended
  std::atomic<bool> shutdown{false};
  std::vector<Slot> slots;
  std::vector<std::thread> threads;
};

}  // namespace quazel

#endif  // QUAZEL_SRC_PARALLEL_STREAM_H_
