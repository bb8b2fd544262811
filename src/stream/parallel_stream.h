// The parallel executors of the stream engine: a ring of
// chunk slots shared by the caller's thread and a few worker threads, the
// caller taking up work itself rather than wait for it when that is sooner.
//
// Both machines number chunks in stream order and keep chunk number s in
// slot s % slots.size(). A slot passes through its states in one direction
// only, and every change of state happens under the one mutex, so whoever
// sees a slot in a state owns its buffers for that state without further
// locking:
//
//   Writer: the caller fills a free slot with input and queues it; a worker
//   (or the caller, when it needs the chunk and nobody took it up, or while
//   every worker is busy) claims it, compresses it and marks it done; the
//   caller writes it to the sink in order and frees it.
//
//   Reader: a worker that finds the source free and room for a run claims
//   the next free slots, reads a run of chunks into them, queueing each as
//   it is read, lets the source go and decodes and verifies the chunks of
//   its run one after the other, marking each done. Anyone may take up a
//   queued chunk: an idle worker, or the caller, who decodes the chunk it
//   needs straight into its own buffer, or a later one rather than wait.
//   The caller hands the data out in order and frees the slots.
//
// Threads with nothing to do sleep on a condition after a short poll: work
// comes in runs (and, for the Writer, chunks that take long to compress),
// so a wake-up is paid for once per run, not per chunk.
//
// An error (the sink's, the source's or a chunk's) is a property of the
// chunk it belongs to, so it surfaces in stream order, exactly where the
// plain Reader and Writer would meet it.
#ifndef QUAZEL_SRC_STREAM_PARALLEL_STREAM_H_
#define QUAZEL_SRC_STREAM_PARALLEL_STREAM_H_

#include <algorithm>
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

#include "stream/stream_engine.h"

namespace quazel {

// The Writer's ring: each worker has one chunk in hand and one waiting for
// it, and the caller one it fills and one on its way to the sink, so that
// nobody waits for a slot in the steady state.
inline size_t parallelSlots(int workers) noexcept { return 2 * static_cast<size_t>(workers) + 2; }

// The Reader's workers read the chunks a run at a time (16 full chunks are
// 1 MiB of data) and decode the run they read: one hand-over of the source,
// and at most one wake-up, per run rather than per chunk.
inline constexpr size_t parallelReadRun = 16;

// A run in hand for each of up to 8 workers, one the caller hands out and
// one read ahead of it. More workers share the runs in hand: the caller,
// who copies every chunk out, is the limit long before. At most 160 slots,
// about 22 MiB.
inline size_t parallelReadSlots(int workers) noexcept {
  return parallelReadRun * (std::min(static_cast<size_t>(workers), size_t{8}) + 2);
}

// Starts `count` threads running `body`. Should starting one fail, calls
// `stop` (which makes the running ones return), joins them and rethrows.
template <typename Body, typename Stop>
void startThreads(std::vector<std::thread>& threads, int count, const Body& body,
                  const Stop& stop) {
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
  for (int k = 0; k < 200; k++) {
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
// takes tens of microseconds, as long as decoding a whole chunk, and makes
// the waker pay as well; so a waiter first polls for a short while given
// when the condition is made, and a notifier wakes a sleeper only when
// nobody polls. The state a condition depends on
// is kept in atomics, changed only under the mutex: a poller reads them
// without the lock and takes it (never sleeping on it) only once the
// condition looks true, then decides under the lock; it looks once more
// under the lock before it goes to sleep, so no change can be missed.
class Signal {
 public:
  // How long a waiter polls before it sleeps. A worker with nothing to do
  // barely polls: what wakes it is a run, worth a wake-up. A thread waiting
  // for a chunk that somebody decodes polls about as long as decoding a
  // chunk takes.
  static constexpr std::chrono::microseconds shortSpin{5};
  static constexpr std::chrono::microseconds chunkSpin{50};

  explicit Signal(std::chrono::microseconds pollFor) noexcept : pollTime(pollFor) {}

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
  const std::chrono::microseconds pollTime;

  // Polls with the lock released; returns with it held, and whether
  // `ready()` holds.
  template <typename Ready>
  bool poll(std::unique_lock<std::mutex>& lock, const Ready& ready) const {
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

}  // namespace quazel

#endif  // QUAZEL_SRC_STREAM_PARALLEL_STREAM_H_
