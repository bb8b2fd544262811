// CRC-32C throughput of every implementation, with the byte-at-a-time
// table loop the portable path used before slicing by 8 as the baseline:
//
//   build/bench/quazel_crc --benchmark_repetitions=9
//     --benchmark_enable_random_interleaving=true
//     --benchmark_report_aggregates_only=true
//
// Each benchmark checksums one buffer of random bytes of the given length
// (256 B, 4 KiB, the 64 KiB of a full data chunk, 1 MiB) starting 1 byte
// past an 8-byte boundary, so the portable loop's head and tail run too.
// bytes_per_second is the figure to read; implementations this build or
// CPU lacks are skipped with a message. The copy/ rows copy the buffer as
// well (see bmCopy).
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <random>
#include <span>
#include <vector>

#include "common/crc32c.h"

namespace {

using quazel::Crc32cImpl;

std::span<const uint8_t> input(size_t n) {
  static const std::vector<uint8_t> data = [] {
    std::vector<uint8_t> d((1 << 20) + 16);
    std::mt19937 rng(1);
    for (uint8_t& b : d) b = static_cast<uint8_t>(rng());
    return d;
  }();
  return std::span<const uint8_t>(data).subspan(1, n);
}

// The portable loop as it was: one lookup in crcTable per byte.
uint32_t byteLoop(uint32_t crc, std::span<const uint8_t> b) {
  uint32_t c = ~crc;
  for (const uint8_t byte : b) c = quazel::crcTable[(c ^ byte) & 0xff] ^ (c >> 8);
  return ~c;
}

void bmByteLoop(benchmark::State& state) {
  const auto b = input(static_cast<size_t>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(byteLoop(0, b));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

void bmImpl(benchmark::State& state, Crc32cImpl impl) {
  if (!quazel::crc32cAvailable(impl)) {
    state.SkipWithError("not available in this build or on this CPU");
    return;
  }
  const auto b = input(static_cast<size_t>(state.range(0)));
  // Checked once against the baseline before timing.
  if (quazel::crc32cUpdate(impl, 0, b) != byteLoop(0, b)) {
    state.SkipWithError("disagrees with the byte loop");
    return;
  }
  for (auto _ : state) benchmark::DoNotOptimize(quazel::crc32cUpdate(impl, 0, b));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

// Copying a buffer and checksumming it, as the Reader does with a stored
// chunk's data: crc32cCopy with each implementation, against memcpy and
// then the fastest plain CRC ("copy_then_crc").
void bmCopy(benchmark::State& state, Crc32cImpl impl, bool copyThenCrc) {
  if (!quazel::crc32cAvailable(impl)) {
    state.SkipWithError("not available in this build or on this CPU");
    return;
  }
  const auto b = input(static_cast<size_t>(state.range(0)));
  std::vector<uint8_t> out(b.size());
  const auto once = [&] {
    if (copyThenCrc) {
      std::memcpy(out.data(), b.data(), b.size());
      return quazel::crc32cUpdate(impl, 0, out);
    }
    return quazel::crc32cCopy(impl, 0, out.data(), b);
  };
  if (once() != byteLoop(0, b)) {
    state.SkipWithError("disagrees with the byte loop");
    return;
  }
  for (auto _ : state) {
    benchmark::DoNotOptimize(once());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

void sizes(benchmark::internal::Benchmark* b) {
  for (int64_t n : {256, 4096, 65536, 1 << 20}) b->Arg(n);
}

BENCHMARK(bmByteLoop)->Name("crc/byte_loop_baseline")->Apply(sizes);
BENCHMARK_CAPTURE(bmImpl, portable, Crc32cImpl::kTable)->Name("crc/portable")->Apply(sizes);
BENCHMARK_CAPTURE(bmImpl, sse42, Crc32cImpl::kSse42)->Name("crc/sse4.2")->Apply(sizes);
BENCHMARK_CAPTURE(bmImpl, isal, Crc32cImpl::kIsal)->Name("crc/isa-l")->Apply(sizes);
BENCHMARK_CAPTURE(bmImpl, vpclmul, Crc32cImpl::kVpclmul)->Name("crc/vpclmul")->Apply(sizes);
BENCHMARK_CAPTURE(bmCopy, then, quazel::crc32cBest(), true)
    ->Name("copy/copy_then_crc")
    ->Apply(sizes);
BENCHMARK_CAPTURE(bmCopy, portable, Crc32cImpl::kTable, false)->Name("copy/portable")->Apply(sizes);
BENCHMARK_CAPTURE(bmCopy, sse42, Crc32cImpl::kSse42, false)->Name("copy/sse4.2")->Apply(sizes);
BENCHMARK_CAPTURE(bmCopy, vpclmul, Crc32cImpl::kVpclmul, false)->Name("copy/vpclmul")->Apply(sizes);

}  // namespace

BENCHMARK_MAIN();
