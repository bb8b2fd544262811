// Reading one element of a block with every rule checked. The decoder's
// careful step and the counting pass that judges over-long claims both use
// it, so the two apply the same rules in the same order and reach the same
// verdict on every input.
#ifndef QUAZEL_SRC_BLOCK_ELEMENT_H_
#define QUAZEL_SRC_BLOCK_ELEMENT_H_

#include <cstdint>

#include "block/block_internal.h"

namespace quazel {

// An element's header: its tag and the length or offset bytes after it.
struct Element {
  ErrorCode code = ErrorCode::ok;  // ok, or the error the header alone gives
  bool literal = false;
  int64_t length = 0;  // bytes the element produces
  int64_t offset = 0;  // copies only
  int64_t next = 0;    // input position after the header (a literal's data starts here)
};

// Reads the header of the element whose tag is at `s` (s < sEnd).
inline Element readElementHeader(const uint8_t* in, int64_t s, int64_t sEnd) noexcept {
  Element e;
  const uint8_t tag = in[s];
  switch (tag & 3) {
    case tagLiteral: {
      e.literal = true;
      const uint32_t x = tag >> 2;
      if (x < 60) {
        e.length = x + 1;
        e.next = s + 1;
        return e;
      }
      const int64_t n = x - 59;  // 1 to 4 length bytes
      e.next = s + 1 + n;
      if (e.next > sEnd) {
        e.code = ErrorCode::corrupt;
        return e;
      }
      uint64_t v = 0;  // little-endian, length - 1
      for (int64_t k = 0; k < n; k++) {
        v |= static_cast<uint64_t>(in[s + 1 + k]) << (8 * k);
      }
      e.length = static_cast<int64_t>(v) + 1;
      return e;
    }
    case tagCopy1:
      e.next = s + 2;
      if (e.next > sEnd) {
        e.code = ErrorCode::corrupt;
        return e;
      }
      e.offset = static_cast<int64_t>(tag & 0xe0) << 3 | in[s + 1];
      e.length = 4 + ((tag >> 2) & 7);
      return e;
    case tagCopy2:
      e.next = s + 3;
      if (e.next > sEnd) {
        e.code = ErrorCode::corrupt;
        return e;
      }
      e.offset = static_cast<int64_t>(in[s + 1]) | static_cast<int64_t>(in[s + 2]) << 8;
      e.length = 1 + (tag >> 2);
      return e;
    default:
      e.code = ErrorCode::unsupportedCopy4Tag;
      return e;
  }
}

// Whether the element fits where it stands: `d` bytes produced so far,
// `dEnd` the decoded length, `sEnd` the end of the input. A literal must
// find its data in the input; a copy must reach back into what has been
// produced; both must fit in the output.
inline bool elementFits(const Element& e, int64_t d, int64_t dEnd, int64_t sEnd) noexcept {
  if (e.length > dEnd - d) {
    return false;
  }
  if (e.literal) {
    return e.length <= sEnd - e.next;
  }
  return e.offset != 0 && e.offset <= d;
}

}  // namespace quazel

#endif  // QUAZEL_SRC_BLOCK_ELEMENT_H_
