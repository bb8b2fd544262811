// The block functions: a whole buffer compressed as one block, without
// framing or checksum, and back. They are plain CPython functions
// (vectorcall), not pybind11's: their calls are mostly on small inputs,
// where pybind11's general dispatch would cost more than the work.
#include <algorithm>
#include <array>
#include <climits>
#include <cstdint>
#include <span>
#include <string>

#include "common.h"

namespace quazel_python {
namespace {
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

// As Python's own functions do: ValueError for a negative length,
// OverflowError for one beyond 64 bits, TooLargeError for one a block cannot
// hold.
py::int_ maxCompressedLength(py::handle n) {
  const uint64_t len = unsignedArgument(n, "n");
  const int64_t bound = len > static_cast<uint64_t>(INT64_MAX)
                            ? -1
                            : quazel::MaxEncodedLen(static_cast<int64_t>(len));
  if (bound < 0) {
    raise(tooLargeErrorType, quazel::ErrTooLarge.message());
  }
  return py::int_(bound);
}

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
PyObject* maxCompressedLengthCall(PyObject*, PyObject* const* args, Py_ssize_t nargs,
                                  PyObject* kwnames) {
  return guarded([&] {
    static constexpr std::array<const char*, 1> kNames{"n"};
    std::array<PyObject*, 1> in{};
    parseArguments("max_compressed_length", kNames, 1, args, nargs, kwnames, in);
    return maxCompressedLength(in[0]);
  });
}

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
    {"max_compressed_length",
     reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&maxCompressedLengthCall)),
     METH_FASTCALL | METH_KEYWORDS,
     "max_compressed_length($module, /, n)\n--\n\n"
     "Returns the largest block compress can produce for n input bytes."},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

void addBlockFunctions(py::module_& m) {
  if (PyModule_AddFunctions(m.ptr(), blockFunctions) != 0) {
    throw py::error_already_set();
  }
}

}  // namespace quazel_python
