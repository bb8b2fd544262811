// Message formatting for checks, with printf-like verbs:
//   %d  decimal integer (%5d, %6d: padded to that width)
//   %s  a string, or an error's message
//   %v  a value in its default form: integers in decimal, strings as they
//       are, bytes as text, an error's message ("<nil>" when absent)
//   %q  a string in double quotes with escapes; unprintable bytes as \xNN
//   % x bytes as two-digit lower-case hex separated by spaces
//   %x  an integer in lower-case hex (%02x: at least two digits); bytes as
//       two-digit hex without separators
//   %#02x  "0x" and at least two hex digits
//   %%  a percent sign
#ifndef QUAZEL_TEST_HARNESS_FORMAT_H_
#define QUAZEL_TEST_HARNESS_FORMAT_H_

#include <cstdint>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "quazel/block.h"
#include "quazel/errors.h"

namespace harness {

// One argument of Format: an integer, a text, a byte string or an error.
class FormatArg {
 public:
  enum class Kind { kInt, kUint, kText, kBytes, kError, kBool };

  template <typename T>
  requires(std::is_integral_v<T> && !std::is_same_v<T, bool> && std::is_signed_v<T>) FormatArg(T v)
      : kind_(Kind::kInt), i_(static_cast<int64_t>(v)) {}  // NOLINT
  template <typename T>
  requires(std::is_integral_v<T> && !std::is_same_v<T, bool> && std::is_unsigned_v<T>)
      FormatArg(T v)
      : kind_(Kind::kUint), u_(static_cast<uint64_t>(v)) {}          // NOLINT
  FormatArg(bool v) : kind_(Kind::kBool), u_(v ? 1 : 0) {}           // NOLINT
  FormatArg(const char* s) : kind_(Kind::kText), text_(s) {}         // NOLINT
  FormatArg(const std::string& s) : kind_(Kind::kText), text_(s) {}  // NOLINT
  FormatArg(std::string_view s) : kind_(Kind::kText), text_(s) {}    // NOLINT
  FormatArg(std::span<const uint8_t> b)                              // NOLINT
      : kind_(Kind::kBytes), text_(reinterpret_cast<const char*>(b.data()), b.size()) {}
  FormatArg(std::span<uint8_t> b) : FormatArg(std::span<const uint8_t>(b)) {}  // NOLINT
  FormatArg(const std::vector<uint8_t>& b)                                     // NOLINT
      : FormatArg(std::span<const uint8_t>(b)) {}
  FormatArg(const quazel::Bytes& b) : FormatArg(std::span<const uint8_t>(b)) {}  // NOLINT
  FormatArg(const quazel::Error& e) : kind_(Kind::kError), err_(e) {}            // NOLINT

  Kind kind() const { return kind_; }
  int64_t int_value() const { return i_; }
  uint64_t uint_value() const { return u_; }
  std::string_view text() const { return text_; }
  const quazel::Error& error() const { return err_; }

 private:
  Kind kind_;
  int64_t i_ = 0;
  uint64_t u_ = 0;
  std::string_view text_;
  quazel::Error err_;
};

// Formats `format` with `args`. A verb without an argument prints
// "%!d(MISSING)" (with its own letter), a verb that does not suit its
// argument "%!d(string=abc)", and arguments left over are appended as
// "%!(EXTRA int=1, string=abc)".
std::string FormatArgs(std::string_view format, std::span<const FormatArg> args);

template <typename... Args>
std::string Format(std::string_view format, const Args&... args) {
  const FormatArg list[] = {FormatArg(args)..., FormatArg("")};
  return FormatArgs(format, std::span<const FormatArg>(list, sizeof...(Args)));
}

// A new error value whose message is the formatted text.
template <typename... Args>
quazel::Error Errorf(std::string_view format, const Args&... args) {
  return quazel::Error::New(Format(format, args...));
}

}  // namespace harness

#endif  // QUAZEL_TEST_HARNESS_FORMAT_H_
