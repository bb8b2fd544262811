// Byte sources and sinks: the two small interfaces the stream Reader and
// Writer are plugged into.
#ifndef QUAZEL_IO_H_
#define QUAZEL_IO_H_

#include <cstddef>
#include <cstdint>
#include <span>

#include "quazel/errors.h"

namespace quazel {

// The result of one read or write: a count of bytes and an error.
struct IoResult {
  size_t n = 0;
  Error err;
};

// Something bytes are read from.
//
// Read fills the front of `p` with up to p.size() bytes and returns how many
// it delivered, with an error or none. Bytes delivered together with an
// error are valid and count. EndOfStream marks the clean end; it may come
// with the last bytes or on a later call with n == 0. UnexpectedEndOfStream
// marks an end in the middle of a unit. A read that returns zero bytes and
// no error is simply asked again by the library's readers.
class ByteSource {
 public:
  virtual ~ByteSource() = default;
  [[nodiscard]] virtual IoResult Read(std::span<uint8_t> p) = 0;
};

// Something bytes are written to.
//
// Write takes bytes from `p` and returns how many it took, with an error or
// none. A sink that takes fewer than p.size() bytes must report an error:
// the library's writers look only at the error.
class ByteSink {
 public:
  virtual ~ByteSink() = default;
  [[nodiscard]] virtual IoResult Write(std::span<const uint8_t> p) = 0;
};

}  // namespace quazel

#endif  // QUAZEL_IO_H_
