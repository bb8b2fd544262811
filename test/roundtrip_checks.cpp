// Encoder and decoder held to each other: whatever Encode produces, Decode
// turns back into the input, whatever destinations the caller hands in; and
// the encoder still finds repeats after a long stretch of noise.
#include <random>
#include <string>
#include <vector>

#include "block/block_internal.h"
#include "checks.h"
#include "test_util.h"

namespace quazel_test {
namespace {

// The sizes of TestSmallRand and TestSmallRegular: 1, 24, 47, ... < 20000.
template <typename Fn>
void forEachSmallSize(Fn fn) {
  // The last size is 19988, since the next step would give 20011.
  for (size_t n = 1; n < 20000; n += 23) {
    fn(n);
  }
}

}  // namespace

// Holds the stored constant to the function it is derived from, so changing the formula or the
// block size in one place only fails here.
void TestMaxEncodedLenOfMaxBlockSize(CheckContext& t) {
  const int64_t got = quazel::maxEncodedLenOfMaxBlockSize;
  const int64_t want = quazel::MaxEncodedLen(quazel::maxBlockSize);
  if (got != want) {
    t.ReportFatal("got %d, want %d", got, want);
  }
}

void TestEmpty(CheckContext& t) {
  if (quazel::Error err = roundtrip({}, {}, {})) {
    t.ReportFatal(err);
  }
}

void TestSmallCopy(CheckContext& t) {
  for (size_t ebufLen : std::initializer_list<size_t>{0, 20, 64}) {
    // Both buffers are reused without clearing, so later rounds start with stale bytes that must
    // not reach the result.
    std::vector<uint8_t> ebuf(ebufLen);
    for (size_t dbufLen : std::initializer_list<size_t>{0, 20, 64}) {
      std::vector<uint8_t> dbuf(dbufLen);
      for (int i = 0; i < 32; i++) {
        // The length is 12 + i, from 12 to 43 bytes, so a 20-byte dbuf can hold the decoded text
        // only up to i=8. From i=4 on, the last eight bytes repeat the first eight at distance i +
        // 4.
        const std::string input = "aaaa" + std::string(static_cast<size_t>(i), 'b') + "aaaabbbb";
        if (quazel::Error err = roundtrip(bytesOf(input), ebuf, dbuf)) {
          t.ReportError("len(ebuf)=%d, len(dbuf)=%d, i=%d: %v", ebuf.size(), dbuf.size(), i, err);
        }
      }
    }
  }
}

void TestSmallRand(CheckContext& t) {
  // One fixed-seed generator serves all sizes, so each input also depends on the draws made for
  // the sizes before it.
  std::mt19937 rng(1);
  std::uniform_int_distribution<int> byte(0, 255);
  forEachSmallSize([&](size_t n) {
    std::vector<uint8_t> b(n);
    for (uint8_t& c : b) {
      c = static_cast<uint8_t>(byte(rng));
    }
    if (quazel::Error err = roundtrip(b, {}, {})) {
      t.ReportFatal(err);
    }
  });
}

void TestSmallRegular(CheckContext& t) {
  forEachSmallSize([&](size_t n) {
    std::vector<uint8_t> b(n);
    for (size_t i = 0; i < n; i++) {
      // The text cycles through "abcdefghij", so from the eleventh byte on everything repeats at
      // distance 10.
      b[i] = static_cast<uint8_t>('a' + i % 10);
    }
    if (quazel::Error err = roundtrip(b, {}, {})) {
      t.ReportFatal(err);
    }
  });
}

void TestEncodeNoiseThenRepeats(CheckContext& t) {
  for (size_t origLen : {size_t{256} << 10, size_t{2} << 20}) {
    std::vector<uint8_t> src(origLen);
    std::mt19937 rng(1);
    std::uniform_int_distribution<int> byte(0, 255);
    const size_t half = origLen / 2;
    for (size_t k = 0; k < half; k++) {
      src[k] = static_cast<uint8_t>(byte(rng));
    }
    for (size_t k = 0; k < origLen - half; k++) {
      src[half + k] = static_cast<uint8_t>(k >> 8);
    }
    const quazel::Bytes encoded = quazel::Encode({}, src);
    // For 256 KiB the limit is 196608 bytes. The noise half takes about 131072, which leaves some
    // 65536 for the second half, made of 256-byte runs, so an encoder that stores that half
    // literally fails.
    const size_t limit = origLen * 3 / 4;
    if (encoded.size() >= limit) {
      t.ReportError("origLen=%d: got %d encoded bytes, want less than %d", origLen, encoded.size(),
                    limit);
    }
  }
}

}  // namespace quazel_test
