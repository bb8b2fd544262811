// Fuzzer-chosen writes, flushes, closes and resets through a stream Writer
// into sinks, one of which may fail at a chosen write; then every sink is
// read back through a Reader.
//
// For every kind of Writer: errors stick exactly until Reset, no sink is
// written after a failure, each sink decodes as the stream model says, and
// a sink that saw no failure and no dropped data decodes to exactly what was
// written (and so do the push decoder's, and the push encoder makes of it
// what an unbuffered Writer makes of one Write). A model of the writer written from its rules also
// predicts every byte each sink receives (chunk cuts, compressed or stored, the identifier,
// checksums, and the blocks, which come from the reference encoder) and the
// result of every call: exactly for the buffered and unbuffered Writers;
// for the parallel ones, which must write what a buffered Writer writes,
// up to the first sink failure of a stream, after which they may report it
// late, but by the next Flush or Close.
//
// Input:
//   byte 0     the kind of Writer
//   bytes 1-2  the sink write (counted from 1 over all sinks) that fails;
//              0: none
//   byte 3     how many bytes of it the failing sink takes (255: all)
//   byte 4     number of read-size codes (low 3 bits); the codes follow
//   then operations, each an opcode byte and its arguments:
//     0-2  Write: a size code and a seed byte; the opcode's bits 3-4
//          choose the data (repeating, noise, runs in noise, the input)
//     3    Flush      4  Close
//     5    Reset to a new sink      6  Reset to the same sink
//     7    Write the next n input bytes, n from the next byte
#include <cstdint>
#include <memory>
#include <vector>

#include "fuzz_util.h"
#include "quazel/stream.h"
#include "stream/stream_internal.h"

namespace {

using fuzz::Buf;
using quazel::Error;
using quazel::IoResult;

// Total bytes one input may write, to keep every run short.
constexpr size_t writeBudget = size_t{1} << 19;
constexpr size_t blockSize = 65536;

const Error& sinkFailure() {
  static const Error e = Error::New("fuzz: sink failed");
  return e;
}

// Which sink write fails, counted over all sinks of one side (the Writer's
// or the model's), and how much of it the sink takes before failing.
struct FailPlan {
  uint32_t failAt = 0;
  size_t take = 0;
  uint32_t writes = 0;
};

// Records what it is given; the planned write fails after taking a part.
class FaultySink final : public quazel::ByteSink {
 public:
  explicit FaultySink(FailPlan* plan) : plan_(plan) {}
  IoResult Write(std::span<const uint8_t> p) override {
    if (++plan_->writes == plan_->failAt) {
      const size_t n = std::min(plan_->take, p.size());
      bytes.insert(bytes.end(), p.begin(), p.begin() + static_cast<ptrdiff_t>(n));
      failed = true;
      committedAtFailure = committed.size();
      return {n, sinkFailure()};
    }
    bytes.insert(bytes.end(), p.begin(), p.end());
    return {p.size(), Error()};
  }
  Buf bytes;
  bool failed = false;
  // Kept by the model: the data of the chunks it has written completely,
  // and how much of it there was when the failing write came.
  Buf committed;
  size_t committedAtFailure = 0;

 private:
  FailPlan* plan_;
};

// The Writer's rules, step by step, over a FaultySink of the model's own.
class WriterModel {
 public:
  WriterModel(bool buffered, FaultySink* sink) : buffered_(buffered), sink_(sink) {}

  IoResult Write(std::span<const uint8_t> p) {
    if (!buffered_) return write(p);
    size_t nRet = 0;
    while (p.size() > blockSize - ibuf_.size() && !err_) {
      size_t n;
      if (ibuf_.empty()) {
        n = write(p).n;
      } else {
        n = blockSize - ibuf_.size();
        ibuf_.insert(ibuf_.end(), p.begin(), p.begin() + static_cast<ptrdiff_t>(n));
        (void)Flush();
      }
      nRet += n;
      p = p.subspan(n);
    }
    if (err_) return {nRet, err_};
    ibuf_.insert(ibuf_.end(), p.begin(), p.end());
    return {nRet + p.size(), Error()};
  }

  Error Flush() {
    if (err_) return err_;
    if (ibuf_.empty()) return {};
    (void)write(ibuf_);
    ibuf_.clear();
    return err_;
  }

  Error Close() {
    (void)Flush();
    Error ret = err_;
    if (!err_) err_ = quazel::ErrClosed;
    return ret;
  }

  [[nodiscard]] const Error& err() const { return err_; }

  void Reset(FaultySink* sink) {
    sink_ = sink;
    err_ = Error();
    ibuf_.clear();
    wroteHeader_ = false;
  }

 private:
  IoResult write(std::span<const uint8_t> p) {
    if (err_) return {0, err_};
    size_t nRet = 0;
    while (!p.empty()) {
      const auto u = p.first(std::min(p.size(), blockSize));
      p = p.subspan(u.size());
      if (Error e = writeChunk(u)) {
        err_ = e;
        return {nRet, err_};
      }
      nRet += u.size();
    }
    return {nRet, Error()};
  }

  // One sink write for a compressed chunk, two for a stored one; the
  // identifier rides in front of the first chunk of a stream.
  Error writeChunk(std::span<const uint8_t> u) {
    Buf head;
    if (!wroteHeader_) {
      wroteHeader_ = true;
      head.assign(quazel::StreamIdentifierChunk.begin(), quazel::StreamIdentifierChunk.end());
    }
    const Buf block = refcodec::encode(u);
    const bool compressed = block.size() < u.size() - u.size() / 8;
    const size_t len = 4 + (compressed ? block.size() : u.size());
    head.push_back(compressed ? 0x00 : 0x01);
    for (int k = 0; k < 3; k++) head.push_back(static_cast<uint8_t>(len >> (8 * k)));
    uint8_t sum[4];
    fuzz::putLe32(sum, fuzz::maskedCrc(u));
    head.insert(head.end(), sum, sum + 4);
    if (compressed) head.insert(head.end(), block.begin(), block.end());
    if (IoResult r = sink_->Write(head); r.err) return r.err;
    if (!compressed) {
      if (IoResult r = sink_->Write(u); r.err) return r.err;
    }
    sink_->committed.insert(sink_->committed.end(), u.begin(), u.end());
    return {};
  }

  bool buffered_;
  FaultySink* sink_;
  Buf ibuf_;
  Error err_;
  bool wroteHeader_ = false;
};

// The operations every kind of Writer offers.
class StreamWriter {
 public:
  virtual ~StreamWriter() = default;
  virtual IoResult Write(std::span<const uint8_t> p) = 0;
  virtual Error Flush() = 0;
  virtual Error Close() = 0;
  virtual void Reset(quazel::ByteSink* sink) = 0;
};

template <class W>
class WriterAdapter final : public StreamWriter {
 public:
  explicit WriterAdapter(W w) : w_(std::move(w)) {}
  IoResult Write(std::span<const uint8_t> p) override { return w_.Write(p); }
  Error Flush() override { return w_.Flush(); }
  Error Close() override { return w_.Close(); }
  void Reset(quazel::ByteSink* sink) override { w_.Reset(sink); }

 private:
  W w_;
};

template <class W>
std::unique_ptr<StreamWriter> adapt(W w) {
  return std::make_unique<WriterAdapter<W>>(std::move(w));
}

// How closely WriterModel predicts a kind of Writer.
enum class Model {
  // Every result and every byte each sink receives.
  kExact,
  // Every byte each sink receives. The results too, as long as the sink
  // has not failed in the current stream; after that an error may be
  // reported some calls late, but by the next Flush or Close at the latest.
  kSameBytes,
};

struct WriterKind {
  const char* name;
  std::unique_ptr<StreamWriter> (*make)(quazel::ByteSink* sink);
  bool buffered;  // the rules WriterModel follows
  Model model;
  int readBackThreads;  // 0: read back with a plain Reader
};

const WriterKind writerKinds[] = {
    {"unbuffered", [](quazel::ByteSink* s) { return adapt(quazel::NewWriter(s)); }, false,
     Model::kExact, 0},
    {"buffered", [](quazel::ByteSink* s) { return adapt(quazel::NewBufferedWriter(s)); }, true,
     Model::kExact, 0},
    {"parallel, 2 threads",
     [](quazel::ByteSink* s) {
       return adapt(quazel::Writer(s, quazel::WriterOptions{.concurrency = 2}));
     },
     true, Model::kSameBytes, 2},
    {"parallel, 4 threads",
     [](quazel::ByteSink* s) {
       return adapt(quazel::Writer(s, quazel::WriterOptions{.concurrency = 4}));
     },
     true, Model::kSameBytes, 3},
};

// Fills `out` with `n` bytes of the chosen sort.
void makeData(Buf& out, size_t n, uint8_t sort, uint8_t seed, std::span<const uint8_t> input) {
  out.resize(n);
  uint32_t x = 0x9e3779b9u ^ (static_cast<uint32_t>(seed) * 0x01000193u);
  auto next = [&x] {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    return x;
  };
  switch (sort & 3) {
    case 0: {  // a short pattern, repeated: compresses well
      const size_t period = seed % 64 + 1;
      for (size_t k = 0; k < n; k++) out[k] = static_cast<uint8_t>('a' + (k % period) * 7 % 26);
      break;
    }
    case 1:  // noise: stored
      for (size_t k = 0; k < n; k++) out[k] = static_cast<uint8_t>(next());
      break;
    case 2:  // runs in noise: near the compress-or-store line
      for (size_t k = 0; k < n;) {
        const size_t run = next() % 300 + 1;
        const bool noisy = next() % 2 != 0;
        const uint8_t c = static_cast<uint8_t>(next());
        for (size_t e = std::min(n, k + run); k < e; k++)
          out[k] = noisy ? static_cast<uint8_t>(next()) : c;
      }
      break;
    default:  // the fuzzer's own bytes, round and round
      for (size_t k = 0; k < n; k++) out[k] = input.empty() ? 0 : input[(k + seed) % input.size()];
      break;
  }
}

// What the Writer contract alone says about one stream of results: the
// first error sticks until Reset, and a successful Close leaves it closed.
struct ContractTracker {
  Error stuck;

  void write(const IoResult& r, size_t len) {
    FUZZ_CHECK(r.n <= len);
    if (stuck) {
      FUZZ_CHECK_MSG(r.n == 0 && r.err == stuck, fuzz::nameOf(r.err));
      return;
    }
    FUZZ_CHECK(r.err || r.n == len);
    stuck = r.err;
  }
  void flush(const Error& e) {
    if (stuck) {
      FUZZ_CHECK(e == stuck);
      return;
    }
    stuck = e;
  }
  void close(const Error& e) {
    if (stuck) {
      FUZZ_CHECK(e == stuck);
      return;
    }
    stuck = e ? e : quazel::ErrClosed;
  }
};

// What each sink should decode to, as far as the data written says.
struct SinkExpectation {
  Buf data;
  bool exact = true;  // false once a failure or dropped data blurs it
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::span<const uint8_t> whole(data, size);
  fuzz::Input in(data, size);
  const WriterKind& kind = writerKinds[in.byte() % std::size(writerKinds)];
  FailPlan plan;
  plan.failAt = in.u16();
  const uint8_t takeCode = in.byte();
  plan.take = takeCode == 255 ? SIZE_MAX : takeCode;
  FailPlan modelPlan = plan;
  const auto readCodes = in.take(in.byte() & 7);

  std::vector<std::unique_ptr<FaultySink>> sinks;
  std::vector<std::unique_ptr<FaultySink>> modelSinks;
  std::vector<SinkExpectation> expect;
  auto newSink = [&] {
    sinks.push_back(std::make_unique<FaultySink>(&plan));
    modelSinks.push_back(std::make_unique<FaultySink>(&modelPlan));
    expect.emplace_back();
  };
  newSink();
  std::unique_ptr<StreamWriter> w = kind.make(sinks.back().get());
  WriterModel model(kind.buffered, modelSinks.back().get());
  // Whether the results of a call must be the model's: always for an exact
  // model, otherwise until the model's sink fails in the current stream.
  auto resultsPredicted = [&] {
    return kind.model == Model::kExact || model.err() != sinkFailure();
  };
  size_t current = 0;
  ContractTracker contract;
  bool mayHoldData = false;  // a Write since the last successful Flush or Close

  Buf buf;
  size_t budget = writeBudget;
  auto doWrite = [&](std::span<const uint8_t> p) {
    const Error before = contract.stuck;
    const uint32_t writesBefore = plan.writes;
    const IoResult r = w->Write(p);
    contract.write(r, p.size());
    if (before) FUZZ_CHECK(plan.writes == writesBefore);  // nothing sent after a failure
    const IoResult m = model.Write(p);
    if (resultsPredicted()) {
      FUZZ_CHECK(r.n == m.n);
      FUZZ_CHECK_MSG(r.err == m.err, fuzz::nameOf(r.err));
    }
    if (!r.err) {
      expect[current].data.insert(expect[current].data.end(), p.begin(), p.end());
      mayHoldData = mayHoldData || !p.empty();
    } else if (!before) {
      expect[current].exact = false;
    }
  };
  auto doFlushOrClose = [&](bool close) {
    const Error before = contract.stuck;
    const uint32_t writesBefore = plan.writes;
    const Error e = close ? w->Close() : w->Flush();
    if (close) {
      contract.close(e);
    } else {
      contract.flush(e);
    }
    if (before) FUZZ_CHECK(plan.writes == writesBefore);
    const Error m = close ? model.Close() : model.Flush();
    if (resultsPredicted()) FUZZ_CHECK_MSG(e == m, fuzz::nameOf(e));
    // Every chunk is out by now, so any failure has been reported.
    FUZZ_CHECK_MSG(contract.stuck == model.err(), fuzz::nameOf(contract.stuck));
    if (!e && !before) mayHoldData = false;
    if (e && !before) expect[current].exact = false;
  };

  while (!in.empty()) {
    const uint8_t op = in.byte();
    switch (op % 8) {
      case 0:
      case 1:
      case 2: {
        const size_t n = std::min(fuzz::sizeFromCode(in.byte()), budget);
        budget -= n;
        makeData(buf, n, static_cast<uint8_t>(op >> 3), in.byte(), whole);
        doWrite(buf);
        break;
      }
      case 3:
        doFlushOrClose(false);
        break;
      case 4:
        doFlushOrClose(true);
        break;
      case 5:
      case 6: {
        if (mayHoldData) expect[current].exact = false;  // dropped unless flushed
        if (op % 8 == 5) {
          newSink();
          current = sinks.size() - 1;
        }
        w->Reset(sinks[current].get());
        model.Reset(modelSinks[current].get());
        contract = ContractTracker();
        mayHoldData = false;
        break;
      }
      default:
        doWrite(in.take(in.byte()));
        break;
    }
  }
  doFlushOrClose(true);

  const fuzz::SizeCycle readSizes(readCodes, 4096);
  const fuzz::SizeCycle pieces(readCodes, 65536);
  for (size_t k = 0; k < sinks.size(); k++) {
    const FaultySink& sink = *sinks[k];
    FUZZ_CHECK(sink.bytes == modelSinks[k]->bytes);
    const fuzz::StreamOutcome want = fuzz::modelStream(sink.bytes, quazel::EndOfStream);
    fuzz::PieceSource source(sink.bytes, pieces, {});
    quazel::Reader r =
        kind.readBackThreads == 0
            ? quazel::NewReader(&source)
            : quazel::Reader(&source, quazel::ReaderOptions{.concurrency = kind.readBackThreads});
    const Buf got = fuzz::readAgainstModel(
        r, source, want, readSizes, 0,
        kind.readBackThreads == 0 ? fuzz::SourceUse::kOnDemand : fuzz::SourceUse::kReadAhead);
    if (expect[k].exact && !sink.failed) {
      FUZZ_CHECK_MSG(want.end == quazel::EndOfStream, fuzz::nameOf(want.end));
      FUZZ_CHECK(got == expect[k].data);
    }
    // The chunks written completely before a failure decode; after a
    // partial chunk nothing else need.
    const FaultySink& m = *modelSinks[k];
    if (m.failed) {
      FUZZ_CHECK(got.size() >= m.committedAtFailure);
      FUZZ_CHECK(std::equal(m.committed.begin(),
                            m.committed.begin() + static_cast<ptrdiff_t>(m.committedAtFailure),
                            got.begin()));
    } else {
      FUZZ_CHECK(got == m.committed);
    }

    // The push coders over the same bytes: the decoder gives the Reader's
    // data and end; the encoder, fed the data in pieces, writes what an
    // unbuffered Writer writes for one Write of it, which decodes back.
    Buf pushed;
    FUZZ_CHECK(fuzz::pushDecode(sink.bytes, pieces, readSizes, pushed) == want.end);
    FUZZ_CHECK(pushed == got);
    quazel::MemoryBuffer oneWrite;
    quazel::Writer one = quazel::NewWriter(&oneWrite);
    FUZZ_CHECK(!one.Write(got).err && !one.Close());
    const Buf encoded = fuzz::pushEncode(got, readSizes, pieces);
    FUZZ_CHECK(std::equal(encoded.begin(), encoded.end(), oneWrite.bytes().begin(),
                          oneWrite.bytes().end()));
    FUZZ_CHECK(fuzz::pushDecode(encoded, readSizes, pieces, pushed) == quazel::EndOfStream);
    FUZZ_CHECK(pushed == got);
  }
  return 0;
}
