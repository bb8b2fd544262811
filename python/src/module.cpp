// quazel._quazel: the extension module behind the Python package. Its parts
// are described in common.h; this file makes the module and its exception
// types.
#include <string>

#include "common.h"

namespace py = pybind11;
using namespace quazel_python;  // NOLINT: the module's own namespace

namespace {

// Returns an owned reference besides the one the module holds, so the globals that keep these
// types stay valid even if the attribute is deleted from the module.
PyObject* newExceptionType(py::module_& m, const char* name, PyObject* base, const char* doc) {
  const std::string qualified = std::string("quazel.") + name;
  PyObject* type = PyErr_NewExceptionWithDoc(qualified.c_str(), doc, base, nullptr);
  // Null means Python has already set an exception; error_already_set picks it up, and the import
  // fails with it.
  if (type == nullptr) {
    throw py::error_already_set();
  }
  m.add_object(name, py::handle(type));
  return type;
}

}  // namespace

PYBIND11_MODULE(_quazel, m) {
  m.doc() = "The compiled core of the quazel package; use the package, not this module.";

  // Bases come first: each global is read as the base of a later call, so it must be set by then.
  errorType =
      newExceptionType(m, "Error", PyExc_Exception,
                       "Base class of the errors quazel raises; its message is the library's.");
  corruptErrorType = newExceptionType(m, "CorruptError", errorType,
                                      "The input breaks a rule of the block or stream format.");
  // Derives from CorruptError, so a handler for CorruptError or Error catches it too.
  notAStreamErrorType =
      newExceptionType(m, "NotAStreamError", corruptErrorType,
                       "The input does not begin as a quazel stream (with its identifier chunk).");
  unsupportedErrorType = newExceptionType(m, "UnsupportedError", errorType,
                                          "The input uses a feature this library does not read (a "
                                          "reserved chunk type, an element it does not support).");
  tooLargeErrorType = newExceptionType(m, "TooLargeError", errorType,
                                       "The input is too large to compress as one block.");

  // atexit runs the last registered function first, so exit handlers registered after this import
  // can still use open readers.
  py::module_::import("atexit").attr("register")(py::cpp_function(&stopReadersOfFileObjects));

  m.attr("VERSION") = QUAZEL_VERSION_STRING;
  // The same constant is the default level of compress_stream, StreamWriter and StreamCompressor.
  m.attr("DEFAULT_LEVEL") = kDefaultLevel;
  m.attr("MIN_LEVEL") = quazel::MinEncodeLevel;
  m.attr("MAX_LEVEL") = quazel::MaxEncodeLevel;
  m.attr("CHUNK_SIZE") = quazel::MaxChunkDataLen;

  addBlockFunctions(m);
  addStreamObjects(m);
  addIndex(m);
}
