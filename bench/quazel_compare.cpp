// Compression and decompression throughput of quazel and its peers on the
// benchmark corpus, in one run:
//
//   build/bench/quazel_compare [--benchmark_format=json] [--benchmark_filter=lz4/]
//
// Codecs: quazel (level 1, the plain Encode), quazel_stream, quazel-2 to
// quazel-9 (the block format at each level), quazel-bound (see
// QuazelBound), lz4, lz4hc3, lz4hc6, lz4hc9
// and lz4hc12 (the peers of the levels), zstd1, zstd3, zstd19, lzo1x and
// memcpy.
//
// On a busy machine, add --benchmark_repetitions=3 (medians) and
// --benchmark_enable_random_interleaving=true.
//
// Every benchmark is named CODEC/compress/FILE or CODEC/decompress/FILE, and
// CODEC/compress-all/corpus and CODEC/decompress-all/corpus compress and
// decompress every file in turn: the whole-corpus ratio and speed, which
// the level table is made of. Its
// bytes processed are the uncompressed bytes in both directions, and
// its counter "ratio" is the compressed size divided by the uncompressed
// size. Each codec writes into buffers allocated before timing starts, and
// each round trip is verified once before it is timed.
//
// The corpus is looked up as bench_corpus.h describes; QUAZEL_BENCH_CORPUS=DIR
// benchmarks every file in DIR instead, for instance the second corpus that
// scripts/make_corpus2.sh makes:
//
//   QUAZEL_BENCH_CORPUS=build/corpus2 build/bench/quazel_compare --benchmark_filter=all/
#include <benchmark/benchmark.h>
#include <lz4.h>
#include <lz4hc.h>
#include <lzo/lzo1x.h>
#include <zstd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "bench_corpus.h"
#include "block/encode_levels.h"
#include "quazel/quazel.h"

namespace {

using Buffer = std::vector<uint8_t>;

// A codec under test. compress and decompress return the number of bytes
// they produced, or -1 on failure; both write into buffers that the caller
// sized beforehand.
class Codec {
 public:
  virtual ~Codec() = default;
  [[nodiscard]] virtual const char* name() const = 0;
  [[nodiscard]] virtual size_t compressBound(size_t n) const = 0;
  virtual int64_t compress(std::span<const uint8_t> src, std::span<uint8_t> dst) = 0;
  virtual int64_t decompress(std::span<const uint8_t> src, std::span<uint8_t> dst) = 0;
  // False for a baseline that only decompresses what another codec wrote.
  [[nodiscard]] virtual bool timesCompression() const { return true; }
  // Whether the output is an lz4 block, whose parse lz4ParseAsQuazel prices.
  [[nodiscard]] virtual bool writesLz4() const { return false; }
};

class QuazelBlock final : public Codec {
 public:
  const char* name() const override { return "quazel"; }
  size_t compressBound(size_t n) const override {
    return static_cast<size_t>(quazel::MaxEncodedLen(static_cast<int64_t>(n)));
  }
  int64_t compress(std::span<const uint8_t> src, std::span<uint8_t> dst) override {
    return static_cast<int64_t>(quazel::Encode(dst, src).size());
  }
  int64_t decompress(std::span<const uint8_t> src, std::span<uint8_t> dst) override {
    quazel::DecodeResult r = quazel::Decode(dst, src);
    return r.err ? -1 : static_cast<int64_t>(r.data.size());
  }
};

// The block format at a level above 1: "quazel-2" to "quazel-9".
class QuazelLevel final : public Codec {
 public:
  explicit QuazelLevel(int level) : level_(level), name_("quazel-" + std::to_string(level)) {}
  const char* name() const override { return name_.c_str(); }
  size_t compressBound(size_t n) const override {
    return static_cast<size_t>(quazel::MaxEncodedLen(static_cast<int64_t>(n)));
  }
  int64_t compress(std::span<const uint8_t> src, std::span<uint8_t> dst) override {
    return static_cast<int64_t>(quazel::Encode(dst, src, {.level = level_}).size());
  }
  int64_t decompress(std::span<const uint8_t> src, std::span<uint8_t> dst) override {
    quazel::DecodeResult r = quazel::Decode(dst, src);
    return r.err ? -1 : static_cast<int64_t>(r.data.size());
  }

 private:
  int level_;
  std::string name_;
};

// Not a level: the optimal parse over a binary tree with no budget (1024
// candidates, matches compared to 1024 bytes, every position searched),
// as near as this encoder gets to the smallest output the format allows.
// Its ratio is the bound the levels are held to; "quazel-bound".
class QuazelBound final : public Codec {
 public:
  const char* name() const override { return "quazel-bound"; }
  size_t compressBound(size_t n) const override {
    return static_cast<size_t>(quazel::MaxEncodedLen(static_cast<int64_t>(n)));
  }
  int64_t compress(std::span<const uint8_t> src, std::span<uint8_t> dst) override {
    const quazel::LevelParams params{quazel::Parse::optimalTree, 1024, 0, 1024, 0, 0, 0};
    const auto d = static_cast<size_t>(quazel::putUvarint(dst.data(), src.size()));
    return static_cast<int64_t>(d) + quazel::encodeOptimal(dst.data() + d, src, params);
  }
  int64_t decompress(std::span<const uint8_t> src, std::span<uint8_t> dst) override {
    quazel::DecodeResult r = quazel::Decode(dst, src);
    return r.err ? -1 : static_cast<int64_t>(r.data.size());
  }
};

// The bytes that the sequences of an lz4 block would take as elements of
// the quazel block format (literal runs with their headers, copies as
// emitCopy splits them, no preamble): what the parse lz4 chose would cost
// in this format, which tells the format's costs from the parse's quality.
int64_t lz4ParseAsQuazel(std::span<const uint8_t> block) {
  const auto literals = [](int64_t n) {
    int64_t cost = 0;
    for (; n > 0; n -= quazel::maxLiteralElementLen) {
      const int64_t k = std::min(n, quazel::maxLiteralElementLen);
      cost += k + (k <= 60 ? 1 : k <= 256 ? 2 : 3);
    }
    return cost;
  };
  int64_t cost = 0;
  size_t i = 0;
  const auto extra = [&](int64_t v) {
    for (uint8_t b = 255; b == 255 && i < block.size();) {
      b = block[i++];
      v += b;
    }
    return v;
  };
  while (i < block.size()) {
    const uint8_t token = block[i++];
    int64_t lit = token >> 4;
    if (lit == 15) {
      lit = extra(lit);
    }
    i += static_cast<size_t>(lit);
    cost += literals(lit);
    if (i + 2 > block.size()) {
      break;
    }
    const int64_t offset = block[i] | block[i + 1] << 8;
    i += 2;
    int64_t len = token & 15;
    if (len == 15) {
      len = extra(len);
    }
    cost += quazel::copyCost(len + 4, offset);
  }
  return cost;
}

// A ByteSink that appends to a fixed buffer, refusing writes that do not
// fit.
class SpanSink final : public quazel::ByteSink {
 public:
  void reset(std::span<uint8_t> buf) noexcept {
    buf_ = buf;
    n_ = 0;
  }
  [[nodiscard]] size_t size() const noexcept { return n_; }
  quazel::IoResult Write(std::span<const uint8_t> p) override {
    if (p.size() > buf_.size() - n_) {
      return {0, full_};
    }
    std::memcpy(buf_.data() + n_, p.data(), p.size());
    n_ += p.size();
    return {p.size(), quazel::Error()};
  }

 private:
  std::span<uint8_t> buf_;
  size_t n_ = 0;
  quazel::Error full_ = quazel::Error::New("quazel_compare: output buffer full");
};

// The stream format, checksums included: an unbuffered Writer into memory
// and a Reader out of it, each created once and Reset for every call.
class QuazelStream final : public Codec {
 public:
  QuazelStream() : writer_(quazel::NewWriter(nullptr)), reader_(quazel::NewReader(nullptr)) {}

  const char* name() const override { return "quazel_stream"; }
  // compress hands the Writer all of its input in one Write.
  size_t compressBound(size_t n) const override {
    return static_cast<size_t>(quazel::MaxStreamLen(n));
  }
  int64_t compress(std::span<const uint8_t> src, std::span<uint8_t> dst) override {
    sink_.reset(dst);
    writer_.Reset(&sink_);
    if (writer_.Write(src).err || writer_.Close()) {
      return -1;
    }
    return static_cast<int64_t>(sink_.size());
  }
  int64_t decompress(std::span<const uint8_t> src, std::span<uint8_t> dst) override {
    quazel::SpanSource source(src);
    reader_.Reset(&source);
    size_t n = 0;
    for (;;) {
      const quazel::IoResult r = reader_.Read(dst.subspan(n));
      n += r.n;
      if (r.err) {
        return r.err == quazel::EndOfStream ? static_cast<int64_t>(n) : -1;
      }
      if (n == dst.size()) {
        // The stream must end here: one more Read, with room for a byte
        // too many.
        uint8_t extra;
        const quazel::IoResult end = reader_.Read({&extra, 1});
        return end.n == 0 && end.err == quazel::EndOfStream ? static_cast<int64_t>(n) : -1;
      }
    }
  }

 private:
  SpanSink sink_;
  quazel::Writer writer_;
  quazel::Reader reader_;
};

// What both lz4 codecs share: the bound and the decompressor.
class Lz4Format : public Codec {
 public:
  bool writesLz4() const override { return true; }
  size_t compressBound(size_t n) const override {
    return static_cast<size_t>(LZ4_compressBound(static_cast<int>(n)));
  }
  int64_t decompress(std::span<const uint8_t> src, std::span<uint8_t> dst) override {
    const int n = LZ4_decompress_safe(reinterpret_cast<const char*>(src.data()),
                                      reinterpret_cast<char*>(dst.data()),
                                      static_cast<int>(src.size()), static_cast<int>(dst.size()));
    return n >= 0 ? n : -1;
  }
};

class Lz4 final : public Lz4Format {
 public:
  const char* name() const override { return "lz4"; }
  int64_t compress(std::span<const uint8_t> src, std::span<uint8_t> dst) override {
    const int n = LZ4_compress_default(reinterpret_cast<const char*>(src.data()),
                                       reinterpret_cast<char*>(dst.data()),
                                       static_cast<int>(src.size()), static_cast<int>(dst.size()));
    return n > 0 ? n : -1;
  }
};

// The high-compression mode of LZ4 at `level` ("lz4hc9" for 9), with its
// state allocated once.
class Lz4Hc final : public Lz4Format {
 public:
  explicit Lz4Hc(int level)
      : level_(level),
        name_("lz4hc" + std::to_string(level)),
        state_(static_cast<size_t>(LZ4_sizeofStateHC())) {}
  const char* name() const override { return name_.c_str(); }
  int64_t compress(std::span<const uint8_t> src, std::span<uint8_t> dst) override {
    const int n = LZ4_compress_HC_extStateHC(
        state_.data(), reinterpret_cast<const char*>(src.data()),
        reinterpret_cast<char*>(dst.data()), static_cast<int>(src.size()),
        static_cast<int>(dst.size()), level_);
    return n > 0 ? n : -1;
  }

 private:
  int level_;
  std::string name_;
  std::vector<char> state_;
};

// Zstandard at `level` ("zstd1" for 1), with contexts created once and
// reused for every call.
class Zstd final : public Codec {
 public:
  explicit Zstd(int level)
      : level_(level),
        name_("zstd" + std::to_string(level)),
        cctx_(ZSTD_createCCtx()),
        dctx_(ZSTD_createDCtx()) {}
  ~Zstd() override {
    ZSTD_freeCCtx(cctx_);
    ZSTD_freeDCtx(dctx_);
  }
  Zstd(const Zstd&) = delete;
  Zstd& operator=(const Zstd&) = delete;

  const char* name() const override { return name_.c_str(); }
  size_t compressBound(size_t n) const override { return ZSTD_compressBound(n); }
  int64_t compress(std::span<const uint8_t> src, std::span<uint8_t> dst) override {
    const size_t n =
        ZSTD_compressCCtx(cctx_, dst.data(), dst.size(), src.data(), src.size(), level_);
    return ZSTD_isError(n) ? -1 : static_cast<int64_t>(n);
  }
  int64_t decompress(std::span<const uint8_t> src, std::span<uint8_t> dst) override {
    const size_t n = ZSTD_decompressDCtx(dctx_, dst.data(), dst.size(), src.data(), src.size());
    return ZSTD_isError(n) ? -1 : static_cast<int64_t>(n);
  }

 private:
  int level_;
  std::string name_;
  ZSTD_CCtx* cctx_;
  ZSTD_DCtx* dctx_;
};

class Lzo1x final : public Codec {
 public:
  // lzo_init checks that the library was built for this ABI.
  Lzo1x() : ok_(lzo_init() == LZO_E_OK), work_(LZO1X_1_MEM_COMPRESS) {}

  const char* name() const override { return "lzo1x"; }
  // The worst case documented for LZO1X.
  size_t compressBound(size_t n) const override { return n + n / 16 + 64 + 3; }
  int64_t compress(std::span<const uint8_t> src, std::span<uint8_t> dst) override {
    lzo_uint n = dst.size();
    if (!ok_ ||
        lzo1x_1_compress(src.data(), src.size(), dst.data(), &n, work_.data()) != LZO_E_OK) {
      return -1;
    }
    return static_cast<int64_t>(n);
  }
  int64_t decompress(std::span<const uint8_t> src, std::span<uint8_t> dst) override {
    lzo_uint n = dst.size();
    if (lzo1x_decompress_safe(src.data(), src.size(), dst.data(), &n, nullptr) != LZO_E_OK) {
      return -1;
    }
    return static_cast<int64_t>(n);
  }

 private:
  bool ok_;
  Buffer work_;
};

// The ceiling: a plain copy, "compressing" to the same size.
class Memcpy final : public Codec {
 public:
  const char* name() const override { return "memcpy"; }
  size_t compressBound(size_t n) const override { return n; }
  int64_t compress(std::span<const uint8_t> src, std::span<uint8_t> dst) override {
    std::memcpy(dst.data(), src.data(), src.size());
    return static_cast<int64_t>(src.size());
  }
  int64_t decompress(std::span<const uint8_t> src, std::span<uint8_t> dst) override {
    std::memcpy(dst.data(), src.data(), src.size());
    return static_cast<int64_t>(src.size());
  }
};

struct Sample {
  std::string name;  // the file name without its directory
  Buffer data;
};

// The files of bench_corpus::benchmarkFiles, read.
std::vector<Sample> loadCorpus() {
  const std::vector<std::filesystem::path> paths = bench_corpus::benchmarkFiles();
  std::vector<Sample> samples;
  for (const std::filesystem::path& path : paths) {
    std::ifstream in(path, std::ios::binary);
    Buffer data{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    if (!in.good() && !in.eof()) {
      data.clear();
    }
    if (data.empty()) {
      std::fprintf(stderr, "quazel_compare: skipping %s: missing or empty\n", path.c_str());
      continue;
    }
    samples.push_back({path.filename().string(), std::move(data)});
  }
  return samples;
}

// Compresses `input` once and checks that it decompresses to itself; on
// success `packed` holds the compressed bytes.
bool prepare(Codec& codec, const Buffer& input, Buffer& packed, std::string& why) {
  packed.resize(codec.compressBound(input.size()));
  const int64_t n = codec.compress(input, packed);
  if (n < 0) {
    why = "compression failed";
    return false;
  }
  packed.resize(static_cast<size_t>(n));
  Buffer back(input.size());
  if (codec.decompress(packed, back) != static_cast<int64_t>(input.size()) || back != input) {
    why = "round trip does not give the input back";
    return false;
  }
  return true;
}

// Bytes processed per iteration and the counters, for `inputLen`
// uncompressed bytes that compress to `packedLen`.
void setFigures(benchmark::State& state, size_t inputLen, size_t packedLen) {
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(inputLen));
  state.counters["ratio"] = static_cast<double>(packedLen) / static_cast<double>(inputLen);
  state.counters["bytes"] = static_cast<double>(inputLen);
}

void benchCompress(benchmark::State& state, Codec* codec, const Buffer* input) {
  Buffer packed;
  std::string why;
  if (!prepare(*codec, *input, packed, why)) {
    state.SkipWithError(why.c_str());
    return;
  }
  Buffer dst(codec->compressBound(input->size()));
  for (auto _ : state) {
    benchmark::DoNotOptimize(codec->compress(*input, dst));
    benchmark::ClobberMemory();
  }
  setFigures(state, input->size(), packed.size());
}

void benchDecompress(benchmark::State& state, Codec* codec, const Buffer* input) {
  Buffer packed;
  std::string why;
  if (!prepare(*codec, *input, packed, why)) {
    state.SkipWithError(why.c_str());
    return;
  }
  Buffer dst(input->size());
  for (auto _ : state) {
    benchmark::DoNotOptimize(codec->decompress(packed, dst));
    benchmark::ClobberMemory();
  }
  setFigures(state, input->size(), packed.size());
}

// Every file compressed in turn, per iteration: the whole corpus's ratio
// and speed. For lz4, the counter "as_quazel" is the ratio its parse
// would have in the quazel format (lz4ParseAsQuazel).
void benchCompressCorpus(benchmark::State& state, Codec* codec,
                         const std::vector<Sample>* samples) {
  std::vector<Buffer> dst(samples->size());
  size_t total = 0;
  size_t totalPacked = 0;
  int64_t asQuazel = 0;
  for (size_t i = 0; i < samples->size(); i++) {
    std::string why;
    Buffer packed;
    const Buffer& input = (*samples)[i].data;
    if (!prepare(*codec, input, packed, why)) {
      state.SkipWithError(why.c_str());
      return;
    }
    dst[i].resize(codec->compressBound(input.size()));
    total += input.size();
    totalPacked += packed.size();
    if (codec->writesLz4()) {
      asQuazel += lz4ParseAsQuazel(packed);
    }
  }
  for (auto _ : state) {
    for (size_t i = 0; i < samples->size(); i++) {
      benchmark::DoNotOptimize(codec->compress((*samples)[i].data, dst[i]));
    }
    benchmark::ClobberMemory();
  }
  setFigures(state, total, totalPacked);
  if (codec->writesLz4()) {
    state.counters["as_quazel"] = static_cast<double>(asQuazel) / static_cast<double>(total);
  }
}

// Every file decompressed in turn, per iteration. Decompressing one file
// over and over, as the per-file benchmarks do, keeps its data in the
// caches and its branches in the predictors; some decoders gain far more
// from that than others, so this is the fairer whole-corpus figure.
void benchDecompressCorpus(benchmark::State& state, Codec* codec,
                           const std::vector<Sample>* samples) {
  std::vector<Buffer> packed(samples->size());
  std::vector<Buffer> dst(samples->size());
  size_t total = 0;
  size_t totalPacked = 0;
  for (size_t i = 0; i < samples->size(); i++) {
    std::string why;
    const Buffer& input = (*samples)[i].data;
    if (!prepare(*codec, input, packed[i], why)) {
      state.SkipWithError(why.c_str());
      return;
    }
    dst[i].resize(input.size());
    total += input.size();
    totalPacked += packed[i].size();
  }
  for (auto _ : state) {
    for (size_t i = 0; i < samples->size(); i++) {
      benchmark::DoNotOptimize(codec->decompress(packed[i], dst[i]));
    }
    benchmark::ClobberMemory();
  }
  setFigures(state, total, totalPacked);
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
    return 1;
  }

  // Samples and codecs live until the end of main; the benchmarks hold
  // pointers to them.
  const std::vector<Sample> samples = loadCorpus();
  if (samples.empty()) {
    std::fprintf(stderr, "quazel_compare: no corpus files found under %s\n",
                 bench_corpus::testdataDir().c_str());
    return 1;
  }
  std::vector<std::unique_ptr<Codec>> codecs;
  codecs.push_back(std::make_unique<QuazelBlock>());
  codecs.push_back(std::make_unique<QuazelStream>());
  for (int level = quazel::MinEncodeLevel + 1; level <= quazel::MaxEncodeLevel; ++level) {
    codecs.push_back(std::make_unique<QuazelLevel>(level));
  }
  codecs.push_back(std::make_unique<QuazelBound>());
  codecs.push_back(std::make_unique<Lz4>());
  for (int level : {3, 6, 9, 12}) {
    codecs.push_back(std::make_unique<Lz4Hc>(level));
  }
  for (int level : {1, 3, 19}) {
    codecs.push_back(std::make_unique<Zstd>(level));
  }
  codecs.push_back(std::make_unique<Lzo1x>());
  codecs.push_back(std::make_unique<Memcpy>());

  // The codecs of one file and direction run one after the other, so that
  // a change in the machine's load between them skews the comparison least.
  for (const char* direction : {"compress", "decompress"}) {
    const bool compress = direction[0] == 'c';
    for (const Sample& sample : samples) {
      for (const auto& codec : codecs) {
        if (compress && !codec->timesCompression()) {
          continue;
        }
        const std::string name = std::string(codec->name()) + "/" + direction + "/" + sample.name;
        benchmark::RegisterBenchmark(name.c_str(), compress ? benchCompress : benchDecompress,
                                     codec.get(), &sample.data);
      }
    }
  }
  for (const auto& codec : codecs) {
    if (codec->timesCompression()) {
      const std::string name = std::string(codec->name()) + "/compress-all/corpus";
      benchmark::RegisterBenchmark(name.c_str(), benchCompressCorpus, codec.get(), &samples);
    }
  }
  for (const auto& codec : codecs) {
    const std::string name = std::string(codec->name()) + "/decompress-all/corpus";
    benchmark::RegisterBenchmark(name.c_str(), benchDecompressCorpus, codec.get(), &samples);
  }
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
