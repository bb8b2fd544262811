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
// The library's own values are created once, before main() runs, and are
// only read afterwards, so they may be compared from any thread. Sources and
// sinks written by users make their own values with `Error::New`.
#ifndef QUAZEL_ERRORS_H_
#define QUAZEL_ERRORS_H_

#include <exception>
#include <memory>
#include <string>
#include <string_view>

#include "quazel/export.h"

namespace quazel {

class QUAZEL_EXPORT Error {
 public:
  // The absent error.
  Error() noexcept = default;

  // Creates a new error value with its own identity. Two calls with the same
  // message give two different errors.
  [[nodiscard]] static Error New(std::string message);

  explicit operator bool() const noexcept { return rep_ != nullptr; }

  // The message; "<nil>" for the absent error.
  [[nodiscard]] std::string_view message() const noexcept {
    return rep_ ? std::string_view(*rep_) : std::string_view("<nil>");
  }

  friend bool operator==(const Error& a, const Error& b) noexcept {
    return a.rep_ == b.rep_;
  }

 private:
  explicit Error(std::shared_ptr<const std::string> rep) noexcept
      : rep_(std::move(rep)) {}
  std::shared_ptr<const std::string> rep_;
};

// "quazel: corrupt input": a block or stream that breaks a rule of its format.
extern QUAZEL_EXPORT const Error ErrCorrupt;
// "quazel: decoded block is too large": an input too large to encode.
extern QUAZEL_EXPORT const Error ErrTooLarge;
// "quazel: unsupported input": a stream chunk this library cannot read.
extern QUAZEL_EXPORT const Error ErrUnsupported;

// "EOF": the clean end of a byte source.
extern QUAZEL_EXPORT const Error EndOfStream;
// "unexpected EOF": a source that ended in the middle of a unit.
extern QUAZEL_EXPORT const Error UnexpectedEndOfStream;

// The exception `Encode` throws for an input that is too large to encode;
// `error()` is `ErrTooLarge`. It is the only exception the library raises
// (apart from std::bad_alloc).
class QUAZEL_EXPORT Exception : public std::exception {
 public:
  explicit Exception(Error err) noexcept : err_(std::move(err)) {}
  [[nodiscard]] const Error& error() const noexcept { return err_; }
  [[nodiscard]] const char* what() const noexcept override {
    return err_.message().data();
  }

 private:
  Error err_;
};

}  // namespace quazel

#endif  // QUAZEL_ERRORS_H_
