// The helpers every part of the module uses: raising the package's
// exceptions, checking arguments, and bytes objects filled in place.
#include "common.h"

#include <string>

namespace quazel_python {

// These stay null until the module's import fills them in, so nothing may be raised through them
// before then.
PyObject* errorType = nullptr;
PyObject* corruptErrorType = nullptr;
PyObject* notAStreamErrorType = nullptr;
PyObject* unsupportedErrorType = nullptr;
PyObject* tooLargeErrorType = nullptr;

// The Python error has to be pending before the throw, because error_already_set takes over
// whatever error is set when it is constructed. The view is copied into a string since
// PyErr_SetString needs a terminating zero. Needs the GIL.
void raise(PyObject* type, std::string_view message) {
  PyErr_SetString(type, std::string(message).c_str());
  throw py::error_already_set();
}

// Each group of cases ends in a throw, so none falls through to the next even though there is no
// break.
void raiseDecodeError(const quazel::Error& err) {
  using quazel::ErrorCode;
  switch (err.code()) {
    case ErrorCode::corrupt:
    case ErrorCode::truncated:
    case ErrorCode::endMismatch:
    case ErrorCode::unexpectedEndOfStream:
    case ErrorCode::indexCorrupt:
    case ErrorCode::indexMismatch:
      raise(corruptErrorType, err.message());
    case ErrorCode::unsupported:
    case ErrorCode::unsupportedCopy4Tag:
      raise(unsupportedErrorType, err.message());
    case ErrorCode::tooLarge:
      raise(tooLargeErrorType, err.message());
    case ErrorCode::system: {
      // Calling OSError with an errno and a message lets Python pick the subclass: ENOENT yields a
      // FileNotFoundError. The error is therefore set with the type of the object made, not with
      // PyExc_OSError.
      const py::object exception = py::reinterpret_steal<py::object>(PyObject_CallFunction(
          PyExc_OSError, "is", err.systemErrno(), std::string(err.message()).c_str()));
      if (!exception) {
        throw py::error_already_set();
      }
      PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(exception.ptr())), exception.ptr());
      throw py::error_already_set();
    }
    case ErrorCode::closed:
    case ErrorCode::invalidLevel:
    case ErrorCode::invalidArgument:
      raise(PyExc_ValueError, err.message());
    case ErrorCode::noMemory:
      PyErr_NoMemory();
      throw py::error_already_set();
    default:
      raise(errorType, err.message());
  }
}

// The order of the tests matters: a missing identifier wins whatever the error code, then
// truncation gets its own wording, then other broken rules get reason and place. What is left goes
// by code alone.
void raiseStreamFailure(const quazel::Error& err, const quazel::ReaderPosition& position) {
  using quazel::StreamFailure;
  const std::string where = "chunk " + std::to_string(position.chunkNumber) + " at offset " +
                            std::to_string(position.chunkOffset);
  if (position.failure == StreamFailure::notAStream) {
    raise(notAStreamErrorType, "quazel: not a quazel stream");
  }
  if (err.code() == quazel::ErrorCode::corrupt && position.failure == StreamFailure::truncated) {
    raise(corruptErrorType, "quazel: truncated stream (the input ends inside " + where + ")");
  }
  // System errors and failures of the source skip this branch, so that raiseDecodeError can still
  // turn a system error into an OSError with its errno.
  if (position.failure != StreamFailure::none && position.failure != StreamFailure::sourceFailed &&
      err.code() != quazel::ErrorCode::system) {
    raise(err.code() == quazel::ErrorCode::unsupported ? unsupportedErrorType : corruptErrorType,
          std::string(err.message()) + " (" +
              std::string(quazel::StreamFailureText(position.failure)) + " in " + where + ")");
  }
  raiseDecodeError(err);
}

void raiseClosed() { raise(PyExc_ValueError, "I/O operation on closed file"); }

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

// File sources ask this before they take the GIL, so it must work without it. The public function
// exists from Python 3.13 on; earlier versions have only the underscored one.
bool isFinalizing() noexcept {
#if PY_VERSION_HEX >= 0x030D0000
  return Py_IsFinalizing() != 0;
#else
  return _Py_IsFinalizing() != 0;
#endif
}

uint64_t unsignedArgument(py::handle value, const char* what) {
  // Accepts whatever has __index__, so True counts as 1 while a float raises TypeError.
  PyObject* number = PyNumber_Index(value.ptr());
  if (number == nullptr) {
    throw py::error_already_set();
  }
  // Owns the new reference from here on, so each throw below releases it.
  const py::object owned = py::reinterpret_steal<py::object>(number);
  // Tested before the conversion, which would report a negative number as OverflowError instead of
  // ValueError.
  const int sign = PyObject_RichCompareBool(number, py::int_(0).ptr(), Py_LT);
  if (sign < 0) {
    throw py::error_already_set();
  }
  if (sign == 1) {
    raise(PyExc_ValueError, std::string("quazel: ") + what + " must not be negative");
  }
  const unsigned long long n = PyLong_AsUnsignedLongLong(number);
  // 2^64 - 1 is a valid argument but also the conversion's error value; only a pending error tells
  // them apart.
  if (n == static_cast<unsigned long long>(-1) && PyErr_Occurred() != nullptr) {
    throw py::error_already_set();  // OverflowError beyond 64 bits
  }
  return n;
}

py::bytes newBytes(size_t size) {
  // The null pointer leaves the contents uninitialised, so the caller must fill or cut off every
  // byte before Python code sees the object.
  PyObject* raw = PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(size));
  if (raw == nullptr) {
    throw py::error_already_set();
  }
  return py::reinterpret_steal<py::bytes>(raw);
}

// The span borrows the object's memory and must not outlive it. Bytes are immutable to Python, so
// write only while no other code holds the object.
std::span<uint8_t> writableBytes(const py::bytes& bytes) {
  return {reinterpret_cast<uint8_t*>(PyBytes_AS_STRING(bytes.ptr())),
          static_cast<size_t>(PyBytes_GET_SIZE(bytes.ptr()))};
}

py::bytes shrinkBytes(py::bytes bytes, size_t size) {
  // Ownership is given up first because the resize may move the object and needs its only
  // reference. On failure it frees the object itself and nulls the pointer, leaving nothing to
  // release here.
  PyObject* raw = bytes.release().ptr();
  if (_PyBytes_Resize(&raw, static_cast<Py_ssize_t>(size)) != 0) {
    throw py::error_already_set();
  }
  return py::reinterpret_steal<py::bytes>(raw);
}

}  // namespace quazel_python
