// Throughput of the parallel stream Writer and Reader on 64 MiB made of the
// benchmark corpus, for 1, 2, 4 and 8 threads and one per hardware thread:
//
//   build/bench/quazel_parallel [--benchmark_format=json] [--benchmark_filter=reader]
//
// writer/threads:N writes the 64 MiB with one Write to a sink that only
// counts, then closes; reader/threads:N reads the stream that makes back
// into a 64 KiB buffer. Both count the uncompressed bytes and are timed on
// the wall clock, since the work is done on the worker threads. After the
// runs, a table gives MB/s (10^6 bytes a second) and the speed-up over one
// thread. reader_pipe/threads:N reads the stream from a pipe (1 MiB of pipe
// buffer) that a thread of its own fills, as `quazel -d` reads standard
// input. Each also gives the CPU time of the whole process per run
// (counter cpu, in seconds, the feeding thread included for
// reader_pipe) and the table its ratio to one thread's. ranges/threads:N decodes the stream whole
// by ranges (DecodeByRanges) from memory into one buffer. empty_chunks/threads:N reads a stream of
// 10 million stored chunks that carry nothing (80 MB), counted in stream bytes.
//
// The corpus is looked up as bench_corpus.h describes.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "bench_corpus.h"
#include "quazel/quazel.h"

namespace {

using Buffer = std::vector<uint8_t>;

constexpr size_t inputLen = size_t{64} << 20;

// The corpus files one after the other, repeated up to inputLen bytes.
// Every chunk is compressed on its own, so repeating the mix does not make
// it compress better.
Buffer mixedInput() {
  Buffer all;
  for (const std::filesystem::path& path : bench_corpus::corpusFiles()) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
      std::fprintf(stderr, "quazel_parallel: cannot read %s\n", path.c_str());
      std::exit(1);
    }
    all.insert(all.end(), std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  Buffer out(inputLen);
  for (size_t pos = 0; pos < out.size(); pos += all.size()) {
    std::copy_n(all.begin(), std::min(all.size(), out.size() - pos),
                out.begin() + static_cast<ptrdiff_t>(pos));
  }
  return out;
}

const Buffer& input() {
  static const Buffer data = mixedInput();
  return data;
}

const Buffer& stream() {
  static const Buffer encoded = [] {
    quazel::MemoryBuffer out;
    quazel::Writer w = quazel::Writer(&out, quazel::WriterOptions{.concurrency = 0});
    if (w.Write(input()).err || w.Close()) std::exit(1);
    return Buffer(out.bytes().begin(), out.bytes().end());
  }();
  return encoded;
}

// The CPU time of the whole process so far, every thread's, in seconds.
double processCpu() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  const auto seconds = [](const timeval& t) {
    return static_cast<double>(t.tv_sec) + 1e-6 * static_cast<double>(t.tv_usec);
  };
  return seconds(u.ru_utime) + seconds(u.ru_stime);
}

// Sets the counter cpu to the CPU time per iteration since `start`.
void reportCpu(benchmark::State& state, double start) {
  state.counters["cpu"] = (processCpu() - start) / static_cast<double>(state.iterations());
}

class CountingSink final : public quazel::ByteSink {
 public:
  quazel::IoResult Write(std::span<const uint8_t> p) override {
    bytes += p.size();
    return {p.size(), quazel::Error()};
  }
  size_t bytes = 0;
};

void writer(benchmark::State& state) {
  const int threads = static_cast<int>(state.range(0));
  CountingSink sink;
  quazel::Writer w = quazel::Writer(&sink, quazel::WriterOptions{.concurrency = threads});
  const double cpuStart = processCpu();
  for (auto _ : state) {
    w.Reset(&sink);
    if (w.Write(input()).err || w.Close()) {
      state.SkipWithError("write failed");
      return;
    }
  }
  if (sink.bytes / static_cast<size_t>(state.iterations()) != stream().size()) {
    state.SkipWithError("the stream differs in size from the reference");
  }
  reportCpu(state, cpuStart);
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(inputLen));
  state.counters["ratio"] = static_cast<double>(stream().size()) / static_cast<double>(inputLen);
}

// Reads the whole stream through `r`; returns the number of bytes and
// whether it ended cleanly.
bool readAll(quazel::Reader& r, std::span<uint8_t> buf, size_t& total, Buffer* keep) {
  total = 0;
  for (;;) {
    const quazel::IoResult res = r.Read(buf);
    total += res.n;
    if (keep != nullptr)
      keep->insert(keep->end(), buf.begin(), buf.begin() + static_cast<ptrdiff_t>(res.n));
    if (res.err) return res.err == quazel::EndOfStream;
  }
}

void reader(benchmark::State& state) {
  const int threads = static_cast<int>(state.range(0));
  Buffer buf(65536);
  quazel::SpanSource source(stream());
  quazel::Reader r = quazel::Reader(&source, quazel::ReaderOptions{.concurrency = threads});
  {
    Buffer decoded;
    size_t total;
    if (!readAll(r, buf, total, &decoded) || decoded != input()) {
      state.SkipWithError("the stream does not decode to the input");
      return;
    }
  }
  const double cpuStart = processCpu();
  for (auto _ : state) {
    source = quazel::SpanSource(stream());
    r.Reset(&source);
    size_t total;
    if (!readAll(r, buf, total, nullptr) || total != inputLen) {
      state.SkipWithError("read failed");
      return;
    }
  }
  reportCpu(state, cpuStart);
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(inputLen));
}

// The stream read from a pipe that a thread fills a MiB at a time.
void readerPipe(benchmark::State& state) {
  const int threads = static_cast<int>(state.range(0));
  Buffer buf(65536);
  quazel::Reader r = quazel::Reader(nullptr, quazel::ReaderOptions{.concurrency = threads});
  const double cpuStart = processCpu();
  for (auto _ : state) {
    int fds[2];
    if (pipe(fds) != 0) {
      state.SkipWithError("no pipe");
      return;
    }
    fcntl(fds[1], F_SETPIPE_SZ, 1 << 20);
    std::thread feeder([fd = fds[1]] {
      const Buffer& s = stream();
      for (size_t pos = 0; pos < s.size();) {
        const ssize_t n = write(fd, s.data() + pos, std::min<size_t>(s.size() - pos, 1 << 20));
        if (n <= 0) break;
        pos += static_cast<size_t>(n);
      }
      close(fd);
    });
    quazel::FdSource source(fds[0]);
    r.Reset(&source);
    size_t total;
    const bool ok = readAll(r, buf, total, nullptr) && total == inputLen;
    r.Reset(nullptr);
    close(fds[0]);
    feeder.join();
    if (!ok) {
      state.SkipWithError("read failed");
      return;
    }
  }
  reportCpu(state, cpuStart);
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(inputLen));
}

// The whole stream decoded by ranges (DecodeByRanges) from memory into one
// buffer: each thread decodes runs of chunks straight into their place.
// The index is built once, outside the timing.
void ranges(benchmark::State& state) {
  const int threads = static_cast<int>(state.range(0));
  quazel::MemoryPositionalSource src(stream());
  const quazel::IndexResult built = quazel::BuildIndex(src);
  if (built.err) {
    state.SkipWithError("the stream does not index");
    return;
  }
  Buffer out(inputLen);
  for (auto _ : state) {
    const quazel::RangeDecodeResult r =
        quazel::DecodeByRanges(std::span<const uint8_t>(stream()), built.index, out, threads);
    if (r.err) {
      state.SkipWithError("decode failed");
      return;
    }
  }
  if (out != input()) state.SkipWithError("the stream does not decode to the input");
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(inputLen));
}

// A stream of 10 million stored chunks that carry nothing (80 MB): what a
// chunk costs apart from its data. Counted in stream bytes.
constexpr size_t emptyChunks = 10'000'000;

const Buffer& emptyChunkStream() {
  static const Buffer encoded = [] {
    const Buffer identifier = {0xff, 0x06, 0x00, 0x00, 'q', 'U', 'a', 'Z', 'e', 'L'};
    // A stored chunk of no data: its checksum is that of nothing.
    const uint8_t empty[] = {0x01, 0x04, 0x00, 0x00, 0xd8, 0xea, 0x82, 0xa2};
    Buffer out(identifier);
    out.reserve(identifier.size() + emptyChunks * sizeof empty);
    for (size_t k = 0; k < emptyChunks; k++)
      out.insert(out.end(), std::begin(empty), std::end(empty));
    return out;
  }();
  return encoded;
}

void emptyChunksReader(benchmark::State& state) {
  const int threads = static_cast<int>(state.range(0));
  Buffer buf(65536);
  quazel::SpanSource source(emptyChunkStream());
  quazel::Reader r = quazel::Reader(&source, quazel::ReaderOptions{.concurrency = threads});
  for (auto _ : state) {
    source = quazel::SpanSource(emptyChunkStream());
    r.Reset(&source);
    size_t total;
    if (!readAll(r, buf, total, nullptr) || total != 0) {
      state.SkipWithError("read failed");
      return;
    }
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(emptyChunkStream().size()));
}

// The console report, and a table of MB/s and speed-up at the end.
class SummaryReporter final : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
      if (run.error_occurred || run.run_type != Run::RT_Iteration) continue;
      const std::string name = run.benchmark_name();
      const size_t slash = name.find('/');
      const size_t colon = name.rfind(':');
      if (slash == std::string::npos || colon == std::string::npos) continue;
      const int threads = std::stoi(name.substr(colon + 1));
      const auto rate = run.counters.find("bytes_per_second");
      if (rate == run.counters.end()) continue;
      mbPerSecond_[name.substr(0, slash)][threads] = rate->second.value / 1e6;
      if (const auto cpu = run.counters.find("cpu"); cpu != run.counters.end()) {
        cpuSeconds_[name.substr(0, slash)][threads] = cpu->second.value;
      }
    }
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    std::printf("\n%-12s %7s %10s %8s %9s\n", "", "threads", "MB/s", "speed-up", "CPU time");
    for (const auto& [what, byThreads] : mbPerSecond_) {
      const auto one = byThreads.find(1);
      const std::map<int, double>& cpu = cpuSeconds_[what];
      for (const auto& [threads, mbs] : byThreads) {
        std::printf("%-12s %7d %10.0f", what.c_str(), threads, mbs);
        if (one != byThreads.end()) std::printf(" %7.2fx", mbs / one->second);
        if (cpu.contains(1) && cpu.contains(threads))
          std::printf(" %8.2fx", cpu.at(threads) / cpu.at(1));
        std::printf("\n");
      }
    }
  }

 private:
  std::map<std::string, std::map<int, double>> mbPerSecond_;
  std::map<std::string, std::map<int, double>> cpuSeconds_;
};

}  // namespace

int main(int argc, char** argv) {
  std::vector<int64_t> counts = {1, 2, 4, 8};
  const auto cores = static_cast<int64_t>(std::max(1U, std::thread::hardware_concurrency()));
  if (std::find(counts.begin(), counts.end(), cores) == counts.end()) counts.push_back(cores);
  std::sort(counts.begin(), counts.end());

  for (const auto& [name, fn] :
       {std::pair{"writer", &writer}, std::pair{"reader", &reader},
        std::pair{"reader_pipe", &readerPipe}, std::pair{"ranges", &ranges}}) {
    benchmark::RegisterBenchmark(name, fn)
        ->ArgName("threads")
        ->ArgsProduct({counts})
        ->UseRealTime()
        ->Unit(benchmark::kMillisecond);
  }
  benchmark::RegisterBenchmark("empty_chunks", &emptyChunksReader)
      ->ArgName("threads")
      ->ArgsProduct({{1, 8}})
      ->UseRealTime()
      ->Unit(benchmark::kMillisecond);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  input();
  stream();
  SummaryReporter reporter;
  const bool console = std::none_of(argv + 1, argv + argc, [](const char* a) {
    return std::string_view(a).starts_with("--benchmark_format=");
  });
  if (console) {
    benchmark::RunSpecifiedBenchmarks(&reporter);
  } else {
    benchmark::RunSpecifiedBenchmarks();
  }
  benchmark::Shutdown();
  return 0;
}
