// Helpers shared by the fuzz targets: reading a fuzzer's input as a script,
// scripted sources, and the comparison of a stream Reader with the
// independent model of the stream format in ref/stream_model.h.
#ifndef QUAZEL_FUZZ_FUZZ_UTIL_H_
#define QUAZEL_FUZZ_FUZZ_UTIL_H_

#include <algorithm>
#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <span>
#include <string_view>
#include <vector>

#include "quazel/errors.h"
#include "quazel/io.h"
#include "quazel/stream.h"
#include "refcodec.h"
#include "stream_model.h"

// The entry point every target defines; libFuzzer or the replay driver
// calls it.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace fuzz {

using Buf = refstream::Buf;

// The file being replayed, named in failure reports; null under libFuzzer,
// which saves the input itself.
inline const char* currentInput = nullptr;

[[noreturn]] inline void fail(const char* file, int line, const char* what,
                              std::string_view detail) {
  std::fprintf(stderr, "%s:%d: check failed: %s", file, line, what);
  if (!detail.empty()) {
    std::fprintf(stderr, " (%.*s)", static_cast<int>(detail.size()), detail.data());
  }
  if (currentInput != nullptr) {
    std::fprintf(stderr, "\n  input: %s", currentInput);
  }
  std::fputc('\n', stderr);
  std::abort();
}

}  // namespace fuzz

// A property of the code under test. Failing one aborts, which libFuzzer
// reports as a crash and saves the input.
#define FUZZ_CHECK(cond) ((cond) ? (void)0 : ::fuzz::fail(__FILE__, __LINE__, #cond, {}))
#define FUZZ_CHECK_MSG(cond, detail) \
  ((cond) ? (void)0 : ::fuzz::fail(__FILE__, __LINE__, #cond, (detail)))

namespace fuzz {

// ---------------------------------------------------------------------------
// Reading the input as a script

// Takes values from the front of the fuzzer's input. Past its end every
// value is 0 and every span empty, so any input is a complete script.
class Input {
 public:
  Input(const uint8_t* data, size_t size) : rest_(data, size) {}

  uint8_t byte() {
    if (rest_.empty()) return 0;
    const uint8_t b = rest_[0];
    rest_ = rest_.subspan(1);
    return b;
  }
  uint16_t u16() {
    const uint16_t lo = byte();
    return static_cast<uint16_t>(lo | byte() << 8);
  }
  std::span<const uint8_t> take(size_t n) {
    const auto t = rest_.first(std::min(n, rest_.size()));
    rest_ = rest_.subspan(t.size());
    return t;
  }
  std::span<const uint8_t> rest() { return take(rest_.size()); }
  [[nodiscard]] bool empty() const { return rest_.empty(); }

 private:
  std::span<const uint8_t> rest_;
};

// A size for a read, a write or a source's piece: mostly small (0 and 1
// included), sometimes large, and sometimes exactly at one of the format's
// boundaries.
inline size_t sizeFromCode(uint8_t code) {
  static constexpr std::array<size_t, 16> boundaries = {
      3, 4, 5, 6, 10, 16, 17, 4096, 65535, 65536, 65537, 65540, 76494, 76495, 131072, 200000};
  if (code < 128) return code;
  if (code < 240) return static_cast<size_t>(code - 127) * 97;  // 97 .. 10864
  return boundaries[code - 240];
}

// A list of sizes taken in turn, round and round. Never all zero, so that a
// loop over it always makes progress.
class SizeCycle {
 public:
  SizeCycle() = default;
  explicit SizeCycle(std::span<const uint8_t> codes, size_t fallback) {
    for (uint8_t c : codes) sizes_.push_back(sizeFromCode(c));
    if (std::all_of(sizes_.begin(), sizes_.end(), [](size_t s) { return s == 0; })) {
      sizes_.push_back(fallback);
    }
  }
  size_t next() {
    const size_t s = sizes_[pos_];
    pos_ = (pos_ + 1) % sizes_.size();
    return s;
  }

 private:
  std::vector<size_t> sizes_;
  size_t pos_ = 0;
};

// The model of the format and its fixers (ref/stream_model.h).
using namespace refstream;

inline const char* nameOf(const quazel::Error& e) {
  if (!e) return "none";
  if (e == quazel::EndOfStream) return "EndOfStream";
  if (e == quazel::UnexpectedEndOfStream) return "UnexpectedEndOfStream";
  if (e == quazel::ErrCorrupt) return "ErrCorrupt";
  if (e == quazel::ErrUnsupported) return "ErrUnsupported";
  if (e == quazel::ErrUnsupportedCopy4Tag) return "errUnsupportedCopy4Tag";
  return e.message().data();
}

// Reads `r` to its end into `out`; returns the error it ended with.
inline quazel::Error readToEnd(quazel::ByteSource& r, Buf& out) {
  out.clear();
  Buf p(4096);
  for (;;) {
    const quazel::IoResult res = r.Read(p);
    out.insert(out.end(), p.begin(), p.begin() + static_cast<ptrdiff_t>(res.n));
    if (res.err) return res.err;
  }
}

// ---------------------------------------------------------------------------
// Sources

// How a scripted source ends, once all its bytes are out.
struct SourceEnd {
  quazel::Error err = quazel::EndOfStream;
  bool withLastBytes = false;  // the error comes together with the last bytes
};

// The error of a source that fails in its own way.
inline const quazel::Error& sourceFailure() {
  static const quazel::Error e = quazel::Error::New("fuzz: source failed");
  return e;
}

inline SourceEnd sourceEndFromCode(uint8_t code) {
  static const quazel::Error* const errs[] = {&quazel::EndOfStream, &quazel::UnexpectedEndOfStream,
                                              &sourceFailure()};
  return {*errs[(code & 3) % 3], (code & 4) != 0};
}

// A ByteSource over fixed bytes that hands them out in pieces of scripted
// sizes. A piece of size 0 is a read that returns nothing and no error;
// the read after it delivers at least one byte, so a reader that asks again
// always gets somewhere. Counts its calls, which may come from a parallel
// Reader's own thread.
class PieceSource final : public quazel::ByteSource {
 public:
  // With `inPlace`, ReadInPlace hands out whatever is asked for while
  // enough is left, as an in-memory source does.
  PieceSource(std::span<const uint8_t> bytes, SizeCycle pieces, SourceEnd end, bool inPlace = false)
      : rest_(bytes), pieces_(std::move(pieces)), end_(std::move(end)), inPlace_(inPlace) {}

  std::span<const uint8_t> ReadInPlace(size_t n) override {
    calls++;
    if (!inPlace_ || n > rest_.size()) return {};
    const std::span<const uint8_t> out = rest_.first(n);
    rest_ = rest_.subspan(n);
    return out;
  }

  quazel::IoResult Read(std::span<uint8_t> p) override {
    calls++;
    if (rest_.empty()) return {0, end_.err};
    size_t n = pieces_.next();
    if (n == 0 && !lastWasEmpty_ && !p.empty()) {
      lastWasEmpty_ = true;
      return {0, quazel::Error()};
    }
    lastWasEmpty_ = false;
    n = std::min({std::max<size_t>(n, 1), p.size(), rest_.size()});
    if (n > 0) std::memcpy(p.data(), rest_.data(), n);
    rest_ = rest_.subspan(n);
    if (rest_.empty() && end_.withLastBytes) return {n, end_.err};
    return {n, quazel::Error()};
  }

  std::atomic<int> calls = 0;

 private:
  std::span<const uint8_t> rest_;
  SizeCycle pieces_;
  SourceEnd end_;
  bool inPlace_;
  bool lastWasEmpty_ = false;
};

// ---------------------------------------------------------------------------
// The Reader against the model

// How a Reader uses its source.
enum class SourceUse {
  kOnDemand,   // only within Read, and never again once Read has failed
  kReadAhead,  // on a thread of its own, possibly past the chunk that failed
};

// Reads `r` with the scripted read sizes and checks every call against what
// the model says the stream yields. Stops after `maxReads` calls (0: only
// at the error). Returns the data handed out.
inline Buf readAgainstModel(quazel::ByteSource& r, const PieceSource& source,
                            const StreamOutcome& want, SizeCycle readSizes, size_t maxReads = 0,
                            SourceUse use = SourceUse::kOnDemand) {
  Buf got;
  Buf p;
  size_t chunk = 0;    // the next chunk of `want` to be fetched
  size_t pending = 0;  // bytes of the current chunk not yet handed out
  Buf expected;
  for (size_t call = 0; maxReads == 0 || call < maxReads; call++) {
    const size_t size = readSizes.next();
    p.assign(size, 0xee);
    const quazel::IoResult res = r.Read(p);
    FUZZ_CHECK(res.n <= size);

    if (pending == 0 && chunk < want.chunks.size()) {
      pending = want.chunks[chunk].size();
      expected.assign(want.chunks[chunk].begin(), want.chunks[chunk].end());
      chunk++;
    }
    if (pending == 0) {
      // Nothing left: the Reader must report the end, and keep reporting it
      // without asking its source again.
      FUZZ_CHECK_MSG(res.n == 0 && res.err == want.end, nameOf(res.err));
      const int calls = source.calls;
      const quazel::IoResult again = r.Read(p);
      FUZZ_CHECK(again.n == 0 && again.err == want.end);
      FUZZ_CHECK(use == SourceUse::kReadAhead || source.calls == calls);
      return got;
    }
    const size_t n = std::min(size, pending);
    FUZZ_CHECK_MSG(!res.err, nameOf(res.err));
    FUZZ_CHECK(res.n == n);
    const size_t offset = expected.size() - pending;
    FUZZ_CHECK(std::equal(p.begin(), p.begin() + static_cast<ptrdiff_t>(n),
                          expected.begin() + static_cast<ptrdiff_t>(offset)));
    FUZZ_CHECK(std::all_of(p.begin() + static_cast<ptrdiff_t>(n), p.end(),
                           [](uint8_t b) { return b == 0xee; }));
    got.insert(got.end(), p.begin(), p.begin() + static_cast<ptrdiff_t>(n));
    pending -= n;
  }
  return got;
}

inline Buf concat(const std::vector<Buf>& parts) {
  Buf out;
  for (const Buf& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// Decodes `stream` with a StreamDecoder, handing it the input in pieces
// of `pieces` sizes and output room of `rooms` sizes (at least 1 byte).
// Returns the data and the end as a Reader reports it: EndOfStream at a
// clean end. Checks that an error sticks and that every call progresses.
inline quazel::Error pushDecode(std::span<const uint8_t> stream, SizeCycle pieces, SizeCycle rooms,
                                Buf& out, bool checkEndMark = false) {
  quazel::StreamDecoder dec({.checkEndMark = checkEndMark});
  out.clear();
  Buf room;
  size_t pos = 0;
  while (pos < stream.size() || dec.Pending() > 0) {
    auto in = stream.subspan(pos, std::min(pieces.next(), stream.size() - pos));
    do {
      room.resize(std::max<size_t>(1, rooms.next()));
      const quazel::StreamStep step = dec.Decode(in, room);
      FUZZ_CHECK(step.consumed <= in.size() && step.produced <= room.size());
      out.insert(out.end(), room.begin(), room.begin() + static_cast<ptrdiff_t>(step.produced));
      if (step.err) {
        FUZZ_CHECK(dec.Decode(in, room).err == step.err);
        FUZZ_CHECK(dec.Finish() == step.err);
        return step.err;
      }
      FUZZ_CHECK(step.consumed > 0 || step.produced > 0 || (in.empty() && dec.Pending() == 0));
      in = in.subspan(step.consumed);
      pos += step.consumed;
    } while (!in.empty());
  }
  const quazel::Error end = dec.Finish();
  return end ? end : quazel::EndOfStream;
}

// Encodes `data` with a StreamEncoder, handing it the input in pieces of
// `pieces` sizes and output room of `rooms` sizes, then Finish.
inline Buf pushEncode(std::span<const uint8_t> data, SizeCycle pieces, SizeCycle rooms,
                      const quazel::WriterOptions& options = {}) {
  quazel::StreamEncoder enc(options);
  Buf out;
  Buf room;
  auto take = [&](const quazel::StreamStep& step) {
    FUZZ_CHECK(!step.err);
    out.insert(out.end(), room.begin(), room.begin() + static_cast<ptrdiff_t>(step.produced));
  };
  size_t pos = 0;
  while (pos < data.size()) {
    room.resize(std::max<size_t>(1, rooms.next()));
    const auto in =
        data.subspan(pos, std::min(std::max<size_t>(1, pieces.next()), data.size() - pos));
    const quazel::StreamStep step = enc.Encode(in, room);
    FUZZ_CHECK(step.consumed > 0 || step.produced > 0);
    take(step);
    pos += step.consumed;
  }
  do {
    room.resize(std::max<size_t>(1, rooms.next()));
    take(enc.Finish(room));
  } while (enc.Pending() > 0);
  FUZZ_CHECK(enc.Encode(data, room).err == quazel::ErrClosed);
  return out;
}

// The length of an encoder's destination for `choice` % 4: none, one byte
// short of `bound` (so it is not used), exactly `bound`, or `extra` bytes
// beyond it.
inline size_t encodeDestinationLen(unsigned choice, size_t bound, size_t extra) {
  switch (choice % 4) {
    case 0:
      return 0;
    case 1:
      return bound - 1;
    case 2:
      return bound;
    default:
      return bound + extra;
  }
}

// An encoder's destination of `len` bytes at the front of a larger buffer
// filled with a known pattern, so that any byte written where it should not
// be shows.
class GuardedDestination {
 public:
  explicit GuardedDestination(size_t len) : len_(len), buf_(len + guardLen) {
    for (size_t k = 0; k < buf_.size(); k++) buf_[k] = pattern(k);
  }
  std::span<uint8_t> span() { return {buf_.data(), len_}; }
  // Whether every byte from `from` on (counted from the destination's
  // start, up to the end of the guard) still holds the pattern.
  bool untouchedFrom(size_t from) const {
    for (size_t k = from; k < buf_.size(); k++) {
      if (buf_[k] != pattern(k)) return false;
    }
    return true;
  }

 private:
  static constexpr size_t guardLen = 64;
  static uint8_t pattern(size_t k) { return static_cast<uint8_t>(0xc3 ^ (k * 29)); }

  size_t len_;
  Buf buf_;
};

}  // namespace fuzz

#endif  // QUAZEL_FUZZ_FUZZ_UTIL_H_
