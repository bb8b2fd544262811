// quazel error values.
//
// Every operation of the library that can fail returns an `Error` beside its
// result. An `Error` is a cheap handle on an immutable message; two handles
// are equal only when they name the very same error value (identity, not
// message text). An absent error is falsy:
//
//     auto [out, err] = quazel::Decode(dst, src);
//     if (err == quazel::ErrCorrupt) { ... }
//     if (err) std::cerr << err.message() << '\n';
//
// Every error also has a code, one of the closed set ErrorCode, so that a
// front end (the C interface, a binding, the tool) can map it with a switch:
//
//     switch (err.code()) {
//       case quazel::ErrorCode::corrupt: ...
//       case quazel::ErrorCode::system: use err.systemErrno() ...
//     }
//
// This header declares every error value the library itself returns; the
// only other errors a caller meets are those of its own sources and sinks,
// which the library passes on unchanged (code ErrorCode::unknown unless they
// were made with one), and the system errors of the library's own adapters
// in <quazel/io.h> and <quazel/index.h>, which carry the system's
// description and errno (ErrorCode::system). The library's values are
// constant-initialised: they hold their identity, code and message before
// any code runs, so a static initialiser in another file may compare with
// them or copy them, and any thread may read them.
#ifndef QUAZEL_ERRORS_H_
#define QUAZEL_ERRORS_H_

#include <atomic>
#include <cstddef>
#include <exception>
#include <string>
#include <string_view>

#include "quazel/export.h"

namespace quazel {

// What kind of error an Error is. The numbers are the C interface's status
// codes (<quazel/quazel_c.h>, QUAZEL_ERR_*) and never change; new kinds get
// new numbers.
enum class ErrorCode : int {
  ok = 0,                      // no error
  endOfStream = 1,             // EndOfStream
  corrupt = 2,                 // ErrCorrupt
  tooLarge = 3,                // ErrTooLarge
  unsupported = 4,             // ErrUnsupported
  unsupportedCopy4Tag = 5,     // ErrUnsupportedCopy4Tag
  closed = 6,                  // ErrClosed
  bufferTooSmall = 7,          // ErrBufferTooSmall
  readCallback = 8,            // ErrReadCallback
  writeCallback = 9,           // ErrWriteCallback
  noMemory = 10,               // ErrNoMemory
  invalidArgument = 11,        // ErrInvalidArgument
  unknown = 12,                // ErrUnknown, and errors made by Error::New without a code
  truncated = 13,              // ErrTruncated
  endMismatch = 14,            // ErrEndMismatch
  invalidLevel = 15,           // ErrInvalidLevel
  noSource = 16,               // ErrNoSource
  noSink = 17,                 // ErrNoSink
  sourceThrew = 18,            // ErrSourceThrew
  sinkThrew = 19,              // ErrSinkThrew
  unexpectedEndOfStream = 20,  // UnexpectedEndOfStream
  system = 21,                 // a failed system call: Error::System, ErrSystem
  indexCorrupt = 32,           // ErrIndexCorrupt
  indexMismatch = 33,          // ErrIndexMismatch
};

// Every code but ok, in increasing order: for front ends that build a table
// of them, and for tests that walk the whole set.
inline constexpr ErrorCode AllErrorCodes[] = {
    ErrorCode::endOfStream,
    ErrorCode::corrupt,
    ErrorCode::tooLarge,
    ErrorCode::unsupported,
    ErrorCode::unsupportedCopy4Tag,
    ErrorCode::closed,
    ErrorCode::bufferTooSmall,
    ErrorCode::readCallback,
    ErrorCode::writeCallback,
    ErrorCode::noMemory,
    ErrorCode::invalidArgument,
    ErrorCode::unknown,
    ErrorCode::truncated,
    ErrorCode::endMismatch,
    ErrorCode::invalidLevel,
    ErrorCode::noSource,
    ErrorCode::noSink,
    ErrorCode::sourceThrew,
    ErrorCode::sinkThrew,
    ErrorCode::unexpectedEndOfStream,
    ErrorCode::system,
    ErrorCode::indexCorrupt,
    ErrorCode::indexMismatch,
};

// The identity of one error value, its code and its message. The library's own values
// are static objects of this type; those made by Error::New live on the
// heap, counted by the handles that name them.
struct ErrorValue {
  std::string_view message;             // followed by a terminating zero
  bool counted = false;                 // made by Error::New: owned by its handles
  ErrorCode code = ErrorCode::unknown;  // the kind, as Error::code() reports it
  int systemErrno = 0;                  // the errno of a system error, else 0
};

// An error, or none: a cheap handle on an ErrorValue. Errors compare by
// identity (the same value), never by message, so a caller tests for one
// with `err == ErrCorrupt`. Copying is cheap; the library's own values cost
// nothing to copy.
class QUAZEL_EXPORT Error {
 public:
  // The absent error.
  constexpr Error() noexcept = default;
  // A handle on a value of static storage duration.
  explicit constexpr Error(const ErrorValue& value) noexcept : rep_(&value) {}

  // Creates a new error value with its own identity. Two calls with the same
  // message give two different errors. Its code is `code`
  // (ErrorCode::unknown unless given): a source or sink of the caller's may
  // give its errors the code of the library's error they stand for.
  [[nodiscard]] static Error New(std::string message, ErrorCode code = ErrorCode::unknown);
  // A new error for a failed system call: code ErrorCode::system, errno
  // `errnum`, and the message "quazel: <operation>: <strerror(errnum)>".
  [[nodiscard]] static Error System(std::string_view operation, int errnum);
  // The library's own value for `code`: ErrCorrupt for ErrorCode::corrupt,
  // and so on; ErrSystem for ErrorCode::system, the absent error for
  // ErrorCode::ok, ErrUnknown for a number outside the set.
  [[nodiscard]] static const Error& FromCode(ErrorCode code) noexcept;

  // Another handle on the same error.
  Error(const Error& other) noexcept : rep_(other.rep_) { retain(); }
  // Takes over the handle; `other` becomes the absent error.
  Error(Error&& other) noexcept : rep_(other.rep_) { other.rep_ = nullptr; }
  // Makes this a handle on `other`'s error.
  Error& operator=(const Error& other) noexcept {
    if (rep_ != other.rep_) {
      release();
      rep_ = other.rep_;
      retain();
    }
    return *this;
  }
  // Takes over the handle; `other` becomes the absent error.
  Error& operator=(Error&& other) noexcept {
    if (this != &other) {
      release();
      rep_ = other.rep_;
      other.rep_ = nullptr;
    }
    return *this;
  }
  constexpr ~Error() { release(); }

  // True for an error, false for the absent one: `if (err) ...`.
  explicit constexpr operator bool() const noexcept { return rep_ != nullptr; }

  // The message; "<nil>" for the absent error. The text is followed by a
  // terminating zero and lives as long as any handle on the error.
  [[nodiscard]] constexpr std::string_view message() const noexcept {
    return rep_ != nullptr ? rep_->message : std::string_view("<nil>");
  }

  // The kind of error: ErrorCode::ok for the absent error.
  [[nodiscard]] constexpr ErrorCode code() const noexcept {
    return rep_ != nullptr ? rep_->code : ErrorCode::ok;
  }

  // The errno of a system error (code ErrorCode::system), else 0.
  [[nodiscard]] constexpr int systemErrno() const noexcept {
    return rep_ != nullptr ? rep_->systemErrno : 0;
  }

  // Whether both are the same error value (or both absent).
  friend constexpr bool operator==(const Error& a, const Error& b) noexcept {
    return a.rep_ == b.rep_;
  }

 private:
  // Only values made by New are counted; the library's own values need no
  // bookkeeping, so the common paths stay inline and cheap.
  constexpr void retain() const noexcept {
    if (rep_ != nullptr && rep_->counted) {
      retainCounted();
    }
  }
  constexpr void release() noexcept {
    if (rep_ != nullptr && rep_->counted) {
      releaseCounted();
    }
    rep_ = nullptr;
  }
  void retainCounted() const noexcept;
  void releaseCounted() noexcept;
  const ErrorValue* rep_ = nullptr;
};

// Block format.
// "quazel: corrupt input": a block or stream that breaks a rule of its format.
extern QUAZEL_EXPORT constinit const Error ErrCorrupt;
// "quazel: decoded block is too large": an input too large to encode.
extern QUAZEL_EXPORT constinit const Error ErrTooLarge;
// "quazel: unsupported input": a stream chunk this library cannot read, or
// an option value it does not offer.
extern QUAZEL_EXPORT constinit const Error ErrUnsupported;
// "quazel: unsupported COPY_4 tag": a block using the 4-byte-offset copy
// element, which the format reserves. Decode reports it instead of
// ErrCorrupt; a caller testing for bad input compares with both.
extern QUAZEL_EXPORT constinit const Error ErrUnsupportedCopy4Tag;

// Stream format.
// "quazel: Writer is closed": any call on a Writer or StreamEncoder after a
// successful Close or Finish, until Reset.
extern QUAZEL_EXPORT constinit const Error ErrClosed;
// "quazel: Reader has no source": reading a Reader that was never given a
// source, or whose state was moved away.
extern QUAZEL_EXPORT constinit const Error ErrNoSource;
// "quazel: Writer has no sink": the same for a Writer that has to emit.
extern QUAZEL_EXPORT constinit const Error ErrNoSink;
// "quazel: source threw": the sticky error of a Reader whose source threw
// an exception; the exception itself reached the caller of the call that
// met it.
extern QUAZEL_EXPORT constinit const Error ErrSourceThrew;
// "quazel: sink threw": the same for a Writer whose sink threw.
extern QUAZEL_EXPORT constinit const Error ErrSinkThrew;
// "quazel: truncated stream": a stream that announced an end chunk and ended
// without it (checked only when the reader is asked to).
extern QUAZEL_EXPORT constinit const Error ErrTruncated;
// "quazel: end chunk does not match the stream": an end chunk whose counts
// differ from the data chunks before it, or that is malformed.
extern QUAZEL_EXPORT constinit const Error ErrEndMismatch;

// Chunk index (<quazel/index.h>).
// "quazel: corrupt chunk index": a saved index that is truncated, fails its
// checksum, has an unknown version or makes claims no stream can satisfy.
extern QUAZEL_EXPORT constinit const Error ErrIndexCorrupt;
// "quazel: chunk index does not match the stream": an index whose claims
// disagree with the stream it is used with.
extern QUAZEL_EXPORT constinit const Error ErrIndexMismatch;
// "quazel: not a regular file or block device": an FdPositionalSource over
// a pipe, socket or character device, which has no size to index. Its code
// is ErrorCode::invalidArgument.
extern QUAZEL_EXPORT constinit const Error ErrNotPositional;

// Compression levels (<quazel/block.h>).
// "quazel: invalid compression level": a level outside MinEncodeLevel to
// MaxEncodeLevel.
extern QUAZEL_EXPORT constinit const Error ErrInvalidLevel;

// Errors of the C interface and the bindings, which meet conditions the C++
// interface reports in its own way (a short buffer returns a new one, a
// failed allocation throws std::bad_alloc).
// "quazel: destination buffer is too small"
extern QUAZEL_EXPORT constinit const Error ErrBufferTooSmall;
// "quazel: read callback failed"
extern QUAZEL_EXPORT constinit const Error ErrReadCallback;
// "quazel: write callback failed"
extern QUAZEL_EXPORT constinit const Error ErrWriteCallback;
// "quazel: out of memory"
extern QUAZEL_EXPORT constinit const Error ErrNoMemory;
// "quazel: invalid argument"
extern QUAZEL_EXPORT constinit const Error ErrInvalidArgument;
// "quazel: unknown error": an exception of unknown kind met at the C
// boundary, or an error whose code is not the library's.
extern QUAZEL_EXPORT constinit const Error ErrUnknown;
// "quazel: system error": the value of ErrorCode::system for front ends
// that have only the code; the errors of failed system calls themselves
// are made by Error::System and carry the system's message and errno.
extern QUAZEL_EXPORT constinit const Error ErrSystem;

// Byte sources.
// "EOF": the clean end of a byte source.
extern QUAZEL_EXPORT constinit const Error EndOfStream;
// "unexpected EOF": a source that ended in the middle of a unit.
extern QUAZEL_EXPORT constinit const Error UnexpectedEndOfStream;

// The exception `Encode` throws for an input that is too large to encode,
// with `error()` `ErrTooLarge`, or for a compression level it does not
// offer, with `ErrInvalidLevel` (<quazel/block.h>); the Writer throws it
// for options it does not offer. It is the only exception the library raises
// (apart from std::bad_alloc, and exceptions of a caller's own sources and
// sinks, which it passes on).
class QUAZEL_EXPORT Exception : public std::exception {
 public:
  // An exception carrying `err`.
  explicit Exception(Error err) noexcept : err_(std::move(err)) {}
  // The error it carries.
  [[nodiscard]] const Error& error() const noexcept { return err_; }
  // The error's message, as a C string.
  [[nodiscard]] const char* what() const noexcept override { return err_.message().data(); }

 private:
  Error err_;
};

}  // namespace quazel

#endif  // QUAZEL_ERRORS_H_
