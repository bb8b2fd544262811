// Replaces the global operator new/delete of the unit test binary with
// counting versions on top of malloc.
#include "alloc_counter.h"

#include <atomic>
#include <cstdlib>
#include <new>

namespace {
// Constant-initialized, so allocations made during static initialization already count correctly.
std::atomic<size_t> g_calls{0};
std::atomic<size_t> g_bytes{0};
std::atomic<size_t> g_largest{0};

// Counts the requested size before calling malloc, so failed requests are included.
void* countedAlloc(size_t size) {
  g_calls.fetch_add(1, std::memory_order_relaxed);
  g_bytes.fetch_add(size, std::memory_order_relaxed);
  size_t prev = g_largest.load(std::memory_order_relaxed);
  // A failed exchange reloads prev. With size 100 and prev 40, another thread storing 200 ends the
  // loop and 200 stays.
  while (size > prev && !g_largest.compare_exchange_weak(prev, size, std::memory_order_relaxed)) {
  }
  // malloc(0) may return null, which would be mistaken for exhaustion here.
  void* p = std::malloc(size == 0 ? 1 : size);
  if (p == nullptr) {
    throw std::bad_alloc();
  }
  return p;
}
}  // namespace

namespace alloc_counter {
// Three separate loads, so allocations on other threads may fall between them.
Snapshot Now() { return {g_calls.load(), g_bytes.load(), g_largest.load()}; }
void ResetLargest() { g_largest.store(0); }
size_t Largest() { return g_largest.load(); }
}  // namespace alloc_counter

void* operator new(size_t size) { return countedAlloc(size); }
void* operator new[](size_t size) { return countedAlloc(size); }
void* operator new(size_t size, const std::nothrow_t&) noexcept {
  try {
    return countedAlloc(size);
  } catch (...) {
    return nullptr;
  }
}
void* operator new[](size_t size, const std::nothrow_t&) noexcept {
  try {
    return countedAlloc(size);
  } catch (...) {
    return nullptr;
  }
}
// Frees leave the counters alone: they track allocations made, not memory in use.
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }
void operator delete[](void* p, size_t) noexcept { std::free(p); }
