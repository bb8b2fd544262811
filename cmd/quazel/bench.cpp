/*
 * Measures how fast data held in memory compresses and decompresses, checks the round trip and
 * prints the result. benchInput reads the whole input, then calls benchmark once per level, which
 * clears the result and hands over to benchStream or benchRaw. Both pass a compressing and then a
 * decompressing lambda to timeRuns. The order matters: decompression works on the buffer and
 * length that the last compression run left behind. The comparison with the original comes after
 * the timing, so it does not count towards the speeds.
 */
#include "bench.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "codec.h"
#include "progress.h"
#include "quazel/block.h"
#include "quazel/io.h"
#include "quazel/stream.h"
#include "report.h"
#include "threads.h"

namespace cli {
namespace {

using Clock = std::chrono::steady_clock;

// Each direction runs at least once and until this much time has passed.
constexpr auto kMinRunTime = std::chrono::milliseconds(500);

const quazel::Error errOverflow = quazel::Error::New("benchmark buffer overflow");
const quazel::Error errMismatch = quazel::Error::New("decompressed data differs from the original");

// A sink over a buffer allocated beforehand, so that the timed runs do not
// allocate.
class SpanSink final : public quazel::ByteSink {
 public:
  explicit SpanSink(std::span<uint8_t> room) : room_(room) {}
  quazel::IoResult Write(std::span<const uint8_t> p) override {
    // len_ never exceeds the room, so the subtraction cannot wrap, as a sum of the two lengths
    // could. With room for 10 bytes and 8 used, a write of 3 is refused whole and len_ stays 8.
    if (p.size() > room_.size() - len_) {
      return {0, errOverflow};
    }
    // An empty span may have a null data pointer, which memcpy must not be given even for zero
    // bytes.
    if (!p.empty()) {
      std::memcpy(room_.data() + len_, p.data(), p.size());
    }
    len_ += p.size();
    return {p.size(), quazel::Error()};
  }
  [[nodiscard]] size_t size() const { return len_; }

 private:
  std::span<uint8_t> room_;
  size_t len_ = 0;
};

// Runs `once` until kMinRunTime has passed; returns uncompressed MB/s.
template <typename F>
quazel::Error timeRuns(size_t bytesPerRun, F once, double& mbps) {
  const Clock::time_point start = Clock::now();
  uint64_t runs = 0;
  Clock::duration elapsed{};
  do {
    if (quazel::Error err = once()) {
      return err;
    }
    ++runs;
    elapsed = Clock::now() - start;
  } while (elapsed < kMinRunTime);
  const double seconds = std::chrono::duration<double>(elapsed).count();
  // 30 runs of 10,000,000 bytes in 0.6 s give 300 MB / 0.6 = 500 MB/s. The loop ends only at
  // kMinRunTime or later, so `seconds` is not zero.
  mbps = static_cast<double>(bytesPerRun) * static_cast<double>(runs) / 1e6 / seconds;
  return {};
}

quazel::Error benchStream(std::span<const uint8_t> data, int threads, int level, BenchResult& r) {
  // One Write and Close: the stream is at most MaxStreamLen long, with room
  // for an end mark whether the tool writes one or not.
  std::vector<uint8_t> stream(
      static_cast<size_t>(quazel::MaxStreamLen(data.size(), /*endMark=*/true)));
  size_t streamLen = 0;
  auto compressOnce = [&]() -> quazel::Error {
    // A new sink per run starts again at the front of the same buffer.
    SpanSink sink(stream);
    quazel::Writer w = newStreamWriter(&sink, {.concurrency = threads, .level = level});
    if (quazel::Error err = w.Write(data).err) {
      return err;
    }
    if (quazel::Error err = w.Close()) {
      return err;
    }
    // Taken after Close, so that it includes whatever Close still writes.
    streamLen = sink.size();
    return {};
  };
  if (quazel::Error err = timeRuns(data.size(), compressOnce, r.compressMBps)) {
    return err;
  }
  r.compressedLen = streamLen;
  std::vector<uint8_t> decoded(data.size());
  size_t decodedLen = 0;
  auto decompressOnce = [&]() -> quazel::Error {
    // The buffer has the worst-case size; only its first streamLen bytes are the stream.
    quazel::SpanSource source(std::span<const uint8_t>(stream).first(streamLen));
    quazel::Reader reader = newStreamReader(&source, threads);
    decodedLen = 0;
    for (;;) {
      const quazel::IoResult res = reader.Read(std::span(decoded).subspan(decodedLen));
      // Counted before the error is looked at, as the last bytes may arrive together with
      // EndOfStream.
      decodedLen += res.n;
      if (res.err == quazel::EndOfStream) {
        return {};
      }
      if (res.err) {
        return res.err;
      }
      if (res.n == 0) {
        return errMismatch;  // more data than the original
      }
    }
  };
  if (quazel::Error err = timeRuns(data.size(), decompressOnce, r.decompressMBps)) {
    return err;
  }
  // The length is compared first because `decoded` has the full size even if the stream yielded
  // fewer bytes.
  return decodedLen == data.size() && std::equal(data.begin(), data.end(), decoded.begin())
             ? quazel::Error()
             : errMismatch;
}

quazel::Error benchRaw(std::span<const uint8_t> data, int level, BenchResult& r) {
  const int64_t bound = quazel::MaxEncodedLen(static_cast<int64_t>(data.size()));
  // Must come before the cast below, which would turn a negative bound into a huge size.
  if (bound < 0) {
    return quazel::ErrTooLarge;
  }
  std::vector<uint8_t> block(static_cast<size_t>(bound));
  size_t blockLen = 0;
  auto compressOnce = [&]() -> quazel::Error {
    blockLen = quazel::Encode(block, data, {.level = level}).size();
    return {};
  };
  if (quazel::Error err = timeRuns(data.size(), compressOnce, r.compressMBps)) {
    return err;
  }
  r.compressedLen = blockLen;
  std::vector<uint8_t> decoded(data.size());
  auto decompressOnce = [&]() -> quazel::Error {
    return quazel::Decode(decoded, std::span<const uint8_t>(block).first(blockLen)).err;
  };
  if (quazel::Error err = timeRuns(data.size(), decompressOnce, r.decompressMBps)) {
    return err;
  }
  return std::equal(data.begin(), data.end(), decoded.begin()) ? quazel::Error() : errMismatch;
}

}  // namespace

quazel::Error benchmark(std::span<const uint8_t> data, bool raw, int threads, int level,
                        BenchResult& result) {
  result = BenchResult{};
  result.uncompressedLen = data.size();
  // Encode, for one, reports failure by throwing; callers get it as a returned error like the
  // others.
  try {
    return raw ? benchRaw(data, level, result) : benchStream(data, threads, level, result);
  } catch (const quazel::Exception& e) {
    return e.error();
  }
}

std::string formatBenchResult(const std::string& name, const BenchResult& r) {
  char speeds[96];
  std::snprintf(speeds, sizeof speeds, "compress %.1f MB/s, decompress %.1f MB/s", r.compressMBps,
                r.decompressMBps);
  return name + ": " + std::to_string(r.uncompressedLen) + " -> " +
         std::to_string(r.compressedLen) + " bytes, ratio " +
         formatRatio(r.uncompressedLen, r.compressedLen) + ", " + speeds;
}

}  // namespace cli

namespace cli {
namespace {

// -b holds the input, its compressed form and a decompressed copy in memory.
constexpr uint64_t kMaxBenchInputLen = uint64_t{1} << 28;

}  // namespace

bool benchInput(const Options& o, Input& in) {
  std::vector<uint8_t> data;
  // A file known to be too large is refused from its size, unread.
  quazel::Error err =
      in.sizeLeft() > kMaxBenchInputLen
          ? quazel::ErrTooLarge
          : readWhole(in, data, kMaxBenchInputLen, static_cast<size_t>(in.sizeLeft()));
  // Covers both the refusal by size and an input that passes the limit while being read.
  if (err == quazel::ErrTooLarge) {
    err = quazel::Error::New("too large for -b (at most " + std::to_string(kMaxBenchInputLen) +
                             " bytes)");
  }
  if (err) {
    printFileError(in.name(), err);
    return false;
  }
  // One line per level; the level is named unless it is the default one
  // alone.
  const bool nameLevel = o.lastBenchLevel != 0 || o.level != 1;
  // The max gives one pass when no range is set: level 3 with lastBenchLevel 0 runs 3 only, level
  // 1 with lastBenchLevel 3 runs 1, 2 and 3.
  for (int level = o.level; level <= std::max(o.level, o.lastBenchLevel); ++level) {
    BenchResult result;
    if (quazel::Error benchErr = benchmark(data, o.raw, o.threads, level, result)) {
      printFileError(in.name(), benchErr);
      return false;
    }
    const std::string label = nameLevel ? in.name() + " -" + std::to_string(level) : in.name();
    std::printf("%s\n", formatBenchResult(label, result).c_str());
    // Shows each line as soon as its level is done, even when stdout is a pipe.
    std::fflush(stdout);
  }
  return true;
}

}  // namespace cli
