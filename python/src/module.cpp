// quazel._quazel: the extension module behind the Python package.
//
// It offers the block functions (compress, decompress, decoded_length) and
// four stream objects: StreamWriter and StreamReader, which run the
// library's Writer and Reader over a file descriptor or a Python file
// object, and StreamCompressor and StreamDecompressor over the push coders
// (StreamEncoder, StreamDecoder), which take and give bytes in memory.
// The package's Python code builds quazel.open and its file objects on top.
//
// The GIL. Work on more than a few KiB runs with the GIL released, so other
// Python threads go on meanwhile. Whenever the library calls back into a
// Python file object, the callback takes the GIL again, from whichever
// thread the library calls it on (a parallel Reader reads its source on
// threads of its own). Every call into a Reader or Writer that may wait for
// such a callback therefore runs with the GIL released.
//
// Errors. Decoding failures raise quazel.CorruptError or
// quazel.UnsupportedError with the library's message. An exception raised
// by a Python file object, or an OS error of a file descriptor, travels
// through the library as an error value of its own and is raised again, as
// it was, once the library call has returned.
#include <Python.h>
#include <cxxabi.h>
#include <pybind11/pybind11.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstring>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "quazel/quazel.h"

namespace py = pybind11;

namespace {

// Inputs and outputs above this many bytes are worked on with the GIL
// released; below it, releasing and taking the GIL again would cost more
// than the work.
constexpr size_t kReleaseGilAbove = 4096;

constexpr int kDefaultLevel = quazel::DefaultEncodeLevel;

// The exception types, made when the module is imported.
PyObject* errorType = nullptr;
PyObject* corruptErrorType = nullptr;
PyObject* unsupportedErrorType = nullptr;
PyObject* tooLargeErrorType = nullptr;

[[noreturn]] void raise(PyObject* type, std::string_view message) {
  PyErr_SetString(type, std::string(message).c_str());
  throw py::error_already_set();
}

bool isCorruptInput(const quazel::Error& err) {
  return err == quazel::ErrCorrupt || err == quazel::ErrTruncated || err == quazel::ErrEndMismatch;
}

bool isUnsupportedInput(const quazel::Error& err) {
  return err == quazel::ErrUnsupported || err == quazel::ErrUnsupportedCopy4Tag;
}

// Raises the exception for an error that decoding a block or a stream met:
// a broken rule of the format (a truncated stream, a mismatched end chunk
// included) is corrupt input; a reserved feature is unsupported input.
[[noreturn]] void raiseDecodeError(const quazel::Error& err) {
  raise(isCorruptInput(err)       ? corruptErrorType
        : isUnsupportedInput(err) ? unsupportedErrorType
                                  : errorType,
        err.message());
}

void checkLevel(int level) {
  if (!quazel::IsValidEncodeLevel(level)) {
    raise(PyExc_ValueError, "quazel: level must be " + std::to_string(quazel::MinEncodeLevel) +
                                " to " + std::to_string(quazel::MaxEncodeLevel) + ", not " +
                                std::to_string(level));
  }
}

void checkThreads(int threads) {
  if (threads < 0) {
    raise(PyExc_ValueError,
          "quazel: threads must be 0 (all cores) or more, not " + std::to_string(threads));
  }
}

bool isFinalizing() noexcept {
#if PY_VERSION_HEX >= 0x030D0000
  return Py_IsFinalizing() != 0;
#else
  return _Py_IsFinalizing() != 0;
#endif
}

// Releases the GIL for its lifetime when asked to.
class MaybeReleasedGil {
 public:
  explicit MaybeReleasedGil(bool release) {
    if (release) {
      released_.emplace();
    }
  }

 private:
  std::optional<py::gil_scoped_release> released_;
};

// Serialises calls on one stream object made from several Python threads:
// the library's objects belong to one caller at a time, and their calls run
// with the GIL released. A call that finds the object busy waits without
// the GIL (the busy call may need it for a file callback). A call made
// from within a file callback of the same object is refused.
class ObjectLock {
 public:
  class Held {
   public:
    explicit Held(ObjectLock& lock) : lock_(&lock) {
      if (lock.owner_.load() == std::this_thread::get_id()) {
        raise(PyExc_RuntimeError,
              "quazel: the object is used from within one of its own file calls");
      }
      if (!lock.mutex_.try_lock()) {
        py::gil_scoped_release gil;
        lock.mutex_.lock();
      }
      lock.owner_.store(std::this_thread::get_id());
    }
    Held(const Held&) = delete;
    Held& operator=(const Held&) = delete;
    ~Held() {
      lock_->owner_.store(std::thread::id());
      lock_->mutex_.unlock();
    }

   private:
    ObjectLock* lock_;
  };

 private:
  std::mutex mutex_;
  std::atomic<std::thread::id> owner_{};
};

// The bytes of any object that supports the buffer protocol, viewed without
// a copy for as long as this object lives. The exporter cannot resize the
// bytes meanwhile (a bytearray refuses while a view exists).
class BufferView {
 public:
  BufferView(py::handle object, bool writable) {
    if (PyObject_GetBuffer(object.ptr(), &view_, writable ? PyBUF_WRITABLE : PyBUF_SIMPLE) != 0) {
      throw py::error_already_set();
    }
  }
  BufferView(const BufferView&) = delete;
  BufferView& operator=(const BufferView&) = delete;
  ~BufferView() { PyBuffer_Release(&view_); }

  [[nodiscard]] std::span<uint8_t> bytes() const noexcept {
    return {static_cast<uint8_t*>(view_.buf), static_cast<size_t>(view_.len)};
  }

 private:
  Py_buffer view_{};
};

// A new bytes object of `size` bytes, not yet filled in.
py::bytes newBytes(size_t size) {
  PyObject* raw = PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(size));
  if (raw == nullptr) {
    throw py::error_already_set();
  }
  return py::reinterpret_steal<py::bytes>(raw);
}

std::span<uint8_t> writableBytes(const py::bytes& bytes) {
  return {reinterpret_cast<uint8_t*>(PyBytes_AS_STRING(bytes.ptr())),
          static_cast<size_t>(PyBytes_GET_SIZE(bytes.ptr()))};
}

// Shortens a bytes object made by newBytes, which nobody else has seen yet.
py::bytes shrinkBytes(py::bytes bytes, size_t size) {
  PyObject* raw = bytes.release().ptr();
  if (_PyBytes_Resize(&raw, static_cast<Py_ssize_t>(size)) != 0) {
    throw py::error_already_set();
  }
  return py::reinterpret_steal<py::bytes>(raw);
}

// ---------------------------------------------------------------------------
// Block functions

py::bytes compress(py::handle data, int level) {
  checkLevel(level);
  BufferView in(data, false);
  const std::span<const uint8_t> src = in.bytes();
  const int64_t bound = quazel::MaxEncodedLen(static_cast<int64_t>(src.size()));
  if (bound < 0) {
    raise(tooLargeErrorType, quazel::ErrTooLarge.message());
  }
  py::bytes out = newBytes(static_cast<size_t>(bound));
  size_t encodedLen = 0;
  {
    MaybeReleasedGil gil(src.size() > kReleaseGilAbove);
    encodedLen =
        quazel::Encode(writableBytes(out), src, quazel::EncodeOptions{.level = level}).size();
  }
  return shrinkBytes(std::move(out), encodedLen);
}

// The library rejects a claim longer than MaxDecodedLen without
// allocating; checking it here first keeps a hostile preamble from making
// us allocate the claimed length either.

py::bytes decompress(py::handle data) {
  BufferView in(data, false);
  const std::span<const uint8_t> src = in.bytes();
  const quazel::DecodedLenResult claimed = quazel::DecodedLen(src);
  if (claimed.err) {
    raiseDecodeError(claimed.err);
  }
  const auto len = static_cast<uint64_t>(claimed.len);
  if (claimed.len > quazel::MaxDecodedLen(static_cast<int64_t>(src.size()))) {
    // Let the library name the fault (corrupt, or an unsupported element).
    const quazel::DecodeResult r = quazel::Decode({}, src);
    raiseDecodeError(r.err ? r.err : quazel::ErrCorrupt);
  }
  py::bytes out = newBytes(static_cast<size_t>(len));
  quazel::DecodeResult r;
  {
    MaybeReleasedGil gil(len > kReleaseGilAbove);
    r = quazel::Decode(writableBytes(out), src);
  }
  if (r.err) {
    raiseDecodeError(r.err);
  }
  return out;
}

int64_t decodedLength(py::handle data) {
  BufferView in(data, false);
  const quazel::DecodedLenResult r = quazel::DecodedLen(in.bytes());
  if (r.err) {
    raiseDecodeError(r.err);
  }
  return r.len;
}

int64_t maxCompressedLength(int64_t n) {
  const int64_t bound = n < 0 ? -1 : quazel::MaxEncodedLen(n);
  if (bound < 0) {
    raise(tooLargeErrorType, quazel::ErrTooLarge.message());
  }
  return bound;
}

// ---------------------------------------------------------------------------
// The block functions as plain CPython functions (vectorcall): their calls
// are mostly on small inputs, where pybind11's general dispatch would cost
// more than the work.

// Runs `body`, which returns a new reference, turning C++ exceptions into
// the pending Python error (and nullptr).
template <typename Body>
PyObject* guarded(Body body) noexcept {
  try {
    return body().release().ptr();
  } catch (py::error_already_set& e) {
    e.restore();
  } catch (const std::bad_alloc&) {
    PyErr_NoMemory();
  } catch (const std::exception& e) {
    PyErr_SetString(PyExc_RuntimeError, e.what());
  }
  return nullptr;
}

// Fills `out` (one slot per name, null when not given) from a vectorcall's
// positional and keyword arguments; the first `required` are required.
void parseArguments(const char* function, std::span<const char* const> names, size_t required,
                    PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                    std::span<PyObject*> out) {
  const auto positional = static_cast<size_t>(nargs);
  if (positional > names.size()) {
    raise(PyExc_TypeError, std::string(function) + "() takes at most " +
                               std::to_string(names.size()) + " arguments (" +
                               std::to_string(positional) + " given)");
  }
  std::fill(out.begin(), out.end(), nullptr);
  std::copy(args, args + positional, out.begin());
  const Py_ssize_t keywords = kwnames == nullptr ? 0 : PyTuple_GET_SIZE(kwnames);
  for (Py_ssize_t k = 0; k < keywords; ++k) {
    PyObject* key = PyTuple_GET_ITEM(kwnames, k);
    size_t i = 0;
    while (i < names.size() && PyUnicode_CompareWithASCIIString(key, names[i]) != 0) {
      ++i;
    }
    if (i == names.size() || out[i] != nullptr) {
      raise(PyExc_TypeError, std::string(function) + "() got " +
                                 (i == names.size() ? "an unexpected" : "multiple values for") +
                                 " keyword argument '" + PyUnicode_AsUTF8(key) + "'");
    }
    out[i] = args[positional + static_cast<size_t>(k)];
  }
  for (size_t i = 0; i < required; ++i) {
    if (out[i] == nullptr) {
      raise(PyExc_TypeError,
            std::string(function) + "() missing required argument '" + names[i] + "'");
    }
  }
}

int levelArgument(PyObject* level) {
  if (level == nullptr) {
    return kDefaultLevel;
  }
  const long value = PyLong_AsLong(level);
  if (value == -1 && PyErr_Occurred() != nullptr) {
    throw py::error_already_set();
  }
  if (value < INT_MIN || value > INT_MAX) {
    raise(PyExc_ValueError, "quazel: level out of range");
  }
  return static_cast<int>(value);
}

PyObject* compressCall(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded([&] {
    static constexpr std::array<const char*, 2> kNames{"data", "level"};
    std::array<PyObject*, 2> in{};
    parseArguments("compress", kNames, 1, args, nargs, kwnames, in);
    return compress(in[0], levelArgument(in[1]));
  });
}

PyObject* decompressCall(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded([&] {
    static constexpr std::array<const char*, 1> kNames{"data"};
    std::array<PyObject*, 1> in{};
    parseArguments("decompress", kNames, 1, args, nargs, kwnames, in);
    return decompress(in[0]);
  });
}

PyObject* decodedLengthCall(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded([&] {
    static constexpr std::array<const char*, 1> kNames{"data"};
    std::array<PyObject*, 1> in{};
    parseArguments("decoded_length", kNames, 1, args, nargs, kwnames, in);
    return py::int_(decodedLength(in[0]));
  });
}

// The signatures on the first line, before "--", are what inspect reads.
PyMethodDef blockFunctions[] = {
    {"compress", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&compressCall)),
     METH_FASTCALL | METH_KEYWORDS,
     "compress($module, /, data, level=1)\n--\n\n"
     "Compresses a bytes-like object as one block and returns the block as bytes."},
    {"decompress", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&decompressCall)),
     METH_FASTCALL | METH_KEYWORDS,
     "decompress($module, /, data)\n--\n\n"
     "Decompresses one block and returns its data as bytes."},
    {"decoded_length",
     reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&decodedLengthCall)),
     METH_FASTCALL | METH_KEYWORDS,
     "decoded_length($module, /, data)\n--\n\n"
     "Returns the decoded length a block declares, reading only its preamble."},
    {nullptr, nullptr, 0, nullptr},
};

// ---------------------------------------------------------------------------
// Sources and sinks

// Carries a failure of a source or sink across the library: the library
// sees `error`, an error value of its own identity; the Python exception or
// the OS error behind it waits here until it is raised again.
class IoFailure {
 public:
  const quazel::Error error = quazel::Error::New("quazel: the file failed");

  // Keeps the exception being handled. Call with the GIL held.
  void keepCurrentException() { exception_ = std::current_exception(); }
  void keepOsError(int errnum) { errnum_ = errnum; }

  // Raises what was kept: the Python exception the first time, and then,
  // as the library keeps returning the error, a quazel.Error that says so.
  // Call with the GIL held.
  [[noreturn]] void raise() {
    if (exception_) {
      std::exception_ptr e = std::exchange(exception_, nullptr);
      exceptionRaised_ = true;
      std::rethrow_exception(e);
    }
    if (exceptionRaised_) {
      ::raise(errorType, "quazel: the file failed before");
    }
    errno = errnum_;
    PyErr_SetFromErrno(PyExc_OSError);
    throw py::error_already_set();
  }

 private:
  std::exception_ptr exception_;
  bool exceptionRaised_ = false;
  int errnum_ = EIO;
};

// Reads a file descriptor, which it neither owns nor closes.
class DescriptorSource final : public quazel::ByteSource {
 public:
  DescriptorSource(int fd, IoFailure& failure) noexcept : fd_(fd), failure_(&failure) {}

  [[nodiscard]] quazel::IoResult Read(std::span<uint8_t> p) override {
    if (p.empty()) {
      return {0, quazel::Error()};
    }
    for (;;) {
      const ssize_t n = ::read(fd_, p.data(), p.size());
      if (n > 0) {
        return {static_cast<size_t>(n), quazel::Error()};
      }
      if (n == 0) {
        return {0, quazel::EndOfStream};
      }
      if (errno != EINTR) {
        failure_->keepOsError(errno);
        return {0, failure_->error};
      }
    }
  }

 private:
  int fd_;
  IoFailure* failure_;
};

// Writes a file descriptor, which it neither owns nor closes.
class DescriptorSink final : public quazel::ByteSink {
 public:
  DescriptorSink(int fd, IoFailure& failure) noexcept : fd_(fd), failure_(&failure) {}

  [[nodiscard]] quazel::IoResult Write(std::span<const uint8_t> p) override {
    size_t done = 0;
    while (done < p.size()) {
      const ssize_t n = ::write(fd_, p.data() + done, p.size() - done);
      if (n > 0) {
        done += static_cast<size_t>(n);
      } else if (n < 0 && errno == EINTR) {
        continue;
      } else {
        failure_->keepOsError(n == 0 ? EIO : errno);
        return {done, failure_->error};
      }
    }
    return {done, quazel::Error()};
  }

 private:
  int fd_;
  IoFailure* failure_;
};

// Reads a Python file object through its read method, taking the GIL for
// each call. The bytes it returns are copied, so the file object never
// sees (or keeps) the library's buffers.
class FileObjectSource final : public quazel::ByteSource {
 public:
  FileObjectSource(py::object read, IoFailure& failure)
      : read_(std::move(read)), failure_(&failure) {}
  ~FileObjectSource() override {
    py::gil_scoped_acquire gil;
    read_ = py::object();
  }

  [[nodiscard]] quazel::IoResult Read(std::span<uint8_t> p) override {
    if (p.empty()) {
      return {0, quazel::Error()};
    }
    if (isFinalizing()) {
      // Taking the GIL now would end this thread (Python ends threads
      // that ask for it once it is shutting down).
      failure_->keepOsError(EPIPE);
      return {0, failure_->error};
    }
    py::gil_scoped_acquire gil;
    try {
      const py::object got = read_(p.size());
      if (got.is_none()) {
        raise(PyExc_BlockingIOError,
              "quazel: the file had no data ready (non-blocking files are not supported)");
      }
      const BufferView view(got, false);
      const std::span<uint8_t> bytes = view.bytes();
      if (bytes.empty()) {
        return {0, quazel::EndOfStream};
      }
      if (bytes.size() > p.size()) {
        raise(PyExc_ValueError, "quazel: the file's read returned more bytes than asked for");
      }
      std::memcpy(p.data(), bytes.data(), bytes.size());
      return {bytes.size(), quazel::Error()};
    } catch (abi::__forced_unwind&) {
      throw;  // a thread being ended must unwind all the way
    } catch (...) {
      failure_->keepCurrentException();
      return {0, failure_->error};
    }
  }

 private:
  py::object read_;
  IoFailure* failure_;
};

// Writes a Python file object through its write method, taking the GIL for
// each call and handing it a copy of the bytes. A write that returns a
// count below what it was given is continued with the rest; None counts as
// everything written, as buffered files return no count at all.
class FileObjectSink final : public quazel::ByteSink {
 public:
  FileObjectSink(py::object write, IoFailure& failure)
      : write_(std::move(write)), failure_(&failure) {}
  ~FileObjectSink() override {
    py::gil_scoped_acquire gil;
    write_ = py::object();
  }

  [[nodiscard]] quazel::IoResult Write(std::span<const uint8_t> p) override {
    py::gil_scoped_acquire gil;
    size_t done = 0;
    try {
      while (done < p.size()) {
        const std::span<const uint8_t> rest = p.subspan(done);
        const py::object n =
            write_(py::bytes(reinterpret_cast<const char*>(rest.data()), rest.size()));
        if (n.is_none()) {
          return {p.size(), quazel::Error()};
        }
        const auto taken = n.cast<size_t>();
        if (taken == 0 || taken > rest.size()) {
          raise(PyExc_OSError, "quazel: the file's write took " + std::to_string(taken) + " of " +
                                   std::to_string(rest.size()) + " bytes");
        }
        done += taken;
      }
      return {done, quazel::Error()};
    } catch (abi::__forced_unwind&) {
      throw;  // a thread being ended must unwind all the way
    } catch (...) {
      failure_->keepCurrentException();
      return {done, failure_->error};
    }
  }

 private:
  py::object write_;
  IoFailure* failure_;
};

// An int is a file descriptor; anything else a file object.
std::unique_ptr<quazel::ByteSource> makeSource(const py::object& file, IoFailure& failure) {
  if (PyLong_Check(file.ptr())) {
    return std::make_unique<DescriptorSource>(file.cast<int>(), failure);
  }
  return std::make_unique<FileObjectSource>(file.attr("read"), failure);
}

std::unique_ptr<quazel::ByteSink> makeSink(const py::object& file, IoFailure& failure) {
  if (PyLong_Check(file.ptr())) {
    return std::make_unique<DescriptorSink>(file.cast<int>(), failure);
  }
  return std::make_unique<FileObjectSink>(file.attr("write"), failure);
}

// Raises the Python exception for an error of a Writer or Reader.
[[noreturn]] void raiseStreamError(const quazel::Error& err, IoFailure& failure) {
  if (err == failure.error) {
    failure.raise();
  }
  if (err == quazel::ErrClosed) {
    raise(PyExc_ValueError, err.message());
  }
  raiseDecodeError(err);
}

void raiseClosed() { raise(PyExc_ValueError, "I/O operation on closed file"); }

quazel::WriterOptions writerOptions(int level, int threads, bool endMark) {
  checkLevel(level);
  checkThreads(threads);
  quazel::WriterOptions options;
  options.level = level;
  options.concurrency = threads;
  options.endMark = endMark;
  return options;
}

quazel::ReaderOptions readerOptions(int threads, bool checkEndMark) {
  checkThreads(threads);
  quazel::ReaderOptions options;
  options.concurrency = threads;
  options.checkEndMark = checkEndMark;
  return options;
}

// Calls `make` (which builds a library object from options), turning the
// library's refusal of an option into ValueError.
template <typename Make>
auto withOptionsChecked(Make make) {
  try {
    return make();
  } catch (const quazel::Exception& e) {
    raise(PyExc_ValueError, e.error().message());
  }
}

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

// ---------------------------------------------------------------------------
// Stream objects

// The library's buffered (or parallel) Writer into a file.
class StreamWriter {
 public:
  StreamWriter(py::object file, int level, int threads, bool endMark) {
    const quazel::WriterOptions options = writerOptions(level, threads, endMark);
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
    reader_ = std::make_unique<quazel::Reader>(quazel::Reader(source_.get(), options));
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
      raiseStreamError(r.err, failure_);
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
  StreamCompressor(int level, bool endMark)
      : encoder_(withOptionsChecked(
            [&] { return quazel::StreamEncoder(writerOptions(level, 1, endMark)); })) {}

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

// The push decoder: stream bytes in, verified data out, piece by piece.
// Input the decoder has not taken yet (when max_length stopped the output)
// waits here and is decoded first on the next call.
class StreamDecompressor {
 public:
  explicit StreamDecompressor(bool checkEndMark)
      : decoder_(quazel::StreamDecoder(readerOptions(1, checkEndMark))) {}

  py::bytes decompress(py::handle data, int64_t maxLength) {
    const ObjectLock::Held held(lock_);
    const BufferView in(data, false);
    const std::span<const uint8_t> fresh = in.bytes();
    const size_t limit = maxLength < 0 ? SIZE_MAX : static_cast<size_t>(maxLength);
    quazel::Error err;
    {
      MaybeReleasedGil gil(fresh.size() + waiting_.size() > kReleaseGilAbove);
      if (!waiting_.empty()) {
        waiting_.insert(waiting_.end(), fresh.begin(), fresh.end());
        std::vector<uint8_t> input = std::move(waiting_);
        waiting_.clear();
        err = decode(input, limit);
      } else {
        err = decode(fresh, limit);
      }
    }
    if (err) {
      out_.take();
      raiseDecodeError(err);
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

  // Ends the input: returns the data still held back, then raises
  // CorruptError if the input ended inside a chunk.
  py::bytes finish() {
    const ObjectLock::Held held(lock_);
    quazel::Error err;
    {
      MaybeReleasedGil gil(true);
      std::vector<uint8_t> input = std::move(waiting_);
      waiting_.clear();
      err = decode(input, SIZE_MAX);
      if (!err) {
        err = failed_ = decoder_.Finish();
      }
    }
    if (err) {
      out_.take();
      raiseDecodeError(err);
    }
    return out_.take();
  }

  void reset() {
    const ObjectLock::Held held(lock_);
    decoder_.Reset();
    failed_ = quazel::Error();
    waiting_.clear();
    out_.take();
  }

 private:
  // Decodes `in` into out_ until `limit` bytes are out or nothing is left
  // to do; input not taken is kept in waiting_.
  quazel::Error decode(std::span<const uint8_t> in, size_t limit) {
    if (failed_) {
      return failed_;  // the decoder's error sticks, even where it is not asked
    }
    while (out_.size() < limit && (!in.empty() || decoder_.Pending() > 0)) {
      std::span<uint8_t> room = out_.tail(kStepRoom);
      room = room.first(std::min(room.size(), limit - out_.size()));
      const quazel::StreamStep step = decoder_.Decode(in, room);
      out_.commit(step.produced);
      in = in.subspan(step.consumed);
      if (step.err) {
        failed_ = step.err;
        return step.err;
      }
    }
    waiting_.assign(in.begin(), in.end());
    return quazel::Error();
  }

  ObjectLock lock_;
  quazel::StreamDecoder decoder_;
  quazel::Error failed_;
  std::vector<uint8_t> waiting_;
  OutputBuffer out_;
};

// Run at exit, before Python starts shutting down: see readersOfFileObjects.
void stopReadersOfFileObjects() {
  const std::vector<StreamReader*> readers(readersOfFileObjects().begin(),
                                           readersOfFileObjects().end());
  for (StreamReader* reader : readers) {
    reader->detachSource();
  }
}

PyObject* newExceptionType(py::module_& m, const char* name, PyObject* base, const char* doc) {
  const std::string qualified = std::string("quazel.") + name;
  PyObject* type = PyErr_NewExceptionWithDoc(qualified.c_str(), doc, base, nullptr);
  if (type == nullptr) {
    throw py::error_already_set();
  }
  m.add_object(name, py::handle(type));
  return type;
}

}  // namespace

PYBIND11_MODULE(_quazel, m) {
  m.doc() = "The compiled core of the quazel package; use the package, not this module.";

  errorType =
      newExceptionType(m, "Error", PyExc_Exception,
                       "Base class of the errors quazel raises; its message is the library's.");
  corruptErrorType = newExceptionType(m, "CorruptError", errorType,
                                      "The input breaks a rule of the block or stream format.");
  unsupportedErrorType = newExceptionType(m, "UnsupportedError", errorType,
                                          "The input uses a feature this library does not read (a "
                                          "reserved chunk type, an element it does not support).");
  tooLargeErrorType = newExceptionType(m, "TooLargeError", errorType,
                                       "The input is too large to compress as one block.");

  py::module_::import("atexit").attr("register")(py::cpp_function(&stopReadersOfFileObjects));

  m.attr("VERSION") = QUAZEL_VERSION_STRING;
  m.attr("DEFAULT_LEVEL") = kDefaultLevel;
  m.attr("MIN_LEVEL") = quazel::MinEncodeLevel;
  m.attr("MAX_LEVEL") = quazel::MaxEncodeLevel;
  m.attr("CHUNK_SIZE") = quazel::MaxChunkDataLen;

  if (PyModule_AddFunctions(m.ptr(), blockFunctions) != 0) {
    throw py::error_already_set();
  }
  m.def("max_compressed_length", &maxCompressedLength, py::arg("n"),
        "Returns the largest block compress can produce for n input bytes.");

  py::class_<StreamWriter>(m, "StreamWriter")
      .def(py::init<py::object, int, int, bool>(), py::arg("file"),
           py::arg("level") = kDefaultLevel, py::arg("threads") = 1, py::arg("end_mark") = true)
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
      .def(py::init<int, bool>(), py::arg("level") = kDefaultLevel, py::arg("end_mark") = true)
      .def("compress", &StreamCompressor::compress, py::arg("data"))
      .def("flush", &StreamCompressor::flush, py::arg("finish") = true);

  py::class_<StreamDecompressor>(m, "StreamDecompressor")
      .def(py::init<bool>(), py::arg("check_end_mark") = true)
      .def("decompress", &StreamDecompressor::decompress, py::arg("data"),
           py::arg("max_length") = -1)
      .def_property_readonly("needs_input", &StreamDecompressor::needsInput)
      .def_property_readonly("at_chunk_boundary", &StreamDecompressor::atChunkBoundary)
      .def("finish", &StreamDecompressor::finish)
      .def("reset", &StreamDecompressor::reset);
}
