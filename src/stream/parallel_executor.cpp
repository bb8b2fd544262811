// What the parallel executors share: how many workers a concurrency means.
#include <algorithm>
#include <thread>

#include "stream/parallel_stream.h"

namespace quazel {

int parallelWorkers(int concurrency) noexcept {
  // More than 64 would only add memory: a single stream is handed out (or
  // written) on one thread, which becomes the limit long before.
  constexpr int maxWorkers = 64;
  if (concurrency <= 0) {
    concurrency = static_cast<int>(std::min(std::thread::hardware_concurrency(), 1024U));
  }
  return std::clamp(concurrency, 1, maxWorkers);
}

}  // namespace quazel
