// Random access through the chunk index, on a stream of 1 GiB of data (the
// benchmark corpus, repeated) kept in a file in the page cache:
//
//   build/bench/quazel_index [--benchmark_filter=...] [google benchmark flags]
//
// QUAZEL_INDEX_BENCH_MIB sets the data's size in MiB (default 1024), and
// QUAZEL_INDEX_BENCH_FILE where the stream is kept (default
// /tmp/quazel_index_bench_<MiB>.qz; made once, reused while it has the
// right size).
//
//   build/skip          BuildIndex over pread, bodies skipped
//   build/load-saved    LoadIndex of the saved index, checked against the file
//   build/read-through  BuildIndex over read(), every body read
//   build/full-decode   a Reader decoding the whole stream (the baseline)
//       all three count the data's bytes, so GB/s compare directly
//   read4k/threads:T    random 4 KiB ReadAt calls on one RandomAccessReader
//                       from T threads; items/s is reads a second, the time
//                       per iteration the latency of one read
//   decode-to-offset    a Reader decoding from the start up to the end of a
//                       random 4 KiB range (what a read costs without an index)
//   split/threads:N     the stream cut by SplitIndex into N ranges, each
//                       decoded on its own thread by a plain Reader from
//                       pread (identifier chunk in front)
//   parallel-reader/threads:N  NewParallelReader(N) over the file (read())
//   parallel-reader-mapped/threads:N  the same over the file mapped
//       all three count the data's bytes and discard it into a 64 KiB buffer
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "bench_corpus.h"
#include "quazel/index.h"
#include "quazel/quazel.h"

namespace {

using Buffer = std::vector<uint8_t>;

[[noreturn]] void die(const std::string& why) {
  std::fprintf(stderr, "quazel_index: %s\n", why.c_str());
  std::exit(1);
}

uint64_t dataLen() {
  const char* mib = std::getenv("QUAZEL_INDEX_BENCH_MIB");
  return (mib != nullptr ? std::strtoull(mib, nullptr, 10) : 1024) << 20;
}

std::string streamPath() {
  const char* p = std::getenv("QUAZEL_INDEX_BENCH_FILE");
  return p != nullptr ? p : "/tmp/quazel_index_bench_" + std::to_string(dataLen() >> 20) + ".qz";
}

Buffer corpus() {
  Buffer all;
  for (const std::filesystem::path& path : bench_corpus::corpusFiles()) {
    std::ifstream in(path, std::ios::binary);
    if (!in) die("cannot read " + path.string());
    all.insert(all.end(), std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  return all;
}

// The data byte at `pos`: the corpus repeated.
struct Data {
  Buffer corpus = ::corpus();
  uint64_t len = dataLen();
  [[nodiscard]] bool matches(uint64_t pos, std::span<const uint8_t> got) const {
    for (size_t i = 0; i < got.size(); ++i) {
      if (got[i] != corpus[(pos + i) % corpus.size()]) return false;
    }
    return true;
  }
};

const Data& data() {
  static const Data d;
  return d;
}

// Writes the stream of the data to the file, unless it is there already.
void makeStream() {
  struct stat st {};
  const std::string path = streamPath();
  const std::string sizePath = path + ".len";
  std::ifstream recorded(sizePath);
  uint64_t wantSize = 0;
  if (recorded >> wantSize && ::stat(path.c_str(), &st) == 0 &&
      static_cast<uint64_t>(st.st_size) == wantSize) {
    return;
  }
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd < 0) die("cannot create " + path);
  quazel::FdSink sink(fd);
  quazel::Writer w = quazel::Writer(&sink, quazel::WriterOptions{.concurrency = 0});
  const Data& d = data();
  Buffer piece(size_t{64} << 20);
  for (uint64_t at = 0; at < d.len; at += piece.size()) {
    const auto n = static_cast<size_t>(std::min<uint64_t>(piece.size(), d.len - at));
    for (size_t i = 0; i < n; ++i) piece[i] = d.corpus[(at + i) % d.corpus.size()];
    if (w.Write(std::span(piece).first(n)).err) die("write failed");
  }
  if (w.Close()) die("write failed");
  if (::fstat(fd, &st) != 0) die("fstat failed");
  ::close(fd);
  std::ofstream(sizePath) << st.st_size;
}

// The stream file, open for the whole run, read once so that it is in the
// page cache, and its index.
struct Stream {
  int fd;
  quazel::FdPositionalSource source;
  quazel::ChunkIndex index;
  explicit Stream(int f) : fd(f), source(f) {
    Buffer buf(size_t{1} << 20);
    while (::read(fd, buf.data(), buf.size()) > 0) {
    }
    quazel::IndexResult r = quazel::BuildIndex(source);
    if (r.err) die("index: " + std::string(r.err.message()));
    if (r.index.uncompressedSize() != data().len) die("the stream has the wrong length");
    index = std::move(r.index);
  }
};

const Stream& stream() {
  static const Stream s = [] {
    makeStream();
    const int fd = ::open(streamPath().c_str(), O_RDONLY);
    if (fd < 0) die("cannot open " + streamPath());
    return Stream(fd);
  }();
  return s;
}

void setDataBytes(benchmark::State& state) {
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(data().len));
}

// Reads `r` to its end into a 64 KiB buffer; returns the bytes read, or -1
// unless it ended cleanly.
int64_t drain(quazel::ByteSource& r) {
  static thread_local Buffer buf(65536);
  int64_t total = 0;
  for (;;) {
    const quazel::IoResult res = r.Read(buf);
    total += static_cast<int64_t>(res.n);
    if (res.err) return res.err == quazel::EndOfStream ? total : -1;
  }
}

void buildSkip(benchmark::State& state) {
  for (auto _ : state) {
    quazel::IndexResult r = quazel::BuildIndex(stream().source);
    if (r.err || r.index != stream().index) state.SkipWithError("index differs");
  }
  setDataBytes(state);
}

void loadSaved(benchmark::State& state) {
  const Buffer saved = quazel::SaveIndex(stream().index);
  for (auto _ : state) {
    quazel::IndexResult r = quazel::LoadIndex(saved, stream().source);
    if (r.err || r.index != stream().index) state.SkipWithError("index differs");
  }
  state.counters["saved_bytes"] = static_cast<double>(saved.size());
  setDataBytes(state);
}

void buildReadThrough(benchmark::State& state) {
  for (auto _ : state) {
    ::lseek(stream().fd, 0, SEEK_SET);
    quazel::FdSource src(stream().fd);
    quazel::IndexResult r = quazel::BuildIndex(src);
    if (r.err || r.index != stream().index) state.SkipWithError("index differs");
  }
  setDataBytes(state);
}

void fullDecode(benchmark::State& state) {
  for (auto _ : state) {
    ::lseek(stream().fd, 0, SEEK_SET);
    quazel::FdSource src(stream().fd);
    quazel::Reader r(&src);
    if (drain(r) != static_cast<int64_t>(data().len)) state.SkipWithError("decode failed");
  }
  setDataBytes(state);
}

constexpr size_t kReadLen = 4096;

const quazel::RandomAccessReader& randomReader() {
  static const quazel::RandomAccessReader r(stream().source, stream().index, 64);
  return r;
}

void read4k(benchmark::State& state) {
  const quazel::RandomAccessReader& reader = randomReader();
  std::mt19937_64 rng(static_cast<uint64_t>(state.thread_index()) + 1);
  Buffer buf(kReadLen);
  const uint64_t last = data().len - kReadLen;
  uint64_t checked = 0;
  for (auto _ : state) {
    const uint64_t at = rng() % last;
    if (reader.ReadAt(at, buf).err) state.SkipWithError("read failed");
    // Every 64th read is checked, off the clock's main cost.
    if ((++checked & 63) == 0 && !data().matches(at, buf)) state.SkipWithError("wrong data");
  }
  state.SetItemsProcessed(state.iterations());
}

void decodeToOffset(benchmark::State& state) {
  std::mt19937_64 rng(1);
  Buffer buf(65536);
  int64_t decoded = 0;
  for (auto _ : state) {
    const uint64_t end = rng() % (data().len - kReadLen) + kReadLen;
    ::lseek(stream().fd, 0, SEEK_SET);
    quazel::FdSource src(stream().fd);
    quazel::Reader r(&src);
    for (uint64_t at = 0; at < end;) {
      const quazel::IoResult res = r.Read(buf);
      if (res.err) {
        state.SkipWithError("decode failed");
        break;
      }
      at += res.n;
    }
    decoded += static_cast<int64_t>(end);
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(decoded);
}

// The identifier chunk, then `range` of the stream read with pread: what
// a worker given a range reads.
class RangeSource final : public quazel::ByteSource {
 public:
  RangeSource(const quazel::PositionalSource& src, const quazel::StreamRange& range)
      : src_(src),
        at_(range.compressedOffset),
        end_(range.compressedOffset + range.compressedLen) {}
  quazel::IoResult Read(std::span<uint8_t> p) override {
    if (head_ < quazel::StreamIdentifierChunk.size()) {
      const size_t n = std::min(p.size(), quazel::StreamIdentifierChunk.size() - head_);
      std::copy_n(quazel::StreamIdentifierChunk.begin() + static_cast<ptrdiff_t>(head_), n,
                  p.begin());
      head_ += n;
      return {n, quazel::Error()};
    }
    if (at_ == end_) return {0, quazel::EndOfStream};
    const auto n = static_cast<size_t>(std::min<uint64_t>(p.size(), end_ - at_));
    const quazel::IoResult r = src_.ReadAt(at_, p.first(n));
    at_ += r.n;
    return {r.n, r.err == quazel::EndOfStream ? quazel::Error() : r.err};
  }

 private:
  const quazel::PositionalSource& src_;
  size_t head_ = 0;
  uint64_t at_;
  uint64_t end_;
};

void split(benchmark::State& state) {
  const auto n = static_cast<size_t>(state.range(0));
  for (auto _ : state) {
    const std::vector<quazel::StreamRange> ranges = quazel::SplitIndex(stream().index, n);
    std::atomic<bool> ok = true;
    std::vector<std::thread> workers;
    for (const quazel::StreamRange& range : ranges) {
      workers.emplace_back([&ok, range] {
        RangeSource src(stream().source, range);
        quazel::Reader r(&src);
        if (drain(r) != static_cast<int64_t>(range.uncompressedLen)) ok = false;
      });
    }
    for (std::thread& t : workers) t.join();
    if (!ok) state.SkipWithError("a range failed");
  }
  setDataBytes(state);
}

void parallelReader(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  for (auto _ : state) {
    ::lseek(stream().fd, 0, SEEK_SET);
    quazel::FdSource src(stream().fd);
    quazel::Reader r = quazel::Reader(&src, quazel::ReaderOptions{.concurrency = n});
    if (drain(r) != static_cast<int64_t>(data().len)) state.SkipWithError("decode failed");
  }
  setDataBytes(state);
}

// The same from the file mapped into memory, so that the Reader's source
// costs no system calls.
void parallelReaderMapped(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  const auto len = static_cast<size_t>(stream().index.compressedSize());
  void* map = ::mmap(nullptr, len, PROT_READ, MAP_SHARED, stream().fd, 0);
  if (map == MAP_FAILED) {
    state.SkipWithError("mmap failed");
    return;
  }
  const std::span<const uint8_t> bytes(static_cast<const uint8_t*>(map), len);
  for (auto _ : state) {
    quazel::SpanSource src(bytes);
    quazel::Reader r = quazel::Reader(&src, quazel::ReaderOptions{.concurrency = n});
    if (drain(r) != static_cast<int64_t>(data().len)) state.SkipWithError("decode failed");
  }
  ::munmap(map, len);
  setDataBytes(state);
}

}  // namespace

int main(int argc, char** argv) {
  const auto cores = static_cast<int>(std::max(1U, std::thread::hardware_concurrency()));
  const int n = std::min(cores, 8);
  benchmark::RegisterBenchmark("build/skip", buildSkip)
      ->Unit(benchmark::kMillisecond)
      ->UseRealTime();
  benchmark::RegisterBenchmark("build/load-saved", loadSaved)
      ->Unit(benchmark::kMillisecond)
      ->UseRealTime();
  benchmark::RegisterBenchmark("build/read-through", buildReadThrough)
      ->Unit(benchmark::kMillisecond)
      ->UseRealTime();
  benchmark::RegisterBenchmark("build/full-decode", fullDecode)
      ->Unit(benchmark::kMillisecond)
      ->UseRealTime();
  benchmark::RegisterBenchmark("read4k", read4k)
      ->Threads(1)
      ->Threads(n)
      ->Unit(benchmark::kMicrosecond)
      ->UseRealTime();
  benchmark::RegisterBenchmark("decode-to-offset", decodeToOffset)
      ->Unit(benchmark::kMillisecond)
      ->UseRealTime()
      ->Iterations(8);
  benchmark::RegisterBenchmark("split", split)
      ->ArgName("threads")
      ->Arg(n)
      ->Unit(benchmark::kMillisecond)
      ->UseRealTime();
  benchmark::RegisterBenchmark("parallel-reader", parallelReader)
      ->ArgName("threads")
      ->Arg(n)
      ->Unit(benchmark::kMillisecond)
      ->UseRealTime();
  benchmark::RegisterBenchmark("parallel-reader-mapped", parallelReaderMapped)
      ->ArgName("threads")
      ->Arg(n)
      ->Unit(benchmark::kMillisecond)
      ->UseRealTime();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  stream();
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
