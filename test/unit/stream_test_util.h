// Builders of hand-made streams and scripted sources and sinks for the
// stream Reader and Writer unit tests.
#ifndef QUAZEL_TEST_UNIT_STREAM_TEST_UTIL_H_
#define QUAZEL_TEST_UNIT_STREAM_TEST_UTIL_H_

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <span>
#include <string_view>
#include <vector>

#include "quazel/block.h"
#include "quazel/io.h"
#include "stream/stream_internal.h"
#include "stream_model.h"
#include "test_helpers.h"

namespace stream_test {

using test_helpers::Buf;
using test_helpers::bytes;
using test_helpers::cat;
using test_helpers::hexBytes;
using test_helpers::noise;

// Hand-made streams, built by the independent model (ref/stream_model.h):
// checksums by its own CRC-32C, blocks by the reference encoder.
using refstream::chunk;
using refstream::compressed;
using refstream::compressedBlock;
using refstream::header;
using refstream::identifier;
using refstream::stored;

inline Buf le32(uint32_t v) { return refstream::le32Bytes(v); }

// How a ScriptedSource hands out its bytes.
enum class Delivery {
  kWhole,         // as much as asked for
  kOneByte,       // one byte per call
  kEmptyReads,    // a call with no bytes and no error before every byte
  kErrWithLast,   // as much as asked for; the final error with the last bytes
  kInPlace,       // as much as asked for; ReadInPlace hands out what is there
  kInPlaceWrong,  // as much as asked for; ReadInPlace answers one byte short
};

// A ByteSource over fixed bytes that ends with a chosen error, delivering
// the bytes in a chosen way. Counts its calls.
class ScriptedSource final : public quazel::ByteSource {
 public:
  ScriptedSource(Buf data, Delivery delivery, quazel::Error end = quazel::EndOfStream)
      : data_(std::move(data)), delivery_(delivery), end_(std::move(end)) {}

  quazel::IoResult Read(std::span<uint8_t> p) override {
    calls++;
    const size_t left = data_.size() - pos_;
    if (left == 0) return {0, end_};
    size_t n = std::min(p.size(), left);
    switch (delivery_) {
      case Delivery::kWhole:
      case Delivery::kErrWithLast:
      case Delivery::kInPlace:
      case Delivery::kInPlaceWrong:
        break;
      case Delivery::kOneByte:
        n = std::min<size_t>(n, 1);
        break;
      case Delivery::kEmptyReads:
        emptyNext_ = !emptyNext_;
        if (emptyNext_) return {0, quazel::Error()};
        n = std::min<size_t>(n, 1);
        break;
    }
    if (n > 0) std::memcpy(p.data(), data_.data() + pos_, n);
    pos_ += n;
    if (delivery_ == Delivery::kErrWithLast && pos_ == data_.size()) return {n, end_};
    return {n, quazel::Error()};
  }

  std::span<const uint8_t> ReadInPlace(size_t n) override {
    calls++;
    const size_t left = data_.size() - pos_;
    if (n > left || n == 0) return {};
    const std::span<const uint8_t> at(data_.data() + pos_, n);
    if (delivery_ == Delivery::kInPlaceWrong) return at.first(n - 1);
    if (delivery_ != Delivery::kInPlace) return {};
    pos_ += n;
    inPlace++;
    return at;
  }

  size_t consumed() const { return pos_; }
  int calls = 0;
  int inPlace = 0;  // hand-outs in place

 private:
  Buf data_;
  Delivery delivery_;
  quazel::Error end_;
  size_t pos_ = 0;
  bool emptyNext_ = false;
};

// Reads `r` until it reports an error; returns that error and the data.
inline quazel::Error drain(quazel::ByteSource& r, Buf& out, size_t readSize = 4096) {
  out.clear();
  Buf p(readSize);
  for (;;) {
    quazel::IoResult res = r.Read(p);
    out.insert(out.end(), p.begin(), p.begin() + static_cast<ptrdiff_t>(res.n));
    if (res.err) return res.err;
  }
}

inline const quazel::Error sinkErr = quazel::Error::New("sink failed");

// Records every write as it came; the write numbered failAt (from 1) fails,
// taking nothing, and so does every one after it.
class RecordingSink final : public quazel::ByteSink {
 public:
  explicit RecordingSink(int failAt = 0) : failAt_(failAt) {}
  quazel::IoResult Write(std::span<const uint8_t> p) override {
    calls++;
    if (failAt_ != 0 && calls >= failAt_) return {0, sinkErr};
    writes.emplace_back(p.begin(), p.end());
    return {p.size(), quazel::Error()};
  }
  Buf all() const {
    Buf out;
    for (const Buf& w : writes) out.insert(out.end(), w.begin(), w.end());
    return out;
  }
  int calls = 0;
  std::vector<Buf> writes;

 private:
  int failAt_;
};

}  // namespace stream_test

#endif  // QUAZEL_TEST_UNIT_STREAM_TEST_UTIL_H_
