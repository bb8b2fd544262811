// The decoder per element: every decoder core against LZ4_decompress_safe,
// interleaved, in nanoseconds and clock cycles per element and per byte,
// and the stream Reader against the same decoder.
//
//   build/bench/quazel_decode_cycles [-rROUNDS] [-dNAME,...] [FILE...]
//
// -d keeps lz4 and the decoders named (quazel-avx2, chunks, reader...).
// With no files it takes the benchmark corpus and the golden text, as
// quazel_compare does (or every file in QUAZEL_BENCH_CORPUS). Each round
// decodes every file in turn with each decoder, then each file on its own
// enough times to take about 4 MB, the decoders in a different order every
// round; the figures are the best round of each, in CPU time of the thread.
// Cycles are counted at the
// clock of a chain of dependent adds (one cycle each) timed before and
// after the rounds, so they hold whatever clock the core runs at; on a
// shared machine, compare only figures of one run.
//
// More rows take the stream's path: `chunks` decodes the blocks of the
// file's stream (one per 64 KiB chunk) with the best core and checks
// nothing more; `chunks+crc` does the same, then takes the CRC-32C of each
// chunk's data, as the Reader does; and `reader` reads the whole stream
// with a Reader over the bytes in memory, checksums included. Decode against `chunks` is what the
// chunk boundaries cost; `chunks` against the others, the checksums and the Reader's own work.
#include <lz4.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <span>
#include <string>
#include <vector>

#include "bench_corpus.h"
#include "block/decode_core.h"
#include "block/element.h"
#include "common/crc32c.h"
#include "quazel/quazel.h"

namespace {

using Buffer = std::vector<uint8_t>;

struct Sample {
  std::string name;
  Buffer raw;
  Buffer lz4;
  Buffer quazel;         // the whole block, preamble included
  size_t preambleLen{};  // where the elements start
  int64_t elements{};
  Buffer stream;  // the file as a stream, checksums and end mark included
  // The blocks of the stream's compressed chunks, each with the output
  // offset and length of its data; stored chunks are copied.
  struct Chunk {
    std::span<const uint8_t> body;
    size_t at;
    size_t len;
    bool stored;
  };
  std::vector<Chunk> chunks;
  std::vector<uint32_t> crcs;  // the CRC-32C of each chunk's data
};

// Splits the stream into its data chunks.
bool splitChunks(Sample& s) {
  const std::span<const uint8_t> all(s.stream);
  size_t at = 0;
  for (size_t pos = 0; pos + quazel::ChunkHeaderLen <= all.size();) {
    const quazel::ChunkHeader h =
        quazel::ParseChunkHeader(all.subspan(pos).first<quazel::ChunkHeaderLen>());
    const std::span<const uint8_t> body = all.subspan(pos + quazel::ChunkHeaderLen, h.bodyLen);
    pos += quazel::ChunkHeaderLen + h.bodyLen;
    const std::span<const uint8_t> data =
        body.subspan(std::min(body.size(), quazel::ChunkChecksumLen));
    if (h.kind() == quazel::ChunkKind::kUncompressed) {
      s.chunks.push_back({data, at, data.size(), true});
      at += data.size();
    } else if (h.kind() == quazel::ChunkKind::kCompressed) {
      const quazel::PreambleResult p = quazel::decodedLen(data);
      if (p.err) {
        return false;
      }
      const auto len = static_cast<size_t>(p.blockLen);
      s.chunks.push_back({data.subspan(static_cast<size_t>(p.headerLen)), at, len, false});
      at += len;
    }
  }
  for (const Sample::Chunk& c : s.chunks) {
    s.crcs.push_back(quazel::crc32c(std::span<const uint8_t>(s.raw).subspan(c.at, c.len)));
  }
  return at == s.raw.size();
}

// The CPU time of this thread, so that time the scheduler gives to other
// jobs on a shared machine is not counted.
double seconds() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

// The clock in cycles per second: a chain of dependent adds takes one
// cycle per add.
double clockHz() {
  constexpr uint64_t adds = 200'000'000;
  double best = 1e9;
  for (int k = 0; k < 3; k++) {
    uint64_t x = 0;
    const double t0 = seconds();
    for (uint64_t i = 0; i < adds / 8; i++) {
#if defined(__x86_64__)
      asm volatile(
          "add $1, %0\n\tadd $1, %0\n\tadd $1, %0\n\tadd $1, %0\n\t"
          "add $1, %0\n\tadd $1, %0\n\tadd $1, %0\n\tadd $1, %0"
          : "+r"(x));
#else
      x += 8;
      asm volatile("" : "+r"(x));
#endif
    }
    best = std::min(best, seconds() - t0);
  }
  return static_cast<double>(adds) / best;
}

bool load(const std::filesystem::path& path, Sample& s) {
  std::ifstream in(path, std::ios::binary);
  s.name = path.filename().string();
  s.raw.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  if (s.raw.empty() || s.raw.size() > 0x7fff0000) {
    return false;
  }
  s.quazel.resize(static_cast<size_t>(quazel::MaxEncodedLen(static_cast<int64_t>(s.raw.size()))));
  s.quazel.resize(quazel::Encode(s.quazel, s.raw).size());
  const int rawLen = static_cast<int>(s.raw.size());
  s.lz4.resize(static_cast<size_t>(LZ4_compressBound(rawLen)));
  const int n = LZ4_compress_default(reinterpret_cast<const char*>(s.raw.data()),
                                     reinterpret_cast<char*>(s.lz4.data()), rawLen,
                                     static_cast<int>(s.lz4.size()));
  if (n <= 0) {
    return false;
  }
  s.lz4.resize(static_cast<size_t>(n));
  const quazel::PreambleResult p = quazel::decodedLen(s.quazel);
  if (p.err) {
    return false;
  }
  s.preambleLen = static_cast<size_t>(p.headerLen);
  const auto sEnd = static_cast<int64_t>(s.quazel.size());
  for (int64_t at = p.headerLen; at < sEnd;) {
    const quazel::Element e = quazel::readElementHeader(s.quazel.data(), at, sEnd);
    if (e.code != quazel::ErrorCode::ok) {
      return false;
    }
    at = e.literal ? e.next + e.length : e.next;
    s.elements++;
  }
  quazel::MemoryBuffer sink;
  quazel::Writer w = quazel::NewWriter(&sink);
  if (w.Write(s.raw).err || w.Close()) {
    return false;
  }
  s.stream.assign(sink.data(), sink.data() + sink.size());
  return splitChunks(s);
}

// A decoder under test: lz4, one decoder core, the stream's blocks, or the
// stream's Reader.
enum class Kind { kLz4, kCore, kChunks, kChunksThenCrc, kReader };
struct Decoder {
  std::string name;
  Kind kind;
  quazel::DecodeCore core;
};

// The Reader, created once and Reset for every stream, as a caller that
// reads many streams would.
quazel::Reader& reader() {
  static quazel::Reader r = quazel::NewReader(nullptr);
  return r;
}

bool readStream(const Sample& s, Buffer& out) {
  quazel::SpanSource source(s.stream);
  quazel::Reader& r = reader();
  r.Reset(&source);
  size_t n = 0;
  for (;;) {
    const quazel::IoResult res = r.Read({out.data() + n, out.size() - n});
    n += res.n;
    if (res.err) {
      return res.err == quazel::EndOfStream && n == s.raw.size();
    }
  }
}

bool decodeOnce(const Decoder& dec, const Sample& s, Buffer& out) {
  if (dec.kind == Kind::kReader) {
    return readStream(s, out);
  }
  if (dec.kind == Kind::kChunks || dec.kind == Kind::kChunksThenCrc) {
    bool ok = true;
    for (size_t i = 0; i < s.chunks.size(); i++) {
      const Sample::Chunk& c = s.chunks[i];
      const std::span<uint8_t> data(out.data() + c.at, c.len);
      if (c.stored) {
        std::memcpy(data.data(), c.body.data(), c.len);
      } else {
        ok &= quazel::decodeWith(dec.core, data, c.body) == quazel::ErrorCode::ok;
      }
      if (dec.kind == Kind::kChunksThenCrc) {
        ok &= quazel::crc32c(data) == s.crcs[i];
      }
    }
    return ok;
  }
  if (dec.kind == Kind::kLz4) {
    const int rawLen = static_cast<int>(s.raw.size());
    return LZ4_decompress_safe(reinterpret_cast<const char*>(s.lz4.data()),
                               reinterpret_cast<char*>(out.data()), static_cast<int>(s.lz4.size()),
                               rawLen) == rawLen;
  }
  const std::span<const uint8_t> elements =
      std::span<const uint8_t>(s.quazel).subspan(s.preambleLen);
  return quazel::decodeWith(dec.core, {out.data(), s.raw.size()}, elements) ==
         quazel::ErrorCode::ok;
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = 20;
  std::string only;  // with -d, the names of the decoders to run besides lz4
  std::vector<std::filesystem::path> paths;
  for (int i = 1; i < argc; i++) {
    const std::string arg = argv[i];
    if (arg.rfind("-r", 0) == 0) {
      rounds = std::max(1, std::atoi(arg.c_str() + 2));
    } else if (arg.rfind("-d", 0) == 0) {
      only.assign(1, ',').append(arg, 2).push_back(',');
    } else {
      paths.emplace_back(arg);
    }
  }
  if (paths.empty()) {
    paths = bench_corpus::benchmarkFiles();
  }
  std::vector<Sample> samples;
  for (const std::filesystem::path& path : paths) {
    Sample s;
    if (!load(path, s)) {
      std::fprintf(stderr, "quazel_decode_cycles: skipping %s\n", path.c_str());
      continue;
    }
    samples.push_back(std::move(s));
  }
  if (samples.empty()) {
    std::fprintf(stderr, "quazel_decode_cycles: no files\n");
    return 1;
  }
  std::vector<Decoder> decoders{{"lz4", Kind::kLz4, quazel::DecodeCore::kPortable}};
  for (quazel::DecodeCore core : quazel::allDecodeCores) {
    if (quazel::decodeCoreAvailable(core)) {
      decoders.push_back(
          {std::string("quazel-") + quazel::decodeCoreName(core), Kind::kCore, core});
    }
  }
  decoders.push_back({"chunks", Kind::kChunks, quazel::decodeCoreBest()});
  decoders.push_back({"chunks+crc", Kind::kChunksThenCrc, quazel::decodeCoreBest()});
  decoders.push_back({"reader", Kind::kReader, quazel::decodeCoreBest()});
  if (!only.empty()) {
    std::erase_if(decoders, [&](const Decoder& dec) {
      std::string name(1, ',');
      name.append(dec.name).push_back(',');
      return dec.kind != Kind::kLz4 && only.find(name) == std::string::npos;
    });
  }
  const size_t nd = decoders.size();
  size_t maxLen = 0;
  int64_t allBytes = 0;
  int64_t allElements = 0;
  for (const Sample& s : samples) {
    maxLen = std::max(maxLen, s.raw.size());
    allBytes += static_cast<int64_t>(s.raw.size());
    allElements += s.elements;
  }
  Buffer out(maxLen);
  for (const Sample& s : samples) {
    for (const Decoder& dec : decoders) {
      if (!decodeOnce(dec, s, out) || std::memcmp(out.data(), s.raw.data(), s.raw.size()) != 0) {
        std::fprintf(stderr, "quazel_decode_cycles: %s does not give %s back\n", dec.name.c_str(),
                     s.name.c_str());
        return 1;
      }
    }
  }

  const double hzBefore = clockHz();
  std::vector<double> inTurn(nd, 1e30);
  std::vector<std::vector<double>> perFile(samples.size(), std::vector<double>(nd, 1e30));
  for (int r = 0; r < rounds; r++) {
    for (size_t k = 0; k < nd; k++) {
      const Decoder& dec = decoders[(k + static_cast<size_t>(r)) % nd];
      const double t0 = seconds();
      for (const Sample& s : samples) {
        decodeOnce(dec, s, out);
      }
      double& best = inTurn[(k + static_cast<size_t>(r)) % nd];
      best = std::min(best, seconds() - t0);
    }
    for (size_t i = 0; i < samples.size(); i++) {
      const size_t reps = std::max<size_t>(1, 4'000'000 / samples[i].raw.size());
      for (size_t k = 0; k < nd; k++) {
        const size_t d = (k + static_cast<size_t>(r)) % nd;
        const double t0 = seconds();
        for (size_t j = 0; j < reps; j++) {
          decodeOnce(decoders[d], samples[i], out);
        }
        perFile[i][d] = std::min(perFile[i][d], (seconds() - t0) / static_cast<double>(reps));
      }
    }
  }
  const double hz = (hzBefore + clockHz()) / 2;

  std::printf("clock %.2f GHz (dependent adds; %.2f before, %.2f after), best of %d rounds\n",
              hz / 1e9, hzBefore / 1e9, (2 * hz - hzBefore) / 1e9, rounds);
  std::printf("every file in turn: %lld bytes, %lld elements, %.2f bytes per element\n",
              static_cast<long long>(allBytes), static_cast<long long>(allElements),
              static_cast<double>(allBytes) / static_cast<double>(allElements));
  for (size_t d = 0; d < nd; d++) {
    std::printf("  %-16s %7.0f MB/s  %.3f of lz4  %6.2f cycles/element  %.3f cycles/byte\n",
                decoders[d].name.c_str(), static_cast<double>(allBytes) / inTurn[d] / 1e6,
                inTurn[0] / inTurn[d], inTurn[d] * hz / static_cast<double>(allElements),
                inTurn[d] * hz / static_cast<double>(allBytes));
  }
  std::printf(
      "each file on its own: MB/s of lz4; then per decoder: of lz4, cycles/element, "
      "cycles/byte\n");
  std::printf("  %-18s %8s %9s", "file", "B/elem", "lz4 MB/s");
  for (size_t d = 1; d < nd; d++) {
    std::printf("  %24s", decoders[d].name.c_str());
  }
  std::printf("  %18s\n", "lz4 cyc/el cyc/B");
  for (size_t i = 0; i < samples.size(); i++) {
    const Sample& s = samples[i];
    const auto bytes = static_cast<double>(s.raw.size());
    const auto elements = static_cast<double>(s.elements);
    std::printf("  %-18s %8.2f %9.0f", s.name.c_str(), bytes / elements,
                bytes / perFile[i][0] / 1e6);
    for (size_t d = 1; d < nd; d++) {
      std::printf("  %6.3f %8.2f %8.3f", perFile[i][0] / perFile[i][d],
                  perFile[i][d] * hz / elements, perFile[i][d] * hz / bytes);
    }
    std::printf("  %9.2f %8.3f\n", perFile[i][0] * hz / elements, perFile[i][0] * hz / bytes);
  }
  return 0;
}
