#include "harness/format.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace harness {
namespace {

constexpr char kLowerHex[] = "0123456789abcdef";

// The flags, width and verb of one placeholder, e.g. "%#02x" or "% x".
struct Directive {
  bool minus = false;  // pad on the right
  bool plus = false;   // always print a sign
  bool sharp = false;  // alternate form: "0x" before hex
  bool space = false;  // "% x": spaces between bytes
  bool zero = false;   // pad numbers with leading zeros
  bool has_width = false;
  size_t width = 0;
  char verb = 0;
};

bool IsFlag(char c) { return c == '-' || c == '+' || c == '#' || c == ' ' || c == '0'; }

void SetFlag(Directive& dir, char c) {
  switch (c) {
    case '-':
      dir.minus = true;
      break;
    case '+':
      dir.plus = true;
      break;
    case '#':
      dir.sharp = true;
      break;
    case ' ':
      dir.space = true;
      break;
    default:
      dir.zero = true;
      break;
  }
}

// Pads `body` with spaces to the dir's width (on the left unless '-').
void AppendPadded(std::string& out, std::string_view body, const Directive& dir) {
  size_t fill = dir.width > body.size() ? dir.width - body.size() : 0;
  if (!dir.minus) out.append(fill, ' ');
  out.append(body);
  if (dir.minus) out.append(fill, ' ');
}

std::string Digits(uint64_t v, unsigned base) {
  std::string s;
  do {
    s.insert(s.begin(), kLowerHex[v % base]);
    v /= base;
  } while (v != 0);
  return s;
}

// An integer given as sign and magnitude, so that INT64_MIN needs no
// negation in signed arithmetic.
void AppendInteger(std::string& out, bool negative, uint64_t magnitude, unsigned base,
                   const Directive& dir) {
  std::string digits = Digits(magnitude, base);
  std::string sign = negative ? "-" : dir.plus ? "+" : dir.space ? " " : "";
  std::string prefix = base == 16 && dir.sharp ? "0x" : "";
  if (dir.zero && !dir.minus && dir.has_width) {
    // Zero padding widens the digits themselves: %02x of 10 is "0a" and
    // %#02x is "0x0a"; the sign, not the prefix, takes one of the places.
    size_t want = dir.width > sign.size() ? dir.width - sign.size() : 0;
    if (digits.size() < want) digits.insert(0, want - digits.size(), '0');
    out += sign + prefix + digits;
    return;
  }
  AppendPadded(out, sign + prefix + digits, dir);
}

std::string HexOfBytes(std::string_view bytes, const Directive& dir) {
  std::string s;
  for (size_t i = 0; i < bytes.size(); i++) {
    if (dir.space && i > 0) s += ' ';
    if (dir.sharp && (dir.space || i == 0)) s += "0x";
    auto b = static_cast<unsigned char>(bytes[i]);
    s += kLowerHex[b >> 4];
    s += kLowerHex[b & 0x0f];
  }
  return s;
}

std::string DecimalList(std::string_view bytes) {
  std::string s = "[";
  for (size_t i = 0; i < bytes.size(); i++) {
    if (i > 0) s += ' ';
    s += std::to_string(static_cast<unsigned char>(bytes[i]));
  }
  return s + "]";
}

// Double-quoted with backslash escapes; every byte outside printable ASCII
// is shown as \x and two lower-case hex digits.
std::string Quote(std::string_view s) {
  std::string q = "\"";
  for (char c : s) {
    switch (c) {
      case '"':
        q += "\\\"";
        break;
      case '\\':
        q += "\\\\";
        break;
      case '\a':
        q += "\\a";
        break;
      case '\b':
        q += "\\b";
        break;
      case '\f':
        q += "\\f";
        break;
      case '\n':
        q += "\\n";
        break;
      case '\r':
        q += "\\r";
        break;
      case '\t':
        q += "\\t";
        break;
      case '\v':
        q += "\\v";
        break;
      default: {
        auto b = static_cast<unsigned char>(c);
        if (b >= 0x20 && b < 0x7f) {
          q += c;
        } else {
          q += "\\x";
          q += kLowerHex[b >> 4];
          q += kLowerHex[b & 0x0f];
        }
      }
    }
  }
  return q + "\"";
}

std::string_view TypeName(const FormatArg& arg) {
  switch (arg.kind()) {
    case FormatArg::Kind::kInt:
      return "int";
    case FormatArg::Kind::kUint:
      return "uint";
    case FormatArg::Kind::kText:
      return "string";
    case FormatArg::Kind::kBytes:
      return "[]byte";
    case FormatArg::Kind::kError:
      return "error";
    case FormatArg::Kind::kBool:
      return "bool";
  }
  return "?";
}

std::string DefaultForm(const FormatArg& arg) {
  switch (arg.kind()) {
    case FormatArg::Kind::kInt:
      return std::to_string(arg.int_value());
    case FormatArg::Kind::kUint:
      return std::to_string(arg.uint_value());
    case FormatArg::Kind::kText:
    case FormatArg::Kind::kBytes:
      return std::string(arg.text());
    case FormatArg::Kind::kError:
      return std::string(arg.error().message());
    case FormatArg::Kind::kBool:
      return arg.uint_value() != 0 ? "true" : "false";
  }
  return {};
}

// "%!d(string=abc)": a verb that does not apply to its argument.
void AppendBadVerb(std::string& out, char verb, const FormatArg& arg) {
  out += "%!";
  out += verb;
  out += '(';
  out += TypeName(arg);
  out += '=';
  out += DefaultForm(arg);
  out += ')';
}

bool IsInteger(const FormatArg& arg) {
  return arg.kind() == FormatArg::Kind::kInt || arg.kind() == FormatArg::Kind::kUint;
}

bool IsByteLike(const FormatArg& arg) {
  return arg.kind() == FormatArg::Kind::kText || arg.kind() == FormatArg::Kind::kBytes;
}

void AppendIntegerArg(std::string& out, const FormatArg& arg, unsigned base, const Directive& dir) {
  if (arg.kind() == FormatArg::Kind::kUint) {
    AppendInteger(out, false, arg.uint_value(), base, dir);
    return;
  }
  int64_t v = arg.int_value();
  // 0 - (v + 1) + 1 in unsigned arithmetic: the magnitude of any int64_t.
  uint64_t magnitude = v < 0 ? static_cast<uint64_t>(-(v + 1)) + 1 : static_cast<uint64_t>(v);
  AppendInteger(out, v < 0, magnitude, base, dir);
}

void AppendArg(std::string& out, const Directive& dir, const FormatArg& arg) {
  switch (dir.verb) {
    case 'v':
      if (IsInteger(arg)) return AppendIntegerArg(out, arg, 10, dir);
      return AppendPadded(out, DefaultForm(arg), dir);
    case 'd':
      if (IsInteger(arg)) return AppendIntegerArg(out, arg, 10, dir);
      if (arg.kind() == FormatArg::Kind::kBytes) {
        return AppendPadded(out, DecimalList(arg.text()), dir);
      }
      break;
    case 'x':
      if (IsInteger(arg)) return AppendIntegerArg(out, arg, 16, dir);
      if (IsByteLike(arg)) return AppendPadded(out, HexOfBytes(arg.text(), dir), dir);
      break;
    case 's':
      if (IsByteLike(arg) || arg.kind() == FormatArg::Kind::kError) {
        return AppendPadded(out, DefaultForm(arg), dir);
      }
      break;
    case 'q':
      if (IsByteLike(arg) || arg.kind() == FormatArg::Kind::kError) {
        return AppendPadded(out, Quote(DefaultForm(arg)), dir);
      }
      break;
    default:
      break;
  }
  AppendBadVerb(out, dir.verb, arg);
}

// Reads the flags, width and verb after a '%' at format[pos]; returns the
// position just past the verb, or format.size() when the verb is missing.
size_t ParseDirective(std::string_view format, size_t pos, Directive& dir) {
  while (pos < format.size() && IsFlag(format[pos])) SetFlag(dir, format[pos++]);
  while (pos < format.size() && format[pos] >= '0' && format[pos] <= '9') {
    dir.has_width = true;
    dir.width = dir.width * 10 + static_cast<size_t>(format[pos++] - '0');
    if (dir.width > 1000) dir.width = 1000;  // a typo must not allocate gigabytes
  }
  if (pos < format.size()) dir.verb = format[pos++];
  return pos;
}

}  // namespace

std::string FormatArgs(std::string_view format, std::span<const FormatArg> args) {
  std::string out;
  out.reserve(format.size() + 16 * args.size());
  size_t next_arg = 0;
  size_t pos = 0;
  while (pos < format.size()) {
    char c = format[pos++];
    if (c != '%') {
      out += c;
      continue;
    }
    Directive dir;
    pos = ParseDirective(format, pos, dir);
    if (dir.verb == 0) {
      out += "%!(NOVERB)";
      break;
    }
    if (dir.verb == '%') {
      out += '%';
      continue;
    }
    if (next_arg >= args.size()) {
      out += "%!";
      out += dir.verb;
      out += "(MISSING)";
      continue;
    }
    AppendArg(out, dir, args[next_arg++]);
  }
  if (next_arg < args.size()) {
    out += "%!(EXTRA ";
    for (size_t i = next_arg; i < args.size(); i++) {
      if (i > next_arg) out += ", ";
      out += TypeName(args[i]);
      out += '=';
      out += DefaultForm(args[i]);
    }
    out += ')';
  }
  return out;
}

}  // namespace harness
