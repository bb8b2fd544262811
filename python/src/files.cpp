// Sources and sinks: the library reads and writes Python file objects
// through these, and the index reads through a Python callable (file
// descriptors are read and written by the library's own FdSource and
// FdSink). Each failure is kept in an IoFailure and raised again once the
// library call has returned.
#include <cxxabi.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <span>
#include <string>

#include "common.h"

namespace quazel_python {

void IoFailure::raise() const {
  if (exception_) {
    try {
      std::rethrow_exception(exception_);
    } catch (const py::error_already_set& e) {
      // The same exception object each time, each time as a new error:
      // pybind11 restores an error_already_set only once.
      PyErr_SetObject(e.type().ptr(), e.value().ptr());
      throw py::error_already_set();
    }
  }
  errno = errnum_;
  PyErr_SetFromErrno(PyExc_OSError);
  throw py::error_already_set();
}

namespace {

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

// Reads through a Python callable read_at(offset, size), taking the GIL for
// each call, from any thread: the index reads chunks on the threads of its
// callers. The bytes returned are copied.
class CallablePositionalSource final : public quazel::PositionalSource {
 public:
  CallablePositionalSource(py::object readAt, uint64_t size, IoFailure& failure)
      : readAt_(std::move(readAt)), size_(size), failure_(&failure) {}
  ~CallablePositionalSource() override {
    py::gil_scoped_acquire gil;
    readAt_ = py::object();
  }

  [[nodiscard]] quazel::IoResult ReadAt(uint64_t offset, std::span<uint8_t> p) const override {
    if (p.empty()) {
      return {0, quazel::Error()};
    }
    if (offset >= size_) {
      return {0, quazel::EndOfStream};
    }
    if (isFinalizing()) {
      failure_->keepOsError(EPIPE);
      return {0, failure_->error};
    }
    py::gil_scoped_acquire gil;
    size_t done = 0;
    try {
      while (done < p.size()) {
        const py::object got = readAt_(offset + done, p.size() - done);
        const BufferView view(got, false);
        const std::span<uint8_t> bytes = view.bytes();
        if (bytes.empty()) {
          return {done, quazel::EndOfStream};
        }
        if (bytes.size() > p.size() - done) {
          raise(PyExc_ValueError, "quazel: read_at returned more bytes than asked for");
        }
        std::memcpy(p.data() + done, bytes.data(), bytes.size());
        done += bytes.size();
      }
      return {done, quazel::Error()};
    } catch (abi::__forced_unwind&) {
      throw;  // a thread being ended must unwind all the way
    } catch (...) {
      failure_->keepCurrentException();
      return {done, failure_->error};
    }
  }

  [[nodiscard]] SizeResult Size() const override { return {size_, quazel::Error()}; }

 private:
  py::object readAt_;
  uint64_t size_;
  IoFailure* failure_;
};

}  // namespace

// An int is a file descriptor; anything else a file object.
std::unique_ptr<quazel::ByteSource> makeSource(const py::object& file, IoFailure& failure) {
  if (PyLong_Check(file.ptr())) {
    return std::make_unique<quazel::FdSource>(file.cast<int>());
  }
  return std::make_unique<FileObjectSource>(file.attr("read"), failure);
}

std::unique_ptr<quazel::ByteSink> makeSink(const py::object& file, IoFailure& failure) {
  if (PyLong_Check(file.ptr())) {
    return std::make_unique<quazel::FdSink>(file.cast<int>());
  }
  return std::make_unique<FileObjectSink>(file.attr("write"), failure);
}

std::unique_ptr<quazel::PositionalSource> makeCallablePositionalSource(py::object readAt,
                                                                       uint64_t size,
                                                                       IoFailure& failure) {
  return std::make_unique<CallablePositionalSource>(std::move(readAt), size, failure);
}

// Raises the Python exception for an error of a Writer or Reader.
[[noreturn]] void raiseStreamError(const quazel::Error& err, const IoFailure& failure) {
  if (err == failure.error) {
    failure.raise();
  }
  raiseDecodeError(err);
}

namespace {

// Asks for a seek table where this build's WriterOptions has one.
template <typename Options>
void setSeekTable(Options& options, bool on) {
  if constexpr (requires { options.seekTable = true; }) {
    options.seekTable = on;
  } else if (on) {
    raise(PyExc_ValueError, "quazel: this build writes no seek table");
  }
}

}  // namespace

// Whether WriterOptions has seekTable (a template, so that the check is
// made where the member may be missing).
template <typename Options>
constexpr bool kHasSeekTable = requires(Options o) {
  o.seekTable = true;
};

bool haveSeekTable() noexcept { return kHasSeekTable<quazel::WriterOptions>; }

quazel::WriterOptions writerOptions(int level, int threads, bool endMark, bool seekTable) {
  checkLevel(level);
  checkThreads(threads);
  quazel::WriterOptions options;
  options.level = level;
  options.concurrency = threads;
  options.endMark = endMark;
  setSeekTable(options, seekTable);
  return options;
}

quazel::ReaderOptions readerOptions(int threads, bool checkEndMark) {
  checkThreads(threads);
  quazel::ReaderOptions options;
  options.concurrency = threads;
  options.checkEndMark = checkEndMark;
  return options;
}

}  // namespace quazel_python
