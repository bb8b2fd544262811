// quazeltool: the reference block encoder and decoder on the command line.
//
//   quazeltool -e   encode standard input as one block
//   quazeltool -d   decode one block from standard input
//   quazeltool -x   print "i j result" for every match extension the encoder
//                   makes on standard input, one per line (positions are
//                   relative to the 65536-byte piece being encoded)
//
// Output goes to standard output; errors to standard error with a non-zero
// exit status (1 for bad input or failed I/O, 2 for a usage error).
#include <errno.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

#include "refcodec.h"

namespace {

constexpr int exitFailure = 1;
constexpr int exitUsage = 2;

void printError(std::string_view what, int err) {
  std::fprintf(stderr, "quazeltool: %.*s: %s\n", static_cast<int>(what.size()), what.data(),
               std::strerror(err));
}

bool readAll(int fd, refcodec::Bytes& out) {
  uint8_t buf[65536];
  for (;;) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      printError("reading standard input", errno);
      return false;
    }
    if (n == 0) {
      return true;
    }
    out.insert(out.end(), buf, buf + n);
  }
}

bool writeAll(int fd, const uint8_t* data, size_t len) {
  while (len > 0) {
    ssize_t n = write(fd, data, len);
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      printError("writing standard output", errno);
      return false;
    }
    data += n;
    len -= static_cast<size_t>(n);
  }
  return true;
}

bool writeAll(int fd, const refcodec::Bytes& b) { return writeAll(fd, b.data(), b.size()); }

int encodeCommand(const refcodec::Bytes& input) {
  return writeAll(STDOUT_FILENO, refcodec::encode(input)) ? 0 : exitFailure;
}

int decodeCommand(const refcodec::Bytes& input) {
  refcodec::DecodeResult r = refcodec::decode(input);
  if (r.err != refcodec::DecodeError::none) {
    std::fprintf(stderr, "quazeltool: %s\n", refcodec::message(r.err));
    return exitFailure;
  }
  return writeAll(STDOUT_FILENO, r.data) ? 0 : exitFailure;
}

int extendMatchCommand(const refcodec::Bytes& input) {
  std::string rows;
  refcodec::encode(input, [&rows](int64_t i, int64_t j, int64_t result) {
    rows += std::to_string(i) + ' ' + std::to_string(j) + ' ' + std::to_string(result) + '\n';
  });
  return writeAll(STDOUT_FILENO, reinterpret_cast<const uint8_t*>(rows.data()), rows.size())
             ? 0
             : exitFailure;
}

int usage() {
  std::fputs(
      "usage: quazeltool -e|-d|-x <input >output\n"
      "  -e  encode standard input as one block\n"
      "  -d  decode one block from standard input\n"
      "  -x  print \"i j result\" for every match extension made while encoding\n",
      stderr);
  return exitUsage;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    return usage();
  }
  const std::string_view mode = argv[1];
  int (*command)(const refcodec::Bytes&) = nullptr;
  if (mode == "-e") {
    command = encodeCommand;
  } else if (mode == "-d") {
    command = decodeCommand;
  } else if (mode == "-x") {
    command = extendMatchCommand;
  } else {
    return usage();
  }

  refcodec::Bytes input;
  if (!readAll(STDIN_FILENO, input)) {
    return exitFailure;
  }
  if (input.size() > refcodec::maxInputLen && mode != "-d") {
    std::fputs("quazeltool: input too large to encode\n", stderr);
    return exitFailure;
  }
  return command(input);
}
