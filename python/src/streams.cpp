// The stream objects: StreamWriter and StreamReader run the library's
// Writer and Reader over a file descriptor or a Python file object;
// StreamCompressor and StreamDecompressor run the push coders
// (StreamEncoder, StreamDecoder), which take and give bytes in memory; and
// the one-shot stream functions.
#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "common.h"

namespace quazel_python {
namespace {

// A max_length argument: negative (or None) for no limit, else an int of
// up to 64 bits (OverflowError beyond, as io's functions raise).
size_t lengthLimit(py::handle maxLength) {
  if (maxLength.is_none()) {
    return SIZE_MAX;
  }
  PyObject* number = PyNumber_Index(maxLength.ptr());
  if (number == nullptr) {
    throw py::error_already_set();
  }
  const py::object asked = py::reinterpret_steal<py::object>(number);
  const int negative = PyObject_RichCompareBool(number, py::int_(0).ptr(), Py_LT);
  if (negative != 0) {
    if (negative < 0) {
      throw py::error_already_set();
    }
    return SIZE_MAX;
  }
  const uint64_t n = unsignedArgument(asked, "max_length");
  return n > SIZE_MAX ? SIZE_MAX : static_cast<size_t>(n);
}

// Room asked per step of the push decoder once the chunks begun are out.
constexpr size_t kSmallStep = 4096;

// A growing byte buffer that is written through its free tail, for output
// whose length is known only once it is made.
class OutputBuffer {
 public:
  // Room for at least `n` more bytes at the end.
  std::span<uint8_t> tail(size_t n) {
    if (capacity_ - size_ < n) {
      const size_t capacity = std::max(capacity_ * 2, size_ + n);
      auto bigger = std::make_unique_for_overwrite<uint8_t[]>(capacity);
      if (size_ > 0) {
        std::memcpy(bigger.get(), bytes_.get(), size_);
      }
      bytes_ = std::move(bigger);
      capacity_ = capacity;
    }
    return {bytes_.get() + size_, capacity_ - size_};
  }
  void commit(size_t n) noexcept { size_ += n; }
  [[nodiscard]] size_t size() const noexcept { return size_; }

  // The bytes as a bytes object; empties the buffer (keeping its memory).
  py::bytes take() {
    py::bytes out(reinterpret_cast<const char*>(bytes_.get()), size_);
    size_ = 0;
    return out;
  }

 private:
  std::unique_ptr<uint8_t[]> bytes_;
  size_t size_ = 0;
  size_t capacity_ = 0;
};

// Room asked of an OutputBuffer per step of a push coder: more than one
// whole chunk with its header, so each step can hand out a chunk at once.
constexpr size_t kStepRoom = 128 * 1024;

// The library's buffered (or parallel) Writer into a file.
class StreamWriter {
 public:
  StreamWriter(py::object file, int level, int threads, bool endMark, bool seekTable) {
    const quazel::WriterOptions options = writerOptions(level, threads, endMark, seekTable);
    sink_ = makeSink(file, failure_);
    file_ = std::move(file);
    writer_.emplace(withOptionsChecked([&] { return quazel::Writer(sink_.get(), options); }));
  }
  StreamWriter(const StreamWriter&) = delete;
  StreamWriter& operator=(const StreamWriter&) = delete;
  ~StreamWriter() {
    // The sink is not used after Close; dropping the Writer only joins its
    // workers, which never call Python.
    writer_.reset();
  }

  size_t write(py::handle data) {
    const ObjectLock::Held held(lock_);
    const BufferView in(data, false);
    const std::span<const uint8_t> src = in.bytes();
    quazel::Writer& writer = live();  // raises, so with the GIL
    quazel::IoResult r;
    {
      MaybeReleasedGil gil(mayEmitChunk(src.size()));
      r = writer.Write(src);
    }
    if (r.err) {
      raiseStreamError(r.err, failure_);
    }
    return src.size();
  }

  void flush() {
    const ObjectLock::Held held(lock_);
    quazel::Writer& writer = live();
    quazel::Error err;
    {
      py::gil_scoped_release gil;
      err = writer.Flush();
    }
    gathered_ = 0;
    if (err) {
      raiseStreamError(err, failure_);
    }
  }

  void close() {
    const ObjectLock::Held held(lock_);
    if (!writer_) {
      return;
    }
    quazel::Error err;
    {
      py::gil_scoped_release gil;
      err = writer_->Close();
      writer_.reset();
    }
    if (err) {
      raiseStreamError(err, failure_);
    }
  }

  [[nodiscard]] bool closed() const noexcept { return !writer_; }

 private:
  quazel::Writer& live() {
    if (!writer_) {
      raiseClosed();
    }
    return *writer_;
  }

  // Whether writing `n` more bytes may compress or write a chunk, going by
  // a count of the bytes the Writer's input buffer gathers. Small writes
  // that only fill the buffer keep the GIL.
  bool mayEmitChunk(size_t n) {
    gathered_ += n;
    if (n <= kReleaseGilAbove && gathered_ <= quazel::MaxChunkDataLen) {
      return false;
    }
    gathered_ %= quazel::MaxChunkDataLen;
    return true;
  }

  ObjectLock lock_;
  IoFailure failure_;
  py::object file_;  // kept alive while the sink refers to it
  std::unique_ptr<quazel::ByteSink> sink_;
  std::optional<quazel::Writer> writer_;
  size_t gathered_ = 0;
};

// Follows the chunk framing of the input a push decoder is given, reading
// only headers and block preambles, as they arrive (a header may be split
// between two pieces of input). It tells:
//   * how much data the chunks begun so far carry, so that decompress can
//     allocate its result once, at the right size; a claim is counted only
//     up to what its block's length can decode to, so hostile input cannot
//     make it allocate more than a small multiple of the input's size;
//   * where a stream has ended with its end chunk, and where input that
//     follows it is no further stream (a data chunk or reserved type right
//     after an end chunk and its skippable chunks): that is unused data.
// The decoder checks everything itself; this only looks.
class ChunkScanner {
 public:
  // Takes the bytes of `in` that belong to the stream and returns how many:
  // all of them, unless unused data begins within them.
  size_t feed(std::span<const uint8_t> in) noexcept {
    if (unused_) {
      return 0;
    }
    size_t i = 0;
    while (i < in.size()) {
      if (headerHave_ < quazel::ChunkHeaderLen) {
        if (headerHave_ == 0) {
          if (afterEnd_ && in[i] < quazel::ChunkTypeFirstSkippable) {
            unused_ = true;
            return i;
          }
        }
        header_[headerHave_++] = in[i++];
        if (headerHave_ == quazel::ChunkHeaderLen) {
          beginBody();
        }
        continue;
      }
      const size_t n = std::min(in.size() - i, bodyLen_ - bodyDone_);
      if (type_ == quazel::ChunkTypeCompressed && !counted_ && bodyDone_ < kPreambleEnd) {
        const size_t keep = std::min(n, kPreambleEnd - bodyDone_);
        std::memcpy(preamble_.data() + bodyDone_, in.data() + i, keep);
      }
      bodyDone_ += n;
      i += n;
      if (type_ == quazel::ChunkTypeCompressed && !counted_) {
        countPreamble();
      }
      if (bodyDone_ == bodyLen_) {
        endChunk();
      }
    }
    return in.size();
  }

  void reset() noexcept { *this = ChunkScanner(); }

  // Data the chunks begun so far carry, less what has been handed out.
  [[nodiscard]] uint64_t dataAhead() const noexcept { return dataAhead_; }
  void handedOut(size_t n) noexcept { dataAhead_ -= std::min<uint64_t>(dataAhead_, n); }

  [[nodiscard]] bool insideChunk() const noexcept { return headerHave_ > 0; }
  [[nodiscard]] bool ended() const noexcept { return afterEnd_ && !insideChunk(); }
  [[nodiscard]] bool unused() const noexcept { return unused_; }

 private:
  // A compressed chunk's checksum and the longest preamble (a 32-bit
  // varint) of its block.
  static constexpr size_t kPreambleEnd = quazel::ChunkChecksumLen + 5;

  void beginBody() noexcept {
    type_ = header_[0];
    bodyLen_ = static_cast<size_t>(header_[1]) | static_cast<size_t>(header_[2]) << 8 |
               static_cast<size_t>(header_[3]) << 16;
    bodyDone_ = 0;
    counted_ = false;
    if (type_ == quazel::ChunkTypeUncompressed && bodyLen_ > quazel::ChunkChecksumLen) {
      dataAhead_ += std::min(bodyLen_ - quazel::ChunkChecksumLen, quazel::MaxChunkDataLen);
    }
    if (type_ == quazel::ChunkTypeIdentifier) {
      afterEnd_ = false;
    }
    if (bodyLen_ == 0) {
      endChunk();
    }
  }

  // Counts a compressed chunk's data once its preamble has arrived (or the
  // body ends before the longest one could).
  void countPreamble() noexcept {
    uint64_t len = 0;
    int shift = 0;
    for (size_t p = quazel::ChunkChecksumLen; p < std::min(bodyDone_, kPreambleEnd); ++p) {
      len |= static_cast<uint64_t>(preamble_[p] & 0x7f) << shift;
      if ((preamble_[p] & 0x80) == 0) {
        counted_ = true;
        const uint64_t blockLen = bodyLen_ - quazel::ChunkChecksumLen;
        const auto plausible =
            static_cast<uint64_t>(quazel::MaxDecodedLen(static_cast<int64_t>(blockLen)));
        dataAhead_ += std::min({len, plausible, uint64_t{quazel::MaxChunkDataLen}});
        return;
      }
      shift += 7;
    }
  }

  void endChunk() noexcept {
    if (type_ == quazel::ChunkTypeEnd) {
      afterEnd_ = true;
    }
    headerHave_ = 0;
  }

  std::array<uint8_t, quazel::ChunkHeaderLen> header_{};
  size_t headerHave_ = 0;
  std::array<uint8_t, kPreambleEnd> preamble_{};
  uint8_t type_ = 0;
  size_t bodyLen_ = 0;
  size_t bodyDone_ = 0;
  bool counted_ = false;
  bool afterEnd_ = false;
  bool unused_ = false;
  uint64_t dataAhead_ = 0;
};

class StreamReader;

// The parallel Readers of Python file objects that are open. Their worker
// threads call the file object, taking the GIL; once Python starts shutting
// down it ends any thread that asks for the GIL, so before that (at exit,
// from an atexit function) each of them is stopped. Changed and read with
// the GIL held.
std::set<StreamReader*>& readersOfFileObjects() {
  static auto* readers = new std::set<StreamReader*>();  // never destroyed: used at exit
  return *readers;
}

// The library's Reader (or parallel Reader) of a file.
class StreamReader {
 public:
  StreamReader(py::object file, int threads, bool checkEndMark) {
    const quazel::ReaderOptions options = readerOptions(threads, checkEndMark);
    source_ = makeSource(file, failure_);
    file_ = std::move(file);
    reader_ = std::make_unique<quazel::Reader>(source_.get(), options);
    if (threads != 1 && !PyLong_Check(file_.ptr())) {
      readersOfFileObjects().insert(this);
    }
  }
  StreamReader(const StreamReader&) = delete;
  StreamReader& operator=(const StreamReader&) = delete;
  ~StreamReader() {
    readersOfFileObjects().erase(this);
    if (isFinalizing()) {
      // A parallel Reader's destructor waits for a read of its source in
      // progress, which may wait for the GIL that this thread holds until
      // the process ends: leave the Reader and its source to the exit.
      (void)reader_.release();
      (void)source_.release();
      return;
    }
    // The same wait, with the GIL free for the read to finish.
    py::gil_scoped_release gil;
    reader_.reset();
  }

  // Reads decoded bytes into `buffer`; returns how many, 0 at the end.
  size_t readinto(py::handle buffer) {
    const ObjectLock::Held held(lock_);
    const BufferView out(buffer, true);
    const std::span<uint8_t> dst = out.bytes();
    if (dst.empty()) {
      return 0;
    }
    quazel::Reader& reader = live();  // raises, so with the GIL
    quazel::IoResult r;
    {
      py::gil_scoped_release gil;
      r = reader.Read(dst);
    }
    if (r.err == quazel::EndOfStream) {
      return 0;
    }
    if (r.err) {
      if (r.err == failure_.error) {
        failure_.raise();
      }
      raiseStreamFailure(r.err, reader.Position());
    }
    return r.n;
  }

  // Starts over with a new stream: stops using the source, calls `rewind`
  // (which may reposition the file) and reads on from the file's position.
  void reset(const py::object& rewind) {
    const ObjectLock::Held held(lock_);
    quazel::Reader& reader = live();
    {
      py::gil_scoped_release gil;
      reader.Reset(nullptr);
    }
    if (!rewind.is_none()) {
      rewind();
    }
    reader.Reset(source_.get());
  }

  void close() {
    const ObjectLock::Held held(lock_);
    readersOfFileObjects().erase(this);
    py::gil_scoped_release gil;
    reader_.reset();
  }

  // Stops the reading ahead for good: waits for a read of the source in
  // progress and detaches the source, so later reads fail ("quazel: Reader
  // has no source") rather than call Python again.
  void detachSource() {
    const ObjectLock::Held held(lock_);
    readersOfFileObjects().erase(this);
    if (reader_) {
      py::gil_scoped_release gil;
      reader_->Reset(nullptr);
    }
  }

  [[nodiscard]] bool closed() const noexcept { return !reader_; }

 private:
  quazel::Reader& live() {
    if (!reader_) {
      raiseClosed();
    }
    return *reader_;
  }

  ObjectLock lock_;
  IoFailure failure_;
  py::object file_;  // kept alive while the source refers to it
  std::unique_ptr<quazel::ByteSource> source_;
  std::unique_ptr<quazel::Reader> reader_;
};

// The push encoder: data in, stream bytes out, piece by piece.
class StreamCompressor {
 public:
  StreamCompressor(int level, bool endMark, bool seekTable)
      : encoder_(withOptionsChecked(
            [&] { return quazel::StreamEncoder(writerOptions(level, 1, endMark, seekTable)); })) {}

  py::bytes compress(py::handle data) {
    const ObjectLock::Held held(lock_);
    const BufferView in(data, false);
    std::span<const uint8_t> rest = in.bytes();
    quazel::Error err;
    {
      MaybeReleasedGil gil(rest.size() > kReleaseGilAbove);
      while (!rest.empty() && !err) {
        const quazel::StreamStep step = encoder_.Encode(rest, out_.tail(kStepRoom));
        out_.commit(step.produced);
        rest = rest.subspan(step.consumed);
        err = step.err;
      }
    }
    return takeOutput(err);
  }

  // Ends the current chunk (finish=false) or the stream (finish=true) and
  // returns everything not yet returned.
  py::bytes flush(bool finish) {
    const ObjectLock::Held held(lock_);
    quazel::Error err;
    {
      MaybeReleasedGil gil(true);
      do {
        const std::span<uint8_t> room = out_.tail(kStepRoom);
        const quazel::StreamStep step = finish ? encoder_.Finish(room) : encoder_.Flush(room);
        out_.commit(step.produced);
        err = step.err;
      } while (!err && encoder_.Pending() > 0);
    }
    return takeOutput(err);
  }

 private:
  py::bytes takeOutput(const quazel::Error& err) {
    if (err) {
      out_.take();
      raise(err == quazel::ErrClosed ? PyExc_ValueError : errorType, err.message());
    }
    return out_.take();
  }

  ObjectLock lock_;
  quazel::StreamEncoder encoder_;
  OutputBuffer out_;
};

// A bytes object filled in place, at a size known (or guessed) beforehand,
// grown only when the guess falls short and cut to its length at the end:
// the push decoder writes the result straight into the bytes it returns.
class BytesBuilder {
 public:
  // Room for at least `atLeast` more bytes. May be called with the GIL
  // released: it takes the GIL to allocate.
  std::span<uint8_t> room(size_t atLeast) {
    if (!bytes_ || capacity_ - size_ < atLeast) {
      const py::gil_scoped_acquire gil;
      // Never 0: an empty bytes object is shared, and cannot be resized.
      const size_t capacity = std::max({capacity_ + capacity_ / 2, size_ + atLeast, size_t{1}});
      if (bytes_) {
        bytes_ = shrinkBytes(std::move(*bytes_), capacity);  // grows as well
      } else {
        bytes_.emplace(newBytes(capacity));
      }
      capacity_ = capacity;
    }
    return writableBytes(*bytes_).subspan(size_);
  }
  // The room left, without growing (empty before the first room()).
  [[nodiscard]] std::span<uint8_t> spare() const {
    return bytes_ ? writableBytes(*bytes_).subspan(size_) : std::span<uint8_t>();
  }
  void commit(size_t n) noexcept { size_ += n; }
  [[nodiscard]] size_t size() const noexcept { return size_; }

  py::bytes take() {
    if (!bytes_ || size_ == 0) {
      bytes_.reset();
      capacity_ = size_ = 0;
      return py::bytes();
    }
    py::bytes out =
        size_ == capacity_ ? std::move(*bytes_) : shrinkBytes(std::move(*bytes_), size_);
    bytes_.reset();
    capacity_ = size_ = 0;
    return out;
  }

 private:
  std::optional<py::bytes> bytes_;
  size_t size_ = 0;
  size_t capacity_ = 0;
};

// The push decoder: stream bytes in, verified data out, piece by piece.
// Input the decoder has not taken yet (when max_length stopped the output)
// waits here and is decoded first on the next call. Data verified before a
// failure is handed out first; the failure is raised by the next call.
class StreamDecompressor {
 public:
  explicit StreamDecompressor(bool checkEndMark)
      : decoder_(quazel::StreamDecoder(readerOptions(1, checkEndMark))) {}

  py::bytes decompress(py::handle data, py::handle maxLength) {
    const ObjectLock::Held held(lock_);
    const BufferView in(data, false);
    std::span<const uint8_t> fresh = in.bytes();
    const size_t limit = lengthLimit(maxLength);
    if (failed_ && out_.size() == 0) {
      raiseFailure();
    }
    const size_t used = scanner_.feed(fresh);
    if (used < fresh.size() || scanner_.unused()) {
      unused_.insert(unused_.end(), fresh.begin() + static_cast<ptrdiff_t>(used), fresh.end());
      fresh = fresh.first(used);
    }
    {
      MaybeReleasedGil gil(fresh.size() + waiting_.size() > kReleaseGilAbove);
      if (!waiting_.empty()) {
        waiting_.insert(waiting_.end(), fresh.begin(), fresh.end());
        std::vector<uint8_t> input = std::move(waiting_);
        waiting_.clear();
        decode(input, limit);
      } else {
        decode(fresh, limit);
      }
    }
    if (failed_ && out_.size() == 0) {
      raiseFailure();
    }
    return out_.take();
  }

  // Whether decompress needs more input before it can hand out more data.
  [[nodiscard]] bool needsInput() {
    const ObjectLock::Held held(lock_);
    return waiting_.empty() && decoder_.Pending() == 0;
  }

  // Whether the input so far ends between two chunks, so it could end here.
  [[nodiscard]] bool atChunkBoundary() {
    const ObjectLock::Held held(lock_);
    return waiting_.empty() && decoder_.AtChunkBoundary();
  }

  // The input so far ends with a whole stream (its end chunk read), or
  // finish() has found the input to end cleanly.
  [[nodiscard]] bool eof() {
    const ObjectLock::Held held(lock_);
    return !failed_ && (finished_ || (scanner_.ended() && waiting_.empty()));
  }

  // Input after the end of a stream that is no further stream.
  [[nodiscard]] py::bytes unusedData() {
    const ObjectLock::Held held(lock_);
    return {reinterpret_cast<const char*>(unused_.data()), unused_.size()};
  }

  // Ends the input: returns the data still held back, then raises
  // CorruptError if the input ended inside a chunk.
  py::bytes finish() {
    const ObjectLock::Held held(lock_);
    if (failed_ && out_.size() == 0) {
      raiseFailure();
    }
    {
      MaybeReleasedGil gil(true);
      std::vector<uint8_t> input = std::move(waiting_);
      waiting_.clear();
      decode(input, SIZE_MAX);
      if (!failed_) {
        failed_ = decoder_.Finish();
        finished_ = !failed_;
      }
    }
    if (failed_ && out_.size() == 0) {
      raiseFailure();
    }
    return out_.take();
  }

  void reset() {
    const ObjectLock::Held held(lock_);
    decoder_.Reset();
    scanner_.reset();
    failed_ = quazel::Error();
    finished_ = false;
    waiting_.clear();
    unused_.clear();
    out_.take();
  }

 private:
  // Decodes `in` into out_ until `limit` bytes are out or nothing is left
  // to do; input not taken is kept in waiting_. A failure is kept in
  // failed_, with the data verified before it in out_.
  void decode(std::span<const uint8_t> in, size_t limit) {
    if (failed_) {
      return;  // the decoder's error sticks, even where it is not asked
    }
    // The data of every chunk begun, in one allocation, which the decoder
    // fills straight from the input; the chunks after the last data (the
    // end chunk, a seek table) are read with whatever room is left.
    const uint64_t expected = std::max<uint64_t>(scanner_.dataAhead(), decoder_.Pending());
    const size_t first = static_cast<size_t>(std::min<uint64_t>(expected, limit));
    if (first > out_.size()) {
      (void)out_.room(first - out_.size());
    }
    while (out_.size() < limit && (!in.empty() || decoder_.Pending() > 0)) {
      const std::span<uint8_t> spare = out_.spare();
      const quazel::StreamStep step =
          decoder_.Decode(in, spare.first(std::min(spare.size(), limit - out_.size())));
      out_.commit(step.produced);
      scanner_.handedOut(step.produced);
      in = in.subspan(step.consumed);
      if (step.err) {
        failed_ = step.err;
        break;
      }
      if (step.produced == 0 && step.consumed == 0) {
        if (decoder_.Pending() == 0) {
          break;
        }
        // More data than the chunks begun announce, which only input the
        // decoder will refuse can make: small steps.
        (void)out_.room(std::min(limit - out_.size(), kSmallStep));
      }
    }
    waiting_.assign(in.begin(), in.end());
  }

  // Raises the kept failure, worded from where the decoder saw it.
  [[noreturn]] void raiseFailure() { raiseStreamFailure(failed_, decoder_.Position()); }

  ObjectLock lock_;
  quazel::StreamDecoder decoder_;
  ChunkScanner scanner_;
  quazel::Error failed_;
  bool finished_ = false;
  std::vector<uint8_t> waiting_;
  std::vector<uint8_t> unused_;
  BytesBuilder out_;
};

// The stream format in one call: data in, a whole stream out, written into
// a result of the most the stream can take (MaxStreamLen; a seek table,
// which that leaves out, grows it once at the end).
py::bytes compressStream(py::handle data, int level, bool endMark, bool seekTable) {
  const BufferView in(data, false);
  std::span<const uint8_t> rest = in.bytes();
  quazel::StreamEncoder encoder = withOptionsChecked(
      [&] { return quazel::StreamEncoder(writerOptions(level, 1, endMark, seekTable)); });
  const uint64_t bound = quazel::MaxStreamLen(rest.size(), endMark);
  if (bound > static_cast<uint64_t>(PY_SSIZE_T_MAX)) {
    raise(tooLargeErrorType, quazel::ErrTooLarge.message());
  }
  BytesBuilder out;
  (void)out.room(static_cast<size_t>(bound));
  quazel::Error err;
  {
    MaybeReleasedGil gil(rest.size() > kReleaseGilAbove);
    while (!rest.empty() && !err) {
      const quazel::StreamStep step = encoder.Encode(rest, out.room(1));
      out.commit(step.produced);
      rest = rest.subspan(step.consumed);
      err = step.err;
    }
    size_t ask = 1;  // whatever room is left; more where that made no progress
    do {
      const quazel::StreamStep step = encoder.Finish(out.room(ask));
      out.commit(step.produced);
      ask = step.produced == 0 ? kStepRoom : 1;
      err = err ? err : step.err;
    } while (!err && encoder.Pending() > 0);
  }
  if (err) {
    raiseDecodeError(err);
  }
  return out.take();
}

// A whole stream (or several concatenated) in one call: a Reader over the
// input, which decodes each chunk where it lies in the input, straight into
// a result of the size the chunk headers announce.
py::bytes decompressStream(py::handle data, bool checkEndMark) {
  const BufferView in(data, false);
  const std::span<const uint8_t> src = in.bytes();
  ChunkScanner scanner;
  const size_t used = scanner.feed(src);
  if (used < src.size()) {
    raise(corruptErrorType, "quazel: corrupt input (data after the end of the stream at offset " +
                                std::to_string(used) + ")");
  }
  BytesBuilder out;
  quazel::SpanSource source(src);
  quazel::Reader reader(&source, readerOptions(1, checkEndMark));
  quazel::IoResult r;
  (void)out.room(static_cast<size_t>(std::min<uint64_t>(scanner.dataAhead(), PY_SSIZE_T_MAX)));
  {
    MaybeReleasedGil gil(src.size() > kReleaseGilAbove);
    for (;;) {
      // The rest of the announced size; once it is full, an empty read
      // finds the end without growing the result.
      r = reader.Read(out.spare());
      out.commit(r.n);
      if (r.err) {
        break;
      }
      if (r.n == 0) {
        (void)out.room(1);  // data the headers did not announce
      }
    }
  }
  if (r.err != quazel::EndOfStream) {
    raiseStreamFailure(r.err, reader.Position());
  }
  return out.take();
}

}  // namespace

// Run at exit, before Python starts shutting down: see readersOfFileObjects.
void stopReadersOfFileObjects() {
  const std::vector<StreamReader*> readers(readersOfFileObjects().begin(),
                                           readersOfFileObjects().end());
  for (StreamReader* reader : readers) {
    reader->detachSource();
  }
}

void addStreamObjects(py::module_& m) {
  m.def("compress_stream", &compressStream, py::arg("data"), py::arg("level") = kDefaultLevel,
        py::arg("end_mark") = true, py::arg("seek_table") = true);
  m.def("decompress_stream", &decompressStream, py::arg("data"), py::arg("check_end_mark") = true);

  py::class_<StreamWriter>(m, "StreamWriter")
      .def(py::init<py::object, int, int, bool, bool>(), py::arg("file"),
           py::arg("level") = kDefaultLevel, py::arg("threads") = 1, py::arg("end_mark") = true,
           py::arg("seek_table") = true)
      .def("write", &StreamWriter::write, py::arg("data"))
      .def("flush", &StreamWriter::flush)
      .def("close", &StreamWriter::close)
      .def_property_readonly("closed", &StreamWriter::closed);

  py::class_<StreamReader>(m, "StreamReader")
      .def(py::init<py::object, int, bool>(), py::arg("file"), py::arg("threads") = 1,
           py::arg("check_end_mark") = true)
      .def("readinto", &StreamReader::readinto, py::arg("buffer"))
      .def("reset", &StreamReader::reset, py::arg("rewind") = py::none())
      .def("close", &StreamReader::close)
      .def_property_readonly("closed", &StreamReader::closed);

  py::class_<StreamCompressor>(m, "StreamCompressor")
      .def(py::init<int, bool, bool>(), py::arg("level") = kDefaultLevel,
           py::arg("end_mark") = true, py::arg("seek_table") = true)
      .def("compress", &StreamCompressor::compress, py::arg("data"))
      .def("flush", &StreamCompressor::flush, py::arg("finish") = true);

  py::class_<StreamDecompressor>(m, "StreamDecompressor")
      .def(py::init<bool>(), py::arg("check_end_mark") = true)
      .def("decompress", &StreamDecompressor::decompress, py::arg("data"),
           py::arg("max_length") = -1)
      .def_property_readonly("needs_input", &StreamDecompressor::needsInput)
      .def_property_readonly("at_chunk_boundary", &StreamDecompressor::atChunkBoundary)
      .def_property_readonly("eof", &StreamDecompressor::eof)
      .def_property_readonly("unused_data", &StreamDecompressor::unusedData)
      .def("finish", &StreamDecompressor::finish)
      .def("reset", &StreamDecompressor::reset);
}

}  // namespace quazel_python
