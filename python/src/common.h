// What the parts of the extension module quazel._quazel share: the
// exception types, buffers of Python objects, the GIL and per-object locks,
// the carrier of a file's failure across the library, and the options of
// the stream objects.
//
// The module's parts: block.cpp (the block functions), files.cpp (sources
// and sinks over file descriptors and Python file objects), streams.cpp
// (StreamWriter, StreamReader, StreamCompressor, StreamDecompressor),
// index.cpp (Index, random access through a chunk index) and module.cpp
// (the module itself). The package's Python code builds the public API on
// top.
//
// The GIL. Work on more than a few KiB runs with the GIL released, so other
// Python threads go on meanwhile. Whenever the library calls back into a
// Python file object, the callback takes the GIL again, from whichever
// thread the library calls it on (a parallel Reader reads its source on
// threads of its own). Every call into a Reader or Writer that may wait for
// such a callback therefore runs with the GIL released.
//
// Errors. The library's errors are mapped by their code: decoding failures
// raise quazel.CorruptError or quazel.UnsupportedError with the library's
// message, a failed system call OSError with its errno. An exception raised
// by a Python file object travels through the library as an error value of
// its own and is raised again, as it was, once the library call has
// returned.
#ifndef QUAZEL_PYTHON_COMMON_H_
#define QUAZEL_PYTHON_COMMON_H_

#include <Python.h>
#include <pybind11/pybind11.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

#include "quazel/quazel.h"

namespace quazel_python {

namespace py = pybind11;

// Inputs and outputs above this many bytes are worked on with the GIL
// released; below it, releasing and taking the GIL again would cost more
// than the work.
constexpr size_t kReleaseGilAbove = 4096;

constexpr int kDefaultLevel = quazel::DefaultEncodeLevel;

// The exception types, made when the module is imported (module.cpp).
extern PyObject* errorType;
extern PyObject* corruptErrorType;
extern PyObject* notAStreamErrorType;
extern PyObject* unsupportedErrorType;
extern PyObject* tooLargeErrorType;

[[noreturn]] void raise(PyObject* type, std::string_view message);

// Raises the exception for an error that decoding a block or a stream met:
// a broken rule of the format (a truncated stream, a mismatched end chunk
// included) is corrupt input; a reserved feature is unsupported input.
[[noreturn]] void raiseDecodeError(const quazel::Error& err);

// The same for the error of a Reader or push decoder, worded from what it
// saw where the stream failed: "not a quazel stream" (NotAStreamError) for
// input that does not begin with the identifier, "truncated stream (the
// input ends inside chunk N at offset X)", and the reason and place for a
// broken rule.
[[noreturn]] void raiseStreamFailure(const quazel::Error& err,
                                     const quazel::ReaderPosition& position);

// "I/O operation on closed file", as ValueError.
[[noreturn]] void raiseClosed();

void checkLevel(int level);
void checkThreads(int threads);

// Whether Python is shutting down (threads asking for the GIL then end).
bool isFinalizing() noexcept;

// An offset or length argument: a Python int of 0 to 2^64 - 1.
// OverflowError beyond, ValueError when negative.
uint64_t unsignedArgument(py::handle value, const char* what);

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
py::bytes newBytes(size_t size);
std::span<uint8_t> writableBytes(const py::bytes& bytes);
// Shortens a bytes object made by newBytes, which nobody else has seen yet.
py::bytes shrinkBytes(py::bytes bytes, size_t size);

// Carries a failure of a source or sink across the library: the library
// sees `error`, an error value of its own identity; the Python exception or
// the OS error behind it waits here until it is raised again.
class IoFailure {
 public:
  const quazel::Error error = quazel::Error::New("quazel: the file failed");

  // Keeps the exception being handled. Call with the GIL held.
  void keepCurrentException() { exception_ = std::current_exception(); }
  void keepOsError(int errnum) { errnum_ = errnum; }

  // Raises what was kept: the Python exception (each time the library
  // returns the error, so that a close() after a failed write raises the
  // write's OSError again), or the OS error. Call with the GIL held.
  [[noreturn]] void raise() const;

 private:
  std::exception_ptr exception_;
  int errnum_ = EIO;
};

// Sources and sinks of the stream objects (files.cpp). An int is a file
// descriptor, read and written by the library's FdSource and FdSink, which
// neither own nor close it; anything else a Python file object, called
// through its read or write method.
std::unique_ptr<quazel::ByteSource> makeSource(const py::object& file, IoFailure& failure);
std::unique_ptr<quazel::ByteSink> makeSink(const py::object& file, IoFailure& failure);

// A positional source over a Python callable read_at(offset, size) that
// returns the bytes there (fewer only at the end), and the data's size.
std::unique_ptr<quazel::PositionalSource> makeCallablePositionalSource(py::object readAt,
                                                                       uint64_t size,
                                                                       IoFailure& failure);

// Raises the Python exception for an error of a Writer or Reader.
[[noreturn]] void raiseStreamError(const quazel::Error& err, const IoFailure& failure);

// seekTable: close the stream with a seek table (ValueError in a build of
// the library without them; haveSeekTable tells).
quazel::WriterOptions writerOptions(int level, int threads, bool endMark, bool seekTable);
bool haveSeekTable() noexcept;
quazel::ReaderOptions readerOptions(int threads, bool checkEndMark);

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

// The parts of the module, each adding its functions and classes.
void addBlockFunctions(py::module_& m);
void addStreamObjects(py::module_& m);
void addIndex(py::module_& m);

// Run at exit, before Python starts shutting down (streams.cpp): stops the
// parallel Readers of Python file objects that are open.
void stopReadersOfFileObjects();

}  // namespace quazel_python

#endif  // QUAZEL_PYTHON_COMMON_H_
