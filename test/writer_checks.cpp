// The stream Writer: a megabyte through and back, the exact bytes of a short
// stream, buffering across write sizes, Flush, Reset, and sink-write counts.
#include <deque>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "checks.h"
#include "quazel/io.h"
#include "quazel/stream.h"
#include "stream_check_util.h"
#include "test_util.h"

namespace quazel_test {
namespace {

using quazel::Error;
using quazel::IoResult;
using quazel::MemoryBuffer;

// The cast keeps the byte pattern of c, so a value above 127 would come through unchanged even
// where char is signed.
std::vector<uint8_t> repeated(size_t n, char c) {
  return std::vector<uint8_t>(n, static_cast<uint8_t>(c));
}

// Copies the text into owned storage, which lets a Case below hold its input by value next to the
// results of repeated.
std::vector<uint8_t> vectorOf(std::string_view s) {
  const auto b = bytesOf(s);
  return {b.begin(), b.end()};
}

// Counts the writes it receives and discards their bytes.
class writeCounter final : public quazel::ByteSink {
 public:
  // Reports the full length as written and no error, so the Writer sees a sink that always
  // succeeds. The count goes up once per call, whatever the length, an empty span included.
  IoResult Write(std::span<const uint8_t> p) override {
    count++;
    return {p.size(), Error()};
  }
  int64_t count = 0;
};

}  // namespace

// Round trip through the unbuffered writer. The reader is built straight after Write with no Flush
// or Close between, so the check also requires that Write has handed the complete stream to buf by
// the time it returns.
void TestFramingFormat(CheckContext& t) {
  // Five sections of noise and five of one repeated byte, so the stream
  // holds both compressed and stored chunks.
  constexpr size_t sectionLen = 100000;
  std::vector<uint8_t> src(10 * sectionLen);
  // The fixed seed gives the same input on each run with a given standard library. The
  // distribution draws int because the standard does not allow uint8_t as its result type.
  std::mt19937 rng(1);
  std::uniform_int_distribution<int> byte(0, 255);
  for (size_t k = 0; k < 10; k++) {
    for (size_t x = 0; x < sectionLen; x++) {
      // Even sections take noise, odd ones the section number: bytes 0 to 99999 are random, 100000
      // to 199999 are all 1, and the last section is all 9.
      src[k * sectionLen + x] =
          k % 2 == 0 ? static_cast<uint8_t>(byte(rng)) : static_cast<uint8_t>(k);
    }
  }

  MemoryBuffer buf;
  quazel::Writer w = quazel::NewWriter(&buf);
  if (IoResult r = w.Write(src); r.err) {
    t.ReportFatal("Write: encoding: %v", r.err);
  }
  quazel::Reader r = quazel::NewReader(&buf);
  std::vector<uint8_t> dst;
  if (Error err = quazel::ReadAll(r, dst)) {
    t.ReportFatal("ReadAll: decoding: %v", err);
  }
  if (Error err = cmp(dst, src)) {
    t.ReportFatal(err);
  }
}

// Pins the encoder's exact output, so a change in how matches are chosen fails here even if the
// stream still decodes. Results of the calls are dropped because a failed one would show up as a
// difference in the bytes. The three Flush calls set the chunk borders: the five writes after the
// second one end up in a single chunk of 68 + 3 + 20 + 20 + 1 = 112 bytes.
void TestWriterGoldenOutput(CheckContext& t) {
  MemoryBuffer buf;
  quazel::Writer w = quazel::NewBufferedWriter(&buf);
  // Declared after w and buf, so it is destroyed first, while the writer and its sink still exist.
  CloseOnExit closer(w);

  (void)w.Write(bytesOf("abcd"));
  (void)w.Flush();
  (void)w.Write(repeated(150, 'A'));
  (void)w.Flush();
  (void)w.Write(repeated(68, 'B'));
  (void)w.Write(bytesOf("efC"));
  (void)w.Write(repeated(20, 'C'));
  (void)w.Write(repeated(20, 'B'));
  (void)w.Write(bytesOf("g"));
  (void)w.Flush();

  // Each chunk length is three bytes, low byte first, and counts the 4 checksum bytes: 17 is 4 + 2
  // for the preamble + 2 for the literal + 3 copies of 3. The preamble 96 01 is 0x16 + 128 = 150,
  // matching 1 literal byte + 64 + 64 + 21 copied. In the last chunk, the copy at offset 90 starts
  // at position 91 and so reaches back to position 1, inside the run of "B".
  static const std::vector<uint8_t> want = {
      0xff, 0x06, 0x00, 0x00, 0x71, 0x55, 0x61, 0x5a, 0x65, 0x4c,  // identifier
      0x01, 0x08, 0x00, 0x00,                                      // stored, 8
      0x68, 0x10, 0xe6, 0xb6,                                      // crc "abcd"
      0x61, 0x62, 0x63, 0x64,                                      // "abcd"
      0x00, 0x11, 0x00, 0x00,                                      // compressed, 17
      0x5f, 0xeb, 0xf2, 0x10,                                      // crc 150 "A"
      0x96, 0x01,                                                  // preamble 150
      0x00, 0x41,                                                  // literal "A"
      0xfe, 0x01, 0x00,                                            // copy 64, 1
      0xfe, 0x01, 0x00,                                            // copy 64, 1
      0x52, 0x01, 0x00,                                            // copy 21, 1
      0x00, 0x18, 0x00, 0x00,                                      // compressed, 24
      0x30, 0x85, 0x69, 0xeb,                                      // crc of 112
      0x70,                                                        // preamble 112
      0x00, 0x42,                                                  // literal "B"
      0xee, 0x01, 0x00,                                            // copy 60, 1
      0x0d, 0x01,                                                  // copy 7, 1
      0x08, 0x65, 0x66, 0x43,                                      // literal "efC"
      0x4e, 0x01, 0x00,                                            // copy 20, 1
      0x4e, 0x5a, 0x00,                                            // copy 20, 90
      0x00, 0x67,                                                  // literal "g"
  };
  if (cmp(buf.bytes(), want)) {
    t.ReportFatal("\ngot:  % x\nwant: % x", buf.bytes(), want);
  }
}

void TestNewBufferedWriter(CheckContext& t) {
  // Sizes that fill the input buffer exactly, overflow a partly filled one
  // and bypass an empty one.
  const std::vector<uint8_t> inputs[] = {
      repeated(40000, 'a'),  repeated(150000, 'b'), repeated(60000, 'c'),
      repeated(120000, 'd'), repeated(30000, 'e'),
  };
  // The bits of i select which inputs are written, so the 32 rounds cover each subset in order.
  // With i = 5, bits 0 and 2 are set: 40000 "a" then 60000 "c", 100000 bytes in total. With i = 0
  // nothing is written, and closing and reading back must still succeed with an empty result.
  for (unsigned i = 0; i < 32; i++) {
    MemoryBuffer buf;
    quazel::Writer w = quazel::NewBufferedWriter(&buf);
    std::vector<uint8_t> want;
    bool writeFailed = false;
    for (int j = 0; j < 5; j++) {
      if ((i & (1u << j)) == 0) {
        continue;
      }
      if (IoResult r = w.Write(inputs[j]); r.err) {
        t.ReportError("i=%#02x: j=%d: Write: %v", i, j, r.err);
        // The break leaves only the inner loop; the flag carries the failure out so that the round
        // is not compared against a partial want.
        writeFailed = true;
        break;
      }
      want.insert(want.end(), inputs[j].begin(), inputs[j].end());
    }
    if (writeFailed) {
      continue;
    }
    // Buffered input may not have reached buf yet, so the writer is closed before the reader
    // starts.
    if (Error err = w.Close()) {
      t.ReportError("i=%#02x: Close: %v", i, err);
      continue;
    }
    quazel::Reader r = quazel::NewReader(&buf);
    std::vector<uint8_t> got;
    if (Error err = quazel::ReadAll(r, got)) {
      t.ReportError("i=%#02x: ReadAll: %v", i, err);
      continue;
    }
    if (Error err = cmp(got, want)) {
      t.ReportError("i=%#02x: %v", i, err);
    }
  }
}

void TestFlush(CheckContext& t) {
  MemoryBuffer buf;
  quazel::Writer w = quazel::NewBufferedWriter(&buf);
  CloseOnExit closer(w);
  if (IoResult r = w.Write(repeated(20, 'x')); r.err) {
    t.ReportFatal("Write: %v", r.err);
  }
  // Zero means that not even the stream identifier may go out before the flush.
  if (size_t n = buf.size(); n != 0) {
    t.ReportFatal("before Flush: %d bytes were written to the ByteSink, want 0", n);
  }
  if (Error err = w.Flush()) {
    t.ReportFatal("Flush: %v", err);
  }
  if (buf.size() == 0) {
    t.ReportFatal("after Flush: %d bytes were written to the ByteSink, want non-0", 0);
  }
}

// Reuses one writer for 21 streams, first unbuffered, then buffered. The writer starts with a null
// sink, so Reset has to come before the first Write. Each stream must decode on its own, which
// fails if Reset keeps state from the previous one, such as the identifier having been sent.
void TestWriterReset(CheckContext& t) {
  const std::vector<uint8_t> gold = streamGold();
  // Every sink stays alive until the check ends, so no writer ever points
  // at a dead one.
  std::deque<MemoryBuffer> sinks;
  for (const bool buffered : {false, true}) {
    quazel::Writer w = buffered ? quazel::NewBufferedWriter(nullptr) : quazel::NewWriter(nullptr);
    std::optional<CloseOnExit> closer;
    if (buffered) {
      closer.emplace(w);
    }
    bool failed = false;
    struct Pair {
      std::vector<uint8_t> decoded;
      std::span<const uint8_t> want;
    };
    std::vector<Pair> pairs;
    for (size_t i = 0; i <= 20; i++) {
      // A deque keeps references to its elements valid when it grows at the end; a vector could
      // move the buffers and leave the writer with a stale pointer.
      MemoryBuffer& buf = sinks.emplace_back();
      w.Reset(&buf);
      // Multiplying before dividing makes the last prefix the whole of gold whatever its size. For
      // 1000 bytes, i = 3 gives 150. The span only views gold, which outlives pairs.
      const auto want = std::span<const uint8_t>(gold).first(i * gold.size() / 20);
      if (IoResult r = w.Write(want); r.err) {
        t.ReportError("#%d: Write: %v", i, r.err);
        failed = true;
        continue;
      }
      if (buffered) {
        if (Error err = w.Flush()) {
          t.ReportError("#%d: Flush: %v", i, err);
          failed = true;
          continue;
        }
      }
      quazel::Reader r = quazel::NewReader(&buf);
      std::vector<uint8_t> decoded;
      if (Error err = quazel::ReadAll(r, decoded)) {
        t.ReportError("#%d: ReadAll: %v", i, err);
        failed = true;
        continue;
      }
      pairs.push_back({std::move(decoded), want});
    }
    // After a skipped stream, index k in pairs would no longer equal the stream number i printed
    // in the messages.
    if (failed) {
      continue;
    }
    for (size_t k = 0; k < pairs.size(); k++) {
      if (Error err = cmp(pairs[k].decoded, pairs[k].want)) {
        t.ReportError("#%d: %v", k, err);
      }
    }
  }
}

void TestWriterResetWithoutFlush(CheckContext& t) {
  MemoryBuffer a;
  MemoryBuffer b;
  quazel::Writer w = quazel::NewBufferedWriter(&a);
  if (IoResult r = w.Write(bytesOf("xxx")); r.err) {
    t.ReportFatal("Write #0: %v", r.err);
  }
  // "xxx" is still unflushed here, and Reset must drop it: carrying it over would make b decode to
  // "xxxyyy".
  w.Reset(&b);
  if (IoResult r = w.Write(bytesOf("yyy")); r.err) {
    t.ReportFatal("Write #1: %v", r.err);
  }
  if (Error err = w.Flush()) {
    t.ReportFatal("Flush: %v", err);
  }
  quazel::Reader r = quazel::NewReader(&b);
  std::vector<uint8_t> got;
  if (Error err = quazel::ReadAll(r, got)) {
    t.ReportFatal("ReadAll: %v", err);
  }
  if (Error err = cmp(got, bytesOf("yyy"))) {
    t.ReportFatal(err);
  }
}

// One writer serves the cases in order, so only the first includes the stream identifier; the
// second shows that the count stays at 1 without it.
void TestNumUnderlyingWrites(CheckContext& t) {
  struct Case {
    std::vector<uint8_t> input;
    int64_t want;
  };
  const Case cases[] = {
      // The first data of the stream: identifier, header and block in one.
      {repeated(100, 'x'), 1},
      {repeated(100, 'y'), 1},
      // Too little gain to compress: the header area, then the data.
      {vectorOf("ABCDEFGHIJKLMNOPQRST"), 2},
  };
  writeCounter counter;
  quazel::Writer w = quazel::NewBufferedWriter(&counter);
  CloseOnExit closer(w);
  for (size_t i = 0; i < std::size(cases); i++) {
    // Zeroed before Write rather than before Flush, so sink writes made by either call are
    // counted.
    counter.count = 0;
    if (IoResult r = w.Write(cases[i].input); r.err) {
      t.ReportError("#%d: Write: %v", i, r.err);
      continue;
    }
    if (Error err = w.Flush()) {
      t.ReportError("#%d: Flush: %v", i, err);
      continue;
    }
    if (counter.count != cases[i].want) {
      t.ReportError("#%d: got %d underlying writes, want %d", i, counter.count, cases[i].want);
    }
  }
}

}  // namespace quazel_test
